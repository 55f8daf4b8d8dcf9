# Empty dependencies file for quorbel_tool.
# This may be replaced when dependencies are built.
