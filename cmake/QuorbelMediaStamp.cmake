# Writes OUT, the build stamp that the tool and its media module share: the
# project's VERSION and a digest of the sources under ROOT that both are
# built from.  The module carries it in an ELF note, and the tool reads it
# there before it maps the module, so that a module built from other sources
# (another version, or another build of this one) is refused, not loaded.
# The file is rewritten only when the stamp changes.
file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE ${ROOT}
  ${ROOT}/src/*.cpp ${ROOT}/src/*.h ${ROOT}/src/*.map ${ROOT}/include/*.h)
list(SORT sources)
set(listing "")
foreach(source IN LISTS sources)
  file(SHA256 ${ROOT}/${source} digest)
  string(APPEND listing "${source} ${digest}\n")
endforeach()
string(SHA256 digest "${listing}")
string(SUBSTRING ${digest} 0 16 digest)
set(text "// Made by cmake/QuorbelMediaStamp.cmake: the build stamp of the tool and its media module.\n#define QUORBEL_MEDIA_STAMP \"${VERSION} ${digest}\"\n")
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
