# Read by cpack once for each generator. Each package is still one package,
# its components only the way to choose. The .deb takes Debian's forms of
# the documents in place of the plain ones; the archives take what `cmake
# --install` puts in place. Neither takes the cluster program, which has a
# package of its own (cluster/CMakeLists.txt), so that linesort's stay free
# of Python.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENTS_ALL Unspecified debian)
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENTS_ALL Unspecified documents)
  # One folder, named as the archive, as when it takes the whole tree.
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()
