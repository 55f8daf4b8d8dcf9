// SPDX-License-Identifier: MIT
// The frame source and sink of a build without FFmpeg's libraries
// (frame_source.h, frame_sink.h): the source decodes nothing, every input
// handed to it refused with a hint on what to install; the sink writes the
// effect's own WAVE (wave/wave_writer.h) and refuses every other format.
#include <cerrno>
#include <string>

#include "media/frame_sink.h"
#include "media/frame_source.h"
#include "wave/wave_writer.h"

namespace quorbel {

// OpenFrameSource returns null for every input, so nothing here creates one of these; the type
// gives SourceError a string to return by reference.
struct FrameSource {
    std::string error;
};
bool SourceDecodes() { return false; }
void SilenceMediaLog() {}
std::string MediaErrorText(int) { return "not audio"; }
FrameSource *OpenWaveStreamSource(int, const WaveStreamFormat &, const std::string &name, SourceFormat *,
                                  std::string *error) {
    // The -1 and the null format are harmless because OpenFrameSource ignores both and uses only
    // the name and `error`.
    return OpenFrameSource(-1, false, "", name, false, nullptr, error);
}
FrameSource *OpenFrameSource(int, bool, const std::string &, const std::string &name, bool, SourceFormat *,
                             std::string *error) {
    *error = name +
             " is not a 16-bit PCM WAVE file with the plain 44-byte header; this quorbel was built "
             "without FFmpeg's libraries, which read other layouts and formats: install them "
             "(apt-get install libavformat-dev libavcodec-dev libswresample-dev libavutil-dev) and rebuild quorbel";
    // Set explicitly, since an errno left by an earlier call would read as a failed read rather
    // than as input that cannot be decoded.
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

struct FrameSink {
    WaveWriter wave;
    std::string error;  // the first failure
    int why = 0;        // its errno, or 0
};

namespace {

// Takes the result of a wave call as its argument, so that call has just run and errno is still
// its own; a success leaves `why` as it was.
bool Failed(FrameSink *s, bool ok) {
    if (!ok) s->why = errno;
    return ok;
}

}  // namespace

FrameSink *OpenFrameSink(const SinkFormat *format, int fd, bool seekable, const SinkSettings &settings,
                         const std::string &, std::string *error) {
    // A null muxer selects WAVE; any other format is turned away before anything is allocated or
    // written to `fd`.
    if (format->muxer != nullptr) {
        *error = "this quorbel was built without FFmpeg's libraries and writes WAVE files only";
        errno = 0;
        return nullptr;
    }
    FrameSink *s = new FrameSink;
    if (!StartWaveWriter(&s->wave, fd, seekable, settings.start, settings.channels, settings.sampleRate, error)) {
        // Saved first because the delete may change errno, which the caller reads as the reason.
        const int why = errno;
        delete s;
        errno = why;
        return nullptr;
    }
    return s;
}
// Once `error` holds text, the && stops before the writer is called, so later calls return false
// and `why` keeps the first failure's errno.
bool WriteSinkFrames(FrameSink *s, const int16_t *samples, size_t frames) {
    return s->error.empty() && Failed(s, WriteWaveFrames(&s->wave, samples, frames, &s->error));
}
// After a failed write this returns false without calling FinishWaveWriter.
bool FinishFrameSink(FrameSink *s) { return s->error.empty() && Failed(s, FinishWaveWriter(&s->wave, &s->error)); }
const std::string &SinkError(const FrameSink *s) { return s->error; }
int SinkErrno(const FrameSink *s) { return s->why; }
// Does not finish the WAVE itself: FinishFrameSink has to come first.
void CloseFrameSink(FrameSink *s) { delete s; }

}  // namespace quorbel
