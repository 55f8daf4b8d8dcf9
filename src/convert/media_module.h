/* SPDX-License-Identifier: MIT */
// The media module as the front ends see it: whether this build reads and
// writes formats besides canonical WAVE, and in the tool, where the media
// code is the private shared object quorbel-media.so (media/codecs.h),
// loading it ahead of need and finding it without loading it.
#ifndef QUORBEL_CONVERT_MEDIA_MODULE_H
#define QUORBEL_CONVERT_MEDIA_MODULE_H

#include <string>

namespace quorbel {

// True when this build reads and writes formats other than canonical
// 16-bit PCM WAVE (FFmpeg's libraries); false: it converts canonical WAVE
// only.
bool MediaFormatsBuilt();

// Loads the module now where the media code loads it on first need (the
// tool), so that processes forked after it share it; nothing where the
// code is linked in.  False, with the reason in *error, when it cannot be
// loaded.
bool PreloadMediaCodecs(std::string *error);

// Whether the module is where the tool looks for it, without loading it
// (for --help); true where the code is linked in.  False, with the reason
// in *error, when it is missing.
bool MediaCodecsInstalled(std::string *error);

}  // namespace quorbel

#endif  // QUORBEL_CONVERT_MEDIA_MODULE_H
