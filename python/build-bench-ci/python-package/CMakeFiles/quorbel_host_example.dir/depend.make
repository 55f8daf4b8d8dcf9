# Empty dependencies file for quorbel_host_example.
# This may be replaced when dependencies are built.
