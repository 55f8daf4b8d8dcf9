/* SPDX-License-Identifier: MIT */
// What an encoded output keeps of its input's container besides the new
// audio: the container's and every stream's tags (creation time, language,
// handler names, titles), the chapters, and in a video container every
// other stream with its side data (a phone video's rotation), copied packet
// by packet untouched (text subtitles converted to the container's text
// format where it cannot hold theirs), with the audio at its input's start
// time; an MP4's or MOV's timecode track and chapter track are made again
// from the timecode tag and the chapters.  An audio format keeps the cover
// art where it holds one (MP3, M4A, FLAC, Matroska).  A stream a video
// container cannot hold refuses the output before anything is written.
//
// The input is read by one demuxer, the frame source's: it hands every
// packet of another stream here as it reads it, and the sink takes the held
// packets beside its own, each once the audio has reached its time, so the
// muxer interleaves them as the input had them.  The source and the sink
// may run on two threads.  What is held waits in memory up to a bound, and
// past it in a temporary file without a name (a picture that goes on long
// after its audio has ended), so that a video's length does not add to the
// memory it takes.
#ifndef QUORBEL_MEDIA_REMUX_H
#define QUORBEL_MEDIA_REMUX_H

#include <cstddef>
#include <cstdint>
#include <string>

struct AVCodec;
struct AVFormatContext;
struct AVPacket;
struct AVRational;
struct AVStream;

namespace quorbel {

struct Remux;

// The bytes of other streams' packets held in memory at most: a few
// seconds of a high-rate picture, the most the source reads ahead of the
// sink beside the audio in flight between them.
constexpr size_t REMUX_HELD_BYTES = size_t(8) << 20;

// A remux over the open demuxer `input` (which must outlive it), whose
// first audio stream is `audioStream`.  With `keepStreams` the packets of
// the other streams are held for a sink (a video container); without, only
// the tags and the covers are kept.  At most `heldBytes` of packets are
// held in memory (as RemuxHeldBytes counts them), the rest in a temporary
// file while there is room for it.  Null when out of memory.
Remux *NewRemux(const AVFormatContext *input, int audioStream, bool keepStreams,
                size_t heldBytes = REMUX_HELD_BYTES);
void FreeRemux(Remux **remux);

// The source's side.  The first decoded audio's time, in 1/rate units.
void SetRemuxStart(Remux *remux, int64_t startPts, int rate);
// Takes over the reference of `packet`, another stream's: held while a sink
// may want it, else released.  A negative AVERROR when out of memory.
int KeepRemuxPacket(Remux *remux, AVPacket *packet);

// The bytes of packets held in memory now, each counted with its side data
// and a fixed cost for its record.
size_t RemuxHeldBytes(Remux *remux);

// True when the input has other streams and they are kept.
bool RemuxHasStreams(const Remux *remux);

// The sink's side.  Adds the output's streams in the input's order: the
// audio stream of `codec` at the input audio's place (*audio), and in a
// video container (`container`) every other stream, or in an audio format
// its cover art where the format holds one.  Returns 0 or a negative
// AVERROR; when a stream the container cannot hold refuses the output,
// *refusal says which, and a format that holds it, in words that follow
// the output's name ("its stream 0 (video: h264) cannot be held by .webm;
// .mkv holds it"); `extension` is the output's (".webm").
int AddRemuxStreams(Remux *remux, AVFormatContext *out, const char *extension, const AVCodec *codec, bool container,
                    AVStream **audio, std::string *refusal);

// The input's tags and chapters on `out`, and the tags on `audio` where
// the format keeps them with the stream (Ogg, Opus).  0 or AVERROR(ENOMEM).
int CopyRemuxTags(const Remux *remux, AVFormatContext *out, AVStream *audio);

// The first audio's time in units of `timeBase`, for a sink that copies the
// other streams.
int64_t RemuxStart(const Remux *remux, AVRational timeBase);

// Writes the held packets to `out` in order, up to the first whose time is
// past `until` (in units of `timeBase`; AV_NOPTS_VALUE: all of them).
// Returns 0 or the muxer's negative AVERROR.
int CopyRemuxPackets(Remux *remux, AVFormatContext *out, int64_t until, AVRational timeBase);

// Why CopyRemuxPackets failed when a stream met on the way cannot be
// carried on (a subtitle event its text format cannot hold), in words that
// follow "cannot write OUTPUT: "; "" when the muxer failed.
const std::string &RemuxRefusal(const Remux *remux);

}  // namespace quorbel

#endif  // QUORBEL_MEDIA_REMUX_H
