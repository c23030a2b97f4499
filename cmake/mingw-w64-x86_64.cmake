# Cross-building for 64-bit Windows with Debian's mingw-w64 (posix threads).
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QR_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QR_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QR_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QR_MINGW_TRIPLET}-windres)

# Libraries come from the mingw tree only; header-only packages (RapidJSON,
# the Cryptoki header) may come from the host's /usr/include.
set(CMAKE_FIND_ROOT_PATH /usr/${QR_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)

# Test programs run through wine (ctest, gtest discovery).
find_program(QR_WINE NAMES wine wine64)
if(QR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QR_WINE})
endif()
