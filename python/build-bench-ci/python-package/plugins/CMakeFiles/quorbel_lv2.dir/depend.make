# Empty dependencies file for quorbel_lv2.
# This may be replaced when dependencies are built.
