#----------------------------------------------------------------
# Generated CMake target import file for configuration "Release".
#----------------------------------------------------------------

# Commands may need to know the format version.
set(CMAKE_IMPORT_FILE_VERSION 1)

# Import target "Quorbel::quorbel" for configuration "Release"
set_property(TARGET Quorbel::quorbel APPEND PROPERTY IMPORTED_CONFIGURATIONS RELEASE)
set_target_properties(Quorbel::quorbel PROPERTIES
  IMPORTED_LOCATION_RELEASE "${_IMPORT_PREFIX}/lib/libquorbel.so.1.0.0.1"
  IMPORTED_SONAME_RELEASE "libquorbel.so.1"
  )

list(APPEND _cmake_import_check_targets Quorbel::quorbel )
list(APPEND _cmake_import_check_files_for_Quorbel::quorbel "${_IMPORT_PREFIX}/lib/libquorbel.so.1.0.0.1" )

# Commands beyond this point should not need to know the version.
set(CMAKE_IMPORT_FILE_VERSION)
