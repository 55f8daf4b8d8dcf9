
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt-python/src/effect/sample_loop.cpp" "CMakeFiles/quorbel_engine.dir/src/effect/sample_loop.cpp.o" "gcc" "CMakeFiles/quorbel_engine.dir/src/effect/sample_loop.cpp.o.d"
  "/work/wt-python/src/engine/vocal_tract.cpp" "CMakeFiles/quorbel_engine.dir/src/engine/vocal_tract.cpp.o" "gcc" "CMakeFiles/quorbel_engine.dir/src/engine/vocal_tract.cpp.o.d"
  "/work/wt-python/src/engine/voice_engine.cpp" "CMakeFiles/quorbel_engine.dir/src/engine/voice_engine.cpp.o" "gcc" "CMakeFiles/quorbel_engine.dir/src/engine/voice_engine.cpp.o.d"
  "/work/wt-python/src/wave/wav_header.cpp" "CMakeFiles/quorbel_engine.dir/src/wave/wav_header.cpp.o" "gcc" "CMakeFiles/quorbel_engine.dir/src/wave/wav_header.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
