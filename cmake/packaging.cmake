# SPDX-License-Identifier: MIT
# Installation, the CMake package (find_package(korvane) gives korvane::korvane
# and, on Linux, korvane::core for C++ hosts), korvane.pc for pkg-config, and
# CPack: a Debian package on Linux, a zip on Windows.
#
# The installed tree:
#   include/korvane.h                       the C interface
#   include/korvane/*.h, include/korvane/lines/trace.h  the C++ core (Linux): its public headers, FILE_SET
#   lib/libkorvane.so.<version> (+ .so.1, .so) or bin/korvane.dll, lib/libkorvane.dll.a, lib/korvane.def
#   lib/libkorvane_core.a                   the C++ core (Linux)
#   lib/cmake/korvane/                      the CMake package
#   lib/pkgconfig/korvane.pc
#   share/doc/korvane/LICENSE               the licence; on Linux also copyright, in Debian's format
#   bin/korvane, bin/korvane-sim            the tools (Linux; installed by their own directories)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KORVANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/korvane)

install(TARGETS korvane EXPORT korvaneTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(WIN32)
  # The export list with its ordinals, as the DLL was linked: the 32-bit one
  # has the __stdcall names, the 64-bit one is written by windows.cmake.
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(KORVANE_INSTALLED_DEF ${PROJECT_SOURCE_DIR}/src/korvane/c_interface/korvane.def)
  else()
    set(KORVANE_INSTALLED_DEF ${PROJECT_BINARY_DIR}/src/korvane64.def)
  endif()
  install(FILES ${KORVANE_INSTALLED_DEF} DESTINATION ${CMAKE_INSTALL_LIBDIR} RENAME korvane.def)
else()
  # The C++ core for C++ hosts: a static, position-independent library and
  # the headers it needs, laid out as the sources include them.
  set_target_properties(korvane_core PROPERTIES EXPORT_NAME core)
  install(TARGETS korvane_core EXPORT korvaneTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()

install(EXPORT korvaneTargets NAMESPACE korvane:: DESTINATION ${KORVANE_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/korvaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/korvaneConfig.cmake
  INSTALL_DESTINATION ${KORVANE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/korvaneConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/korvaneConfig.cmake ${PROJECT_BINARY_DIR}/korvaneConfigVersion.cmake
  DESTINATION ${KORVANE_CMAKE_DIR})

# pkg-config: paths relative to the .pc file, so that an installed tree can
# be moved (a package unpacked into a scratch root still builds).
set(KORVANE_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH KORVANE_PC_TO_PREFIX /${KORVANE_PC_DIR} /)
string(REGEX REPLACE "/$" "" KORVANE_PC_TO_PREFIX "${KORVANE_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/korvane.pc.in ${PROJECT_BINARY_DIR}/korvane.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/korvane.pc DESTINATION ${KORVANE_PC_DIR})

# The licence goes with every installed tree; the Debian package also needs
# it as share/doc/korvane/copyright in Debian's machine-readable format, made
# from LICENSE so that the two cannot differ.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(NOT WIN32)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE KORVANE_LICENSE_TEXT)
  string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" KORVANE_COPYRIGHT_LINE "${KORVANE_LICENSE_TEXT}")
  if(NOT CMAKE_MATCH_1)
    message(FATAL_ERROR "LICENSE has no 'Copyright (c) YEARS HOLDER' line")
  endif()
  set(KORVANE_COPYRIGHT "${CMAKE_MATCH_1}")
  # The licence's terms: what follows the copyright line, each line indented
  # by one space and each empty line written " .", as the format wants.
  string(REGEX REPLACE "^.*Copyright \\(c\\) [^\n]+\n\n" "" KORVANE_LICENSE_TERMS "${KORVANE_LICENSE_TEXT}")
  string(STRIP "${KORVANE_LICENSE_TERMS}" KORVANE_LICENSE_TERMS)
  string(REPLACE "\n\n" "\n.\n" KORVANE_LICENSE_TERMS "${KORVANE_LICENSE_TERMS}")
  string(REPLACE "\n" "\n " KORVANE_LICENSE_TERMS "${KORVANE_LICENSE_TERMS}")
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/copyright CONTENT [[
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: korvane

Files: *
Copyright: @KORVANE_COPYRIGHT@
License: Expat
 @KORVANE_LICENSE_TERMS@
]] @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# CPack. The package file names carry the project version.
set(CPACK_PACKAGE_NAME korvane)
set(CPACK_PACKAGE_VENDOR korvane)
set(CPACK_PACKAGE_CONTACT "korvane maintainers <korvane@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Reads and sets channels of remote analog/digital I/O modules on a serial line")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_STRIP_FILES ON)
if(WIN32)
  # One architecture per build; scripts/ci/packaging.sh puts the i686 and
  # x86-64 trees together into korvane-<version>-windows.zip.
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(CPACK_SYSTEM_NAME win32)
  else()
    set(CPACK_SYSTEM_NAME win64)
  endif()
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # korvane_<version>_<arch>.deb
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The libkorvane C library with its header, CMake package and pkg-config file,\n\
the C++ core, the korvane command-line tool and the korvane-sim module simulator.")
  find_program(KORVANE_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(KORVANE_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    # The tool links libmosquitto, toml++, libmodbus and libmicrohttpd (korvane serve).
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1, libmosquitto1, libtomlplusplus3, libmodbus5, libmicrohttpd12")
  endif()
endif()
include(CPack)
