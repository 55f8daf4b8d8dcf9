# Empty dependencies file for quorbel_python.
# This may be replaced when dependencies are built.
