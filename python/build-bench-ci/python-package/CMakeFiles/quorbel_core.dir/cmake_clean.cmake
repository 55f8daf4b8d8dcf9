file(REMOVE_RECURSE
  "CMakeFiles/quorbel_core.dir/src/effect/file_access_posix.cpp.o"
  "CMakeFiles/quorbel_core.dir/src/effect/file_access_posix.cpp.o.d"
  "CMakeFiles/quorbel_core.dir/src/effect/quorbel.cpp.o"
  "CMakeFiles/quorbel_core.dir/src/effect/quorbel.cpp.o.d"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/quorbel_core.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
