file(REMOVE_RECURSE
  "libquorbel.pdb"
  "libquorbel.so"
  "libquorbel.so.1"
  "libquorbel.so.1.0.0.1"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/quorbel.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
