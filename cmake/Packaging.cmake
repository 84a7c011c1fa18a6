# Packages made by `cpack` in a build directory: a .zip for Windows, a .deb
# and a .tar.gz for Linux. They hold what `cmake --install` puts in place
# but the cluster program, and the .deb carries Debian's forms of the
# documents.
set(CPACK_PACKAGE_NAME linesort)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VENDOR "The linesort authors")
set(CPACK_PACKAGE_CONTACT "The linesort authors <linesort@example.org>")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_STRIP_FILES ON)
# Which components each generator takes.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/PackagingPerGenerator.cmake)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB TGZ)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "linesort reads a text file, sorts its lines in plain unsigned byte order
and writes them with CR LF line ends, to another file or back to the same
one. On request it first trims leading and trailing white space (the
Unicode White_Space characters) from every line.

Lines are byte strings: no encoding is assumed and nothing is converted.
A file sorted in place is replaced atomically, and files larger than
memory are sorted through temporary files. Failures are reported in one
line each, and the exit status tells scripts what happened.")
  # The package's dependencies from the libraries the binary links.
  find_program(LINESORT_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(LINESORT_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
  endif()

  # Debian's forms of the documents, which the .deb carries instead of the
  # plain ones: the copyright file in its machine-readable format, made
  # from LICENSE (the holder from its copyright line, the text after it),
  # the user README compressed as Debian wants every document over 4 kB,
  # and the changelog, compressed too.
  string(REGEX REPLACE "^Copyright \\(c\\) " "" LINESORT_COPYRIGHT_HOLDER "${LINESORT_COPYRIGHT}")
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
  string(FIND "${licence}" "Permission is hereby granted" start)
  string(SUBSTRING "${licence}" ${start} -1 licence)
  string(STRIP "${licence}" licence)
  string(REPLACE "\n\n" "\n.\n" licence "${licence}")
  string(REPLACE "\n" "\n " LINESORT_LICENCE_TEXT "${licence}")
  set(debian ${PROJECT_BINARY_DIR}/debian)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in ${debian}/copyright @ONLY)
  set(compressed ${debian}/README.md.gz ${debian}/changelog.gz)
  linesort_gzip(${debian}/README.md.gz ${LINESORT_DOCUMENTS}/README.md)
  linesort_gzip(${debian}/changelog.gz ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
  add_custom_target(debian_documents ALL DEPENDS ${compressed})
  install(FILES ${debian}/copyright ${compressed} DESTINATION ${CMAKE_INSTALL_DOCDIR}
    COMPONENT debian EXCLUDE_FROM_ALL)
endif()

include(CPack)
