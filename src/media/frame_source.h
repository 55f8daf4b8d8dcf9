/* SPDX-License-Identifier: MIT */
// The source of 16-bit frames: any audio FFmpeg's libraries read, decoded in
// this process as the sample loop asks for it, at the file's own rate and
// channel count, in bounded memory whatever its length.
//
// Conversion to 16 bits:
//   - 16-bit integer samples are taken as they are;
//   - wider integer samples (24, 32 bits) keep their top 16 bits (the lower
//     bits are dropped, a shift that rounds toward minus infinity);
//   - floating-point samples are multiplied by 32768, rounded to nearest
//     (ties to even), clipped to -32768..32767; NaN gives 0.
// So a FLAC, ALAC, WavPack, 24/32-bit PCM or float file made losslessly from
// 16-bit samples gives those samples back exactly.
#ifndef QUORBEL_MEDIA_FRAME_SOURCE_H
#define QUORBEL_MEDIA_FRAME_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorbel {

struct Remux;
struct WaveStreamFormat;

struct SourceFormat {
    uint32_t channels;
    uint32_t sampleRate;
};

struct FrameSource;

// True when this build decodes other formats (FFmpeg's libraries).
bool SourceDecodes();

// Opens the audio on `fd`, which stays open and owned by the caller: a
// regular file read with pread from offset 0 (`seekable`), or a pipe read
// forwards only, after `prefix` (its bytes already read).  The format is judged from the first bytes (at most
// 1 MiB); the first audio stream is taken and decoded up to its first
// frame.  `name` is the input's quoted name for messages.  With
// `keepStreams`, the packets of the input's other streams are held for a
// sink that copies them (a video container); without, only its covers
// (remux.h).  Null with one line in *error when it
// cannot be read, and errno the read's failure (0: the input is not audio
// that can be decoded).
FrameSource *OpenFrameSource(int fd, bool seekable, const std::string &prefix, const std::string &name,
                             bool keepStreams, SourceFormat *format, std::string *error);

// Opens the samples of a WAVE stream on the pipe `fd` whose header has been
// read up to them (WalkWaveStream: `wave`), through FFmpeg's raw PCM reader
// of their format, which reads no further ahead than a packet: they are
// decoded as the WAVE reader decodes them, as they arrive, up to the data
// size.  As OpenFrameSource otherwise.
FrameSource *OpenWaveStreamSource(int fd, const WaveStreamFormat &wave, const std::string &name, SourceFormat *format,
                                  std::string *error);

// Reads up to `frames` frames of interleaved 16-bit samples into `out`.
// Returns the frames read, 0 at the end, -1 on a failure (SourceError).
long ReadSourceFrames(FrameSource *source, int16_t *out, size_t frames);

// Why the last read failed, as one line naming the input, and the errno of
// a failed read (0: the input could not be decoded).
const std::string &SourceError(const FrameSource *source);
int SourceErrno(const FrameSource *source);

// The frames the input says it holds (an exact length of its container
// or stream, not one estimated from the bit rate), or -1 when it does not.
int64_t SourceDeclaredFrames(const FrameSource *source);

// False, with one line naming `name` in *error, when a WAVE file cannot
// hold the input's channels, rate and declared length (WaveHolds).
bool SourceFitsWave(const FrameSource *source, const std::string &name, std::string *error);

// After the end: one line when the input decoded to less than it declares
// (cut short or damaged), else "".  An encoder's delay and padding, and a
// length that is only estimated from the bit rate, are not a short file.
std::string SourceWarning(const FrameSource *source);

// Frames handed out so far.
uint64_t SourceFrames(const FrameSource *source);

// What an output keeps of the input's container (its tags, its other
// streams); owned by the source, null without FFmpeg's libraries.
Remux *SourceRemux(FrameSource *source);

// Makes a read that waits for a pipe give up (from another thread).
void StopFrameSource(FrameSource *source);

void CloseFrameSource(FrameSource *source);

// Sends FFmpeg's own log nowhere: the tool says what failed in its words.
void SilenceMediaLog();

// One sentence for an FFmpeg error code, in the tool's words.
std::string MediaErrorText(int code);

}  // namespace quorbel

#endif  // QUORBEL_MEDIA_FRAME_SOURCE_H
