// SPDX-License-Identifier: MIT
// Where the decoding source and the encoding sink are linked in (the Python
// module, the tests, a build without FFmpeg's libraries), there is nothing
// to load (codecs.h).
#include "media/codecs.h"

namespace quorbel {

bool PreloadMediaCodecs(std::string *) { return true; }
bool MediaCodecsInstalled(std::string *) { return true; }

}  // namespace quorbel
