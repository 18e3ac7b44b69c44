# SPDX-License-Identifier: MIT
# Shared part of the mingw-w64 toolchain files: the including file sets
# KORVANE_MINGW_TRIPLE, CMAKE_SYSTEM_PROCESSOR and KORVANE_WINE first.
# Debian's posix thread model compilers; korvane.dll links libstdc++, libgcc
# and winpthread statically (src/korvane/c_interface/windows.cmake), so no thread library
# DLL is needed at run time.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER   ${KORVANE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KORVANE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${KORVANE_MINGW_TRIPLE}-windres)
set(CMAKE_AR           ${KORVANE_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB       ${KORVANE_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_OBJDUMP      ${KORVANE_MINGW_TRIPLE}-objdump CACHE FILEPATH "")
set(CMAKE_STRIP        ${KORVANE_MINGW_TRIPLE}-strip CACHE FILEPATH "")
set(CMAKE_DLLTOOL    ${KORVANE_MINGW_TRIPLE}-dlltool CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${KORVANE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs of the cross build run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${KORVANE_WINE})
