file(REMOVE_RECURSE
  "CMakeFiles/quorbel_host_example.dir/examples/host.c.o"
  "CMakeFiles/quorbel_host_example.dir/examples/host.c.o.d"
  "quorbel_host_example"
  "quorbel_host_example.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang C)
  include(CMakeFiles/quorbel_host_example.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
