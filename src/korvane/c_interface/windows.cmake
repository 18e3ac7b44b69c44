# SPDX-License-Identifier: MIT
# korvane.dll: the Windows side of the `korvane` target (included by
# src/CMakeLists.txt on WIN32). Exports exactly the names and ordinals of
# korvane.def, carries a version resource, and depends on KERNEL32.dll and the
# C runtime only: libstdc++, libgcc and winpthread are linked in statically.
enable_language(RC)

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(KORVANE_WIN_BITS 32)
else()
  set(KORVANE_WIN_BITS 64)
endif()

set(KORVANE_DEF_SOURCE ${CMAKE_CURRENT_LIST_DIR}/korvane.def)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KORVANE_DEF_SOURCE})
if(KORVANE_WIN_BITS EQUAL 32)
  # __stdcall names as written: name@bytes, exported plain through --kill-at.
  set(KORVANE_DEF ${KORVANE_DEF_SOURCE})
else()
  # No decoration on x86-64: the same list without the @bytes suffixes.
  file(READ ${KORVANE_DEF_SOURCE} def_text)
  string(REGEX REPLACE "([A-Za-z0-9_]+)@[0-9]+([ \t]+@)" "\\1\\2" def_text "${def_text}")
  set(KORVANE_DEF ${CMAKE_CURRENT_BINARY_DIR}/korvane64.def)
  file(CONFIGURE OUTPUT ${KORVANE_DEF} CONTENT "${def_text}" @ONLY)
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/korvane.rc.in ${CMAKE_CURRENT_BINARY_DIR}/korvane.rc @ONLY)

target_sources(korvane PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/dllmain.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/korvane.rc)

# korvane.dll and libkorvane.dll.a (no "lib" on the DLL, as Windows hosts
# expect); DLL and test programs side by side so that LoadLibrary finds it.
set_target_properties(korvane PROPERTIES
  PREFIX ""
  IMPORT_PREFIX "lib"
  IMPORT_SUFFIX ".dll.a"
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin
  LINK_DEPENDS ${KORVANE_DEF})

target_link_options(korvane PRIVATE
  ${KORVANE_DEF}
  -static -static-libgcc -static-libstdc++
  -Wl,--no-undefined
  -Wl,--enable-auto-image-base
  $<$<CONFIG:Release,MinSizeRel>:-s>)

if(KORVANE_WIN_BITS EQUAL 32)
  target_link_options(korvane PRIVATE -Wl,--kill-at)
  # The import library that ld writes knows only the plain names, which a C
  # caller of a __stdcall function does not reference (it asks for _ADIn@12).
  # Replace it with one that maps each decorated name to the plain export.
  find_program(KORVANE_DLLTOOL NAMES ${CMAKE_DLLTOOL} i686-w64-mingw32-dlltool REQUIRED)
  add_custom_command(TARGET korvane POST_BUILD
    COMMAND ${KORVANE_DLLTOOL} --input-def ${KORVANE_DEF} --kill-at --dllname korvane.dll
            --output-lib $<TARGET_LINKER_FILE:korvane>
    COMMENT "Import library of korvane.dll with the __stdcall names"
    VERBATIM)
endif()
