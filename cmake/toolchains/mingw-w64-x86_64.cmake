# Cross-building for Windows x86-64 with Debian's MinGW-w64 (package g++-mingw-w64-x86-64-posix).
# The posix thread model is required: the default win32 model has no std::thread.
#   cmake -S . -B build/mingw -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake
# Test executables are run through Wine (CMAKE_CROSSCOMPILING_EMULATOR), which ctest and the
# GoogleTest discovery use; scripts/wine.sh prepares the Wine prefix the tests need.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
find_program(NURA_WINE NAMES wine64 wine)
if(NURA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NURA_WINE})
endif()
