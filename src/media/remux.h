/* SPDX-License-Identifier: MIT */
// What an encoded output keeps of its input's container besides the new
// audio: the container's and the audio stream's tags, and in a video
// container every other stream, copied packet by packet untouched, with the
// audio at its input's start time.
//
// The input is read by one demuxer, the frame source's: it hands every
// packet of another stream here as it reads it, and the sink takes the held
// packets beside its own, each once the audio has reached its time, so the
// muxer interleaves them as the input had them.  The source and the sink
// may run on two threads.
#ifndef QUORBEL_MEDIA_REMUX_H
#define QUORBEL_MEDIA_REMUX_H

#include <cstdint>

struct AVCodec;
struct AVFormatContext;
struct AVPacket;
struct AVRational;
struct AVStream;

namespace quorbel {

struct Remux;

// A remux over the open demuxer `input` (which must outlive it), whose
// first audio stream is `audioStream`.  With `keepStreams` the packets of
// the other streams are held for a sink; without, only the tags are kept.
// Null when out of memory.
Remux *NewRemux(const AVFormatContext *input, int audioStream, bool keepStreams);
void FreeRemux(Remux **remux);

// The source's side.  The first decoded audio's time, in 1/rate units.
void SetRemuxStart(Remux *remux, int64_t startPts, int rate);
// Takes over the reference of `packet`, another stream's: held while a sink
// may want it, else released.  A negative AVERROR when out of memory.
int KeepRemuxPacket(Remux *remux, AVPacket *packet);

// True when the input has other streams and they are kept.
bool RemuxHasStreams(const Remux *remux);

// The sink's side.  Adds the output's streams in the input's order: the
// audio stream of `codec` at the input audio's place (*audio), and with
// `withStreams` a copy of every other stream `out`'s container can hold.
// Returns 0 or a negative AVERROR.
int AddRemuxStreams(Remux *remux, AVFormatContext *out, const AVCodec *codec, bool withStreams, AVStream **audio);

// The input's tags on `out`, and on `audio` where the format keeps them
// with the stream (Ogg, Opus).
void CopyRemuxTags(const Remux *remux, AVFormatContext *out, AVStream *audio);

// The first audio's time in units of `timeBase`, for a sink that copies the
// other streams.
int64_t RemuxStart(const Remux *remux, AVRational timeBase);

// Writes the held packets to `out` in order, up to the first whose time is
// past `until` (in units of `timeBase`; AV_NOPTS_VALUE: all of them).
// Returns 0 or the muxer's negative AVERROR.
int CopyRemuxPackets(Remux *remux, AVFormatContext *out, int64_t until, AVRational timeBase);

}  // namespace quorbel

#endif  // QUORBEL_MEDIA_REMUX_H
