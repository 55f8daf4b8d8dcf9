file(REMOVE_RECURSE
  "libquorbel_engine.a"
)
