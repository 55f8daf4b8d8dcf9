file(REMOVE_RECURSE
  "CMakeFiles/quorbel_lv2.dir/lv2_plugin.cpp.o"
  "CMakeFiles/quorbel_lv2.dir/lv2_plugin.cpp.o.d"
  "lv2/quorbel.lv2/quorbel.pdb"
  "lv2/quorbel.lv2/quorbel.so"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/quorbel_lv2.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
