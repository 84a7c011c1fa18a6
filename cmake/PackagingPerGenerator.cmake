# Read by cpack once for each generator. The .deb takes Debian's forms of
# the documents in place of the plain ones; it is still one package, its
# components only the way to choose. The archives take what `cmake
# --install` puts in place.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENTS_ALL Unspecified debian)
endif()
