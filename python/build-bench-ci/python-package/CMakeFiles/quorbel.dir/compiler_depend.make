# Empty compiler generated dependencies file for quorbel.
# This may be replaced when dependencies are built.
