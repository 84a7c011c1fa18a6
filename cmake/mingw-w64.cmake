# Cross-build for 64-bit Windows with mingw-w64 on Linux; the tests run
# under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The -posix compilers: the win32 thread model has no std::mutex, which
# GoogleTest needs.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The executables carry their runtime, so they run without mingw's DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Wine in a prefix made on first use and kept outside the build tree, so
# that every build and every test run reuses it: a new one takes about
# 700 MB and ten seconds. LINESORT_WINE_PREFIX in the environment chooses
# another place.
if(DEFINED ENV{LINESORT_WINE_PREFIX})
  set(LINESORT_WINE_PREFIX "$ENV{LINESORT_WINE_PREFIX}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(LINESORT_WINE_PREFIX "$ENV{XDG_CACHE_HOME}/linesort/wine")
elseif(DEFINED ENV{HOME})
  set(LINESORT_WINE_PREFIX "$ENV{HOME}/.cache/linesort/wine")
else()
  set(LINESORT_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh;${LINESORT_WINE_PREFIX}")
