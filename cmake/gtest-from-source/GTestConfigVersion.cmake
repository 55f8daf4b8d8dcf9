# SPDX-License-Identifier: MIT
# The version of the GoogleTest sources GTestConfig.cmake builds.
file(STRINGS /usr/src/googletest/CMakeLists.txt _gtest_version_line REGEX "GOOGLETEST_VERSION")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" PACKAGE_VERSION "${_gtest_version_line}")
if(PACKAGE_FIND_VERSION AND PACKAGE_VERSION VERSION_LESS PACKAGE_FIND_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
  if(PACKAGE_FIND_VERSION STREQUAL PACKAGE_VERSION)
    set(PACKAGE_VERSION_EXACT TRUE)
  endif()
endif()
