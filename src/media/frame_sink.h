/* SPDX-License-Identifier: MIT */
// The sink of 16-bit frames: what the sample loop writes, as the file format
// the output's name asks for.  `.wav` is the effect's own canonical 16-bit
// PCM WAVE file; every other format is encoded and muxed with FFmpeg's
// libraries, its tags (title, artist, album, date, comment...) and chapters
// taken from the input where the format holds them, its cover where it holds
// one, and for a video container everything else the input carries beside
// the new audio, or a refusal (remux.h).
#ifndef QUORBEL_MEDIA_FRAME_SINK_H
#define QUORBEL_MEDIA_FRAME_SINK_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorbel {

struct Remux;

// A format the tool writes.
struct SinkFormat {
    const char *extension;  // without the dot, lower case
    const char *muxer;      // FFmpeg's muxer; null for the effect's own WAVE
    bool streams;           // can be written to a pipe as it is made
    bool container;         // holds video: the input's other streams are copied
};

struct SinkSettings {
    uint32_t channels;
    uint32_t sampleRate;
    Remux *remux;  // the decoded input's tags and other streams (SourceRemux), or null
    int64_t start = 0;  // a seekable output's first byte in its file (standard
                        // output at an offset); the headers are rewritten there
};

struct FrameSink;

// Starts writing the output on `fd`, from its current offset; `seekable`
// when that is settings.start in a regular file whose header may be
// rewritten there (every format that does not stream needs it).  `name` is
// its quoted name for messages.  Null with one line in *error, and errno
// the failed write's (0: the format cannot take this audio).  A seekable
// output's fd is left at the end of what was written.
FrameSink *OpenFrameSink(const SinkFormat *format, int fd, bool seekable, const SinkSettings &settings,
                         const std::string &name, std::string *error);

// Takes `frames` interleaved 16-bit frames.  False on a failure (SinkError).
bool WriteSinkFrames(FrameSink *sink, const int16_t *samples, size_t frames);

// Ends the output: the encoders drained, the rest of the other streams,
// the trailer or the true sizes.  False on a failure (SinkError).
bool FinishFrameSink(FrameSink *sink);

const std::string &SinkError(const FrameSink *sink);
// errno of the write that failed, or 0.
int SinkErrno(const FrameSink *sink);
void CloseFrameSink(FrameSink *sink);

}  // namespace quorbel

#endif  // QUORBEL_MEDIA_FRAME_SINK_H
