# SPDX-License-Identifier: MIT
# Cross build for 32-bit ARM Linux, hard-float (Debian: g++-arm-linux-gnueabihf).
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-linux-armhf.cmake
# Tests run under qemu-user (Debian: qemu-user).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(QUORBEL_TARGET_TRIPLE arm-linux-gnueabihf)
set(QUORBEL_QEMU qemu-arm)
# GCC notes that the passing of some arguments changed in GCC 7.1; everything
# here is built by one compiler, so the note says nothing.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross-common.cmake)
