// SPDX-License-Identifier: MIT
// Where the decoding source and the encoding sink are linked in (the Python
// module, the tests, a build without FFmpeg's libraries), there is nothing
// to load (media_module.h).
#include "convert/media_module.h"

#include "media/frame_source.h"

namespace quorbel {

bool MediaFormatsBuilt() { return SourceDecodes(); }
bool PreloadMediaCodecs(std::string *) { return true; }
bool MediaCodecsInstalled(std::string *) { return true; }

}  // namespace quorbel
