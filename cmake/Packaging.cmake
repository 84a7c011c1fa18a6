# Packages made by `cpack` in a build directory: a .zip for Windows, a .deb
# and a .tar.gz for Linux. They hold what `cmake --install` puts in place.
set(CPACK_PACKAGE_NAME linesort)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VENDOR "linesort")
set(CPACK_PACKAGE_CONTACT "linesort maintainers <linesort@localhost>")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB TGZ)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # The package's dependencies from the libraries the binary links.
  find_program(LINESORT_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(LINESORT_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
  endif()
endif()

include(CPack)
