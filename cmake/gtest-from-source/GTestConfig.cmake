# SPDX-License-Identifier: MIT
# find_package(GTest) for cross builds: builds GoogleTest from Debian's
# sources (/usr/src/googletest, package googletest) with the compiler of the
# build, and provides the usual GTest:: targets.
if(NOT TARGET GTest::gtest)
  set(QUORBEL_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(${QUORBEL_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(lib gtest gtest_main gmock gmock_main)
    # GoogleTest's own code is not held to this project's warning flags.
    target_compile_options(${lib} PRIVATE -w)
    add_library(GTest::${lib} ALIAS ${lib})
  endforeach()
endif()
set(GTest_FOUND TRUE)
