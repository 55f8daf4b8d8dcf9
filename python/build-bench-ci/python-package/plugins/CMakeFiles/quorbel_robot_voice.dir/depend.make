# Empty dependencies file for quorbel_robot_voice.
# This may be replaced when dependencies are built.
