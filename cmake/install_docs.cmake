# SPDX-License-Identifier: MIT
# What a reader of the installed tree needs besides the programs:
#   share/doc/korvane/README.md, share/doc/korvane/docs/*.md   the documents, laid out as in the sources so
#                                                             that their links still work
#   share/man/man1/korvane.1, korvane-sim.1                   the manual pages, naming the installed documents
#   lib/systemd/system/korvane-serve.service                  the gateway's unit, running the installed tool
# The manual page and the unit are written at install time, for the prefix
# they are installed to (`cmake --install --prefix` and CPack's /usr alike).
include(GNUInstallDirs)

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs FILES_MATCHING PATTERN "*.md")

if(KORVANE_BUILD_TOOLS AND NOT WIN32)
  # Each page says where the documents are: ".IR docs/ ." in the sources.
  foreach(name korvane.1 korvane-sim.1)
    install(CODE "
      set(docs \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}/docs\")
      file(READ \"${PROJECT_SOURCE_DIR}/docs/${name}\" page)
      string(REPLACE \"\\n.IR docs/ .\\n\" \"\\n.IR \${docs}/ .\\n\" page \"\${page}\")
      set(target \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man1/${name}\")
      message(STATUS \"Installing: \${target}\")
      file(WRITE \"\${target}\" \"\${page}\")")
  endforeach()
endif()

if(KORVANE_BUILD_TOOLS AND KORVANE_BUILD_GATEWAY AND NOT WIN32)
  install(CODE "
    set(KORVANE_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(KORVANE_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
    set(target \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/korvane-serve.service\")
    message(STATUS \"Installing: \${target}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/contrib/korvane-serve.service.in\" \"\${target}\" @ONLY)")
endif()
