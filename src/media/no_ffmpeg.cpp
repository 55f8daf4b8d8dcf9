// SPDX-License-Identifier: MIT
// The frame source of a build without FFmpeg's libraries (frame_source.h):
// it decodes nothing; every input handed to it is refused with a hint on
// what to install.
#include "media/frame_source.h"

#include <cerrno>
#include <string>

namespace quorbel {

struct FrameSource {
    std::string error;
};
bool SourceDecodes() { return false; }
void SilenceMediaLog() {}
std::string MediaErrorText(int) { return "not audio"; }
FrameSource *OpenWaveStreamSource(int, const WaveStreamFormat &, const std::string &name, SourceFormat *,
                                  std::string *error) {
    return OpenFrameSource(-1, false, "", name, false, nullptr, error);
}
FrameSource *OpenFrameSource(int, bool, const std::string &, const std::string &name, bool, SourceFormat *,
                             std::string *error) {
    *error = name +
             " is not a 16-bit PCM WAVE file with the plain 44-byte header; this quorbel was built "
             "without FFmpeg's libraries, which read other layouts and formats: install them "
             "(apt-get install libavformat-dev libavcodec-dev libswresample-dev libavutil-dev) and rebuild quorbel";
    errno = 0;
    return nullptr;
}
long ReadSourceFrames(FrameSource *, int16_t *, size_t) { return -1; }
const std::string &SourceError(const FrameSource *s) { return s->error; }
int SourceErrno(const FrameSource *) { return 0; }
int64_t SourceDeclaredFrames(const FrameSource *) { return -1; }
bool SourceFitsWave(const FrameSource *, const std::string &, std::string *) { return true; }
std::string SourceWarning(const FrameSource *) { return ""; }
uint64_t SourceFrames(const FrameSource *) { return 0; }
void StopFrameSource(FrameSource *) {}
Remux *SourceRemux(FrameSource *) { return nullptr; }
void CloseFrameSource(FrameSource *) {}

}  // namespace quorbel
