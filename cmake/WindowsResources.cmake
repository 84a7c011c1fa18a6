# The Windows executable's version resource and application manifest, made
# from the templates in packaging/windows with the project's version and
# description and the copyright line of LICENSE, so that Explorer's Details
# tab and the loader see what the rest of the project states.
enable_language(RC)

set(LINESORT_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/linesort.manifest)
configure_file(packaging/windows/linesort.manifest.in ${LINESORT_MANIFEST} @ONLY)
configure_file(packaging/windows/linesort.rc.in ${CMAKE_CURRENT_BINARY_DIR}/linesort.rc @ONLY)
target_sources(linesort PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/linesort.rc)
# The resource compiler reads the manifest while it builds the resource.
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/linesort.rc PROPERTIES
  OBJECT_DEPENDS ${LINESORT_MANIFEST})
if(MSVC)
  # The manifest comes from the resource; one made by the linker would
  # clash with it.
  target_link_options(linesort PRIVATE /MANIFEST:NO)
endif()
