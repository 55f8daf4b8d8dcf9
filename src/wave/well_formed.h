/* SPDX-License-Identifier: MIT */
// Getting an input file into the one layout the effect reads, as a
// well-formed file: a RIFF/WAVE file whose 16-byte "fmt " chunk declares
// 16-bit PCM, whose "data" chunk starts at byte 36 (the samples at byte 44)
// and whose declared data size is whole frames, with nothing after the
// data.  Such a file gives an output whose sizes match it, whole frames, a
// sample rate and block alignment the format holds.
#ifndef QUORBEL_WAVE_WELL_FORMED_H
#define QUORBEL_WAVE_WELL_FORMED_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorbel {

// The samples of an input in the canonical layout, as the tool hands them on.
struct CanonicalLayout {
    uint32_t channels;
    uint32_t sampleRate;
    uint64_t dataBytes;  // what the output holds: the declared size in whole
                         // frames, or for a stream of unknown length the
                         // whole frames that are there
    uint64_t copyBytes;  // bytes from offset 44 that are samples (even, at
                         // most dataBytes); zeros pad them to dataBytes
    uint64_t declaredBytes;  // what the header declares, in whole frames:
                             // dataBytes, or more when the padding to it
                             // would pass PAD_BYTES_MAX (no padding then)
    bool direct;         // the effect reads the file as it is and gives the
                         // same output as from the rewritten file
};

// What an input turned out to be.
enum class InputKind {
    CANONICAL,  // *layout says how to hand it on
    OTHER,      // another layout or format: decoded (frame_source.h)
    UNREADABLE, // reading it failed (errno); *error says why
    NOT_AUDIO,  // empty, or a WAVE file shorter than its header; *error says so
    REFUSED,    // a header the output's WAVE format cannot hold; *error says why
};

// True for the kinds that end with *error.
inline bool InputFailed(InputKind kind) { return kind != InputKind::CANONICAL && kind != InputKind::OTHER; }

// False, with one line naming `name` in *error, when a 16-bit PCM WAVE file
// cannot hold `channels` channels at `sampleRate` Hz (0 Hz, 32768 channels,
// a byte rate past 32 bits) or `dataBytes` bytes of samples (4 GiB or more;
// UINT64_MAX: not known).  The rule of every WAVE output, whatever the input.
bool WaveHolds(uint64_t channels, uint64_t sampleRate, uint64_t dataBytes, const std::string &name, std::string *error);

// Looks at the input open on `fd` (a regular file read from offset 0).
// `name` is the input's name for messages, already quoted.
InputKind InspectInput(int fd, const std::string &name, CanonicalLayout *layout, std::string *error);

// What the samples of a canonical stream are, known from its header alone.
// They are the ones a file saved from the stream gives (InspectInput and
// WriteCanonicalCopy): whole frames up to dataBytes, and when `padded`, a
// stream that ends early is padded to dataBytes, its last even count of
// bytes kept and the rest zeros.
struct StreamLayout {
    uint32_t frameBytes;  // 2 x channels
    uint64_t dataBytes;   // whole frames; UINT64_MAX for a stream of unknown length
    bool padded;
};

// Looks at the first `got` bytes (at most 44) of a stream; as InspectInput.
InputKind InspectStreamHeader(const unsigned char *header, size_t got, const std::string &name, StreamLayout *layout,
                              std::string *error);

// A WAVE stream in any other layout (other chunks before "data", as ffmpeg
// writes a LIST chunk to a pipe, or a WAVE_FORMAT_EXTENSIBLE "fmt "): its
// header is walked chunk by chunk as far as the samples, no further than
// WAVE_STREAM_HEADER_MAX bytes, so that its samples are read as they
// arrive.  The samples are those FFmpeg's WAVE reader gives for the stream:
// whole frames up to the data size, all that is there when the size is 0
// or 0xFFFFFFFF, never padded.  A longer header, or any other, is decoded
// as it is (frame_source.h).
constexpr size_t WAVE_STREAM_HEADER_MAX = 65536;

struct WaveStreamFormat {
    uint32_t channels;
    uint32_t sampleRate;
    uint32_t bits;        // per sample: 8, 16, 24 or 32 (integer), 32 or 64 (floating point)
    bool floating;        // IEEE floating-point samples
    size_t dataStart;     // offset of the first sample
    StreamLayout layout;  // frameBytes: channels x bits / 8
};

enum class WaveWalk {
    MORE,  // the walk needs the stream's first *need bytes
    PCM,   // *format describes the samples, which start at the bytes read
    OTHER  // not such a WAVE stream
};

// Walks the chunks in the first `got` bytes of a stream (RIFF, WAVE, then
// chunks each padded to an even size, the first "fmt " before "data"): PCM
// when the data starts within WAVE_STREAM_HEADER_MAX bytes, after a "fmt "
// of integer or floating-point PCM whose block alignment is whole samples
// and whose channels and rate a 16-bit WAVE holds (WaveHolds).  No size is
// trusted past the bytes walked: *need is at most WAVE_STREAM_HEADER_MAX.
WaveWalk WalkWaveStream(const unsigned char *h, size_t got, size_t *need, WaveStreamFormat *format);

// The bytes a canonical input of `heldBytes` of samples whose header
// declares `dataBytes` gives: dataBytes, padded with silence, unless the
// padding would pass PAD_BYTES_MAX (wav_header.h); then the whole frames
// of `frameBytes` it holds.
uint64_t PaddedDataBytes(uint64_t heldBytes, uint64_t dataBytes, uint32_t frameBytes);

// The one line that says a canonical input holds fewer frames than its
// header declares (cut short), as a decoded file that ends early is said
// (SourceWarning): `heldBytes` of samples where the header declares
// `dataBytes`, in frames of `frameBytes`, and what the output holds
// instead (PaddedDataBytes): the missing frames processed as silence, or
// the frames it holds only.  "" when it holds them all.
std::string ShortInputWarning(const std::string &name, uint64_t heldBytes, uint64_t dataBytes, uint32_t frameBytes);

// Writes the canonical file of `layout` from the input on `inputFd` to the
// empty file on `outputFd`: the header with dataBytes, copyBytes of samples,
// then zeros up to dataBytes (a hole, where the file system has them).
// `name` and `copyName` (both quoted) name the two files in *error.
// Returns QUORBEL_OK, QUORBEL_ERR_INPUT_READ or QUORBEL_ERR_OUTPUT_WRITE (the
// copy), with errno.
int WriteCanonicalCopy(int inputFd, const CanonicalLayout &layout, int outputFd, const std::string &name,
                        const std::string &copyName, std::string *error);

}  // namespace quorbel

#endif  // QUORBEL_WAVE_WELL_FORMED_H
