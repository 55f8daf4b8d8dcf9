# Empty compiler generated dependencies file for quorbel_engine.
# This may be replaced when dependencies are built.
