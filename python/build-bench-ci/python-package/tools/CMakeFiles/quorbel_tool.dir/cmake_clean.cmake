file(REMOVE_RECURSE
  "../quorbel"
  "../quorbel.pdb"
  "CMakeFiles/quorbel_tool.dir/audio_input.cpp.o"
  "CMakeFiles/quorbel_tool.dir/audio_input.cpp.o.d"
  "CMakeFiles/quorbel_tool.dir/batch.cpp.o"
  "CMakeFiles/quorbel_tool.dir/batch.cpp.o.d"
  "CMakeFiles/quorbel_tool.dir/names.cpp.o"
  "CMakeFiles/quorbel_tool.dir/names.cpp.o.d"
  "CMakeFiles/quorbel_tool.dir/process_file.cpp.o"
  "CMakeFiles/quorbel_tool.dir/process_file.cpp.o.d"
  "CMakeFiles/quorbel_tool.dir/quorbel_main.cpp.o"
  "CMakeFiles/quorbel_tool.dir/quorbel_main.cpp.o.d"
  "CMakeFiles/quorbel_tool.dir/stream.cpp.o"
  "CMakeFiles/quorbel_tool.dir/stream.cpp.o.d"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/quorbel_tool.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
