file(REMOVE_RECURSE
  "CMakeFiles/quorbel_ladspa.dir/ladspa_plugin.cpp.o"
  "CMakeFiles/quorbel_ladspa.dir/ladspa_plugin.cpp.o.d"
  "ladspa/quorbel.pdb"
  "ladspa/quorbel.so"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/quorbel_ladspa.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
