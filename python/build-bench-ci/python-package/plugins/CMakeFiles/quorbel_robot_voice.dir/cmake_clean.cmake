file(REMOVE_RECURSE
  "CMakeFiles/quorbel_robot_voice.dir/robot_voice.cpp.o"
  "CMakeFiles/quorbel_robot_voice.dir/robot_voice.cpp.o.d"
  "libquorbel_robot_voice.a"
  "libquorbel_robot_voice.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/quorbel_robot_voice.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
