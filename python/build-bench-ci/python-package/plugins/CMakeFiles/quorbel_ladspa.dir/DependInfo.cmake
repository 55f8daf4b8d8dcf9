
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt-python/plugins/ladspa_plugin.cpp" "plugins/CMakeFiles/quorbel_ladspa.dir/ladspa_plugin.cpp.o" "gcc" "plugins/CMakeFiles/quorbel_ladspa.dir/ladspa_plugin.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/wt-python/python/build-bench-ci/python-package/plugins/CMakeFiles/quorbel_robot_voice.dir/DependInfo.cmake"
  "/work/wt-python/python/build-bench-ci/python-package/CMakeFiles/quorbel_engine.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
