# SPDX-License-Identifier: MIT
# 64-bit Windows (x86-64) with mingw-w64: korvane.dll for 64-bit hosts.
set(KORVANE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
# Debian keeps the 64-bit loader off PATH; `wine` hands 64-bit programs to it too.
if(EXISTS /usr/lib/wine/wine64)
  set(KORVANE_WINE /usr/lib/wine/wine64)
else()
  set(KORVANE_WINE wine)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
