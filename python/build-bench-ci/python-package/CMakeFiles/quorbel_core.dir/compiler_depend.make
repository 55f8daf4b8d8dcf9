# Empty compiler generated dependencies file for quorbel_core.
# This may be replaced when dependencies are built.
