# libFuzzer targets sit beside the code they exercise. With LINESORT_FUZZ
# (clang only) each one becomes an executable. Otherwise, when the tests are
# built, they are compiled without being linked, so that a change to what
# they call breaks the ordinary build and not only the fuzzing run.
option(LINESORT_FUZZ "Build the libFuzzer targets (clang only)" OFF)

if(LINESORT_BUILD_TESTS AND NOT LINESORT_FUZZ)
  add_library(linesort_fuzz_targets OBJECT)
  target_link_libraries(linesort_fuzz_targets PRIVATE linesort_core)
endif()

# linesort_add_fuzzer(<name> <source>...)
function(linesort_add_fuzzer name)
  if(LINESORT_FUZZ)
    add_executable(${name} ${ARGN} ${PROJECT_SOURCE_DIR}/platform/fake_system.cpp)
    target_link_libraries(${name} PRIVATE linesort_core)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  elseif(TARGET linesort_fuzz_targets)
    target_sources(linesort_fuzz_targets PRIVATE ${ARGN})
  endif()
endfunction()
