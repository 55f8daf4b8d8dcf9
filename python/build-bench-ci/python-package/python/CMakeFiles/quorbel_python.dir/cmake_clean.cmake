file(REMOVE_RECURSE
  "/work/wt-python/python/build/lib.linux-x86_64-cpython-311/quorbel/_core.cpython-311-x86_64-linux-gnu.so"
  "/work/wt-python/python/build/lib.linux-x86_64-cpython-311/quorbel/_core.pdb"
  "CMakeFiles/quorbel_python.dir/src/_core.cpp.o"
  "CMakeFiles/quorbel_python.dir/src/_core.cpp.o.d"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/quorbel_python.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
