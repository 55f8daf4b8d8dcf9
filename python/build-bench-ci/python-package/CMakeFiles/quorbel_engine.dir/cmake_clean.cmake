file(REMOVE_RECURSE
  "CMakeFiles/quorbel_engine.dir/src/effect/sample_loop.cpp.o"
  "CMakeFiles/quorbel_engine.dir/src/effect/sample_loop.cpp.o.d"
  "CMakeFiles/quorbel_engine.dir/src/engine/vocal_tract.cpp.o"
  "CMakeFiles/quorbel_engine.dir/src/engine/vocal_tract.cpp.o.d"
  "CMakeFiles/quorbel_engine.dir/src/engine/voice_engine.cpp.o"
  "CMakeFiles/quorbel_engine.dir/src/engine/voice_engine.cpp.o.d"
  "CMakeFiles/quorbel_engine.dir/src/wave/wav_header.cpp.o"
  "CMakeFiles/quorbel_engine.dir/src/wave/wav_header.cpp.o.d"
  "libquorbel_engine.a"
  "libquorbel_engine.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/quorbel_engine.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
