# SPDX-License-Identifier: MIT
# Cross build for 32-bit Windows with MinGW-w64 (Debian: g++-mingw-w64-i686-posix).
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake
# Tests run under Wine (cmake/wine-run; needs wine32).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR X86)
set(QUORBEL_TARGET_TRIPLE i686-w64-mingw32)
# SSE2 arithmetic: the x87 unit rounds as the process's precision control says
# (53 bits by default on Windows, 64 if a host sets it) and has a wider
# exponent range, so it could change output samples; SSE2 doubles are the
# same everywhere.  Hosts may call with a 4-byte aligned stack, so functions
# realign it where they need more.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse -mstackrealign")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse -mstackrealign")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
