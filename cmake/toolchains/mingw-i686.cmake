# SPDX-License-Identifier: MIT
# 32-bit Windows (i686) with mingw-w64: korvane.dll for 32-bit hosts.
set(KORVANE_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(KORVANE_WINE wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
