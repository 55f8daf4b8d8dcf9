# SPDX-License-Identifier: MIT
# Shared part of the Linux cross toolchain files: Debian's cross compilers and
# their target libraries under /usr/TRIPLE, programs run by qemu-user.
set(CMAKE_C_COMPILER ${QUORBEL_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QUORBEL_TARGET_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${QUORBEL_TARGET_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORBEL_QEMU} -L /usr/${QUORBEL_TARGET_TRIPLE})
# GoogleTest is built from Debian's sources (package googletest, which
# libgtest-dev brings) with the cross compiler.
set(GTest_DIR ${CMAKE_CURRENT_LIST_DIR}/gtest-from-source CACHE PATH "GoogleTest built from source")
# pkg-config sees only the target's libraries, never the build machine's
# (whose headers would be mixed into the target build).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${QUORBEL_TARGET_TRIPLE}/pkgconfig:/usr/${QUORBEL_TARGET_TRIPLE}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
