# GoogleTest: the installed package for native builds; built from the
# Debian source tree when cross-building, where no target package exists.
if(CMAKE_CROSSCOMPILING)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(LINESORT_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest sources for cross builds")
  add_subdirectory(${LINESORT_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  if(NOT TARGET GTest::gtest_main)
    add_library(GTest::gtest_main ALIAS gtest_main)
    add_library(GTest::gmock ALIAS gmock)
  endif()
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# All unit tests go into one executable; each directory adds its *_test.cpp
# files to it.
add_executable(linesort_unit_tests)
target_link_libraries(linesort_unit_tests PRIVATE linesort_core GTest::gtest_main)
if(CMAKE_CROSSCOMPILING)
  target_link_options(linesort_unit_tests PRIVATE -static)
  # One CTest entry for the whole executable: listing the tests would start
  # the emulator once per test.
  add_test(NAME unit COMMAND linesort_unit_tests)
else()
  gtest_discover_tests(linesort_unit_tests DISCOVERY_TIMEOUT 60)
endif()
