
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt-python/tools/audio_input.cpp" "tools/CMakeFiles/quorbel_tool.dir/audio_input.cpp.o" "gcc" "tools/CMakeFiles/quorbel_tool.dir/audio_input.cpp.o.d"
  "/work/wt-python/tools/batch.cpp" "tools/CMakeFiles/quorbel_tool.dir/batch.cpp.o" "gcc" "tools/CMakeFiles/quorbel_tool.dir/batch.cpp.o.d"
  "/work/wt-python/tools/names.cpp" "tools/CMakeFiles/quorbel_tool.dir/names.cpp.o" "gcc" "tools/CMakeFiles/quorbel_tool.dir/names.cpp.o.d"
  "/work/wt-python/tools/process_file.cpp" "tools/CMakeFiles/quorbel_tool.dir/process_file.cpp.o" "gcc" "tools/CMakeFiles/quorbel_tool.dir/process_file.cpp.o.d"
  "/work/wt-python/tools/quorbel_main.cpp" "tools/CMakeFiles/quorbel_tool.dir/quorbel_main.cpp.o" "gcc" "tools/CMakeFiles/quorbel_tool.dir/quorbel_main.cpp.o.d"
  "/work/wt-python/tools/stream.cpp" "tools/CMakeFiles/quorbel_tool.dir/stream.cpp.o" "gcc" "tools/CMakeFiles/quorbel_tool.dir/stream.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/wt-python/python/build-bench-ci/python-package/CMakeFiles/quorbel.dir/DependInfo.cmake"
  "/work/wt-python/python/build-bench-ci/python-package/CMakeFiles/quorbel_engine.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
