# SPDX-License-Identifier: MIT
# Installation: the library with its links, the header, the tool, the man
# page, the licence and README, a pkg-config file and a CMake package giving
# Quorbel::quorbel.
#   cmake --install build --prefix P
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUORBEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quorbel)

install(TARGETS quorbel EXPORT QuorbelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/quorbel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The tool holds the library's code (through the media code); libraries
# installed beside it are found relative to itself: ../lib from bin once
# installed, its own folder in the build tree.  One RUNPATH serves both, so
# that nothing is edited on install: CMake pads a RUNPATH it will edit with
# empty entries, which would search the current folder.
file(RELATIVE_PATH quorbel_bin_to_lib
  ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(quorbel_tool PROPERTIES
  INSTALL_RPATH "$ORIGIN/${quorbel_bin_to_lib};$ORIGIN"
  INSTALL_RPATH_USE_LINK_PATH ON
  BUILD_WITH_INSTALL_RPATH ON)
install(TARGETS quorbel_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/doc/quorbel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quorbel)

# CMake package: find_package(Quorbel) -> Quorbel::quorbel.
install(EXPORT QuorbelTargets NAMESPACE Quorbel:: DESTINATION ${QUORBEL_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QuorbelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QuorbelConfig.cmake
  INSTALL_DESTINATION ${QUORBEL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuorbelConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuorbelConfig.cmake ${PROJECT_BINARY_DIR}/QuorbelConfigVersion.cmake
  DESTINATION ${QUORBEL_CMAKE_DIR})

# pkg-config: the prefix is found from the .pc file's own place, so the
# tree works wherever `cmake --install --prefix` puts it.
set(quorbel_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(QUORBEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(QUORBEL_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(QUORBEL_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH quorbel_pc_to_prefix /prefix/${quorbel_pc_dir} /prefix)
  string(REGEX REPLACE "/$" "" quorbel_pc_to_prefix "${quorbel_pc_to_prefix}")
  set(QUORBEL_PC_PREFIX "\${pcfiledir}/${quorbel_pc_to_prefix}")
  set(QUORBEL_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(QUORBEL_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/quorbel.pc.in ${PROJECT_BINARY_DIR}/quorbel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quorbel.pc DESTINATION ${quorbel_pc_dir})
