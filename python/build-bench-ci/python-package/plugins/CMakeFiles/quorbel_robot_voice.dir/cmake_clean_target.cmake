file(REMOVE_RECURSE
  "libquorbel_robot_voice.a"
)
