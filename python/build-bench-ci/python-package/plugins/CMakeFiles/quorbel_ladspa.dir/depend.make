# Empty dependencies file for quorbel_ladspa.
# This may be replaced when dependencies are built.
