/* SPDX-License-Identifier: MIT */
// Getting an input file into the one layout the effect reads, as a
// well-formed file: a RIFF/WAVE file whose 16-byte "fmt " chunk declares
// 16-bit PCM, whose "data" chunk starts at byte 36 (the samples at byte 44)
// and whose declared data size is whole frames, with nothing after the
// data.  Such a file gives an output whose sizes match it, whole frames, a
// sample rate and block alignment the format holds.
#ifndef QUORBEL_TOOLS_AUDIO_INPUT_H
#define QUORBEL_TOOLS_AUDIO_INPUT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorbel_tool {

// Writes all `size` bytes to `fd` (a short write or EINTR is taken up
// again); false with errno on failure.
bool WriteAll(int fd, const void *bytes, size_t size);

// True when this build converts other layouts and formats (libsndfile).
bool CanConvert();

// The samples of an input in the canonical layout, as the tool hands them on.
struct CanonicalLayout {
    uint32_t channels;
    uint32_t sampleRate;
    uint64_t dataBytes;  // what the output holds: the declared size in whole
                         // frames, or for a stream of unknown length the
                         // whole frames that are there
    uint64_t copyBytes;  // bytes from offset 44 that are samples (even, at
                         // most dataBytes); zeros pad them to dataBytes
    bool direct;         // the effect reads the file as it is and gives the
                         // same output as from the rewritten file
};

// What an input turned out to be.
enum class InputKind {
    CANONICAL,  // *layout says how to hand it on
    OTHER,      // needs ConvertToCanonical
    FAILED,     // refused or unreadable; *error says why
};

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

// Writes the canonical file of `layout` from the input on `inputFd` to the
// empty file on `outputFd`: the header with dataBytes, copyBytes of samples,
// then zeros up to dataBytes (a hole, where the file system has them).
// `name` and `copyName` (both quoted) name the two files in *error.
bool WriteCanonicalCopy(int inputFd, const CanonicalLayout &layout, int outputFd, const std::string &name,
                        const std::string &copyName, std::string *error);

// Decodes the audio file open on `inputFd` (any format libsndfile reads) and
// writes it to `outputFd` as a canonical 16-bit PCM WAVE file with the same
// channel count and sample rate.  Integer samples are scaled to 16 bits the
// way libsndfile's sf_read_short does; floating-point samples in -1..1 are
// multiplied by 32768, rounded to nearest and clipped to -32768..32767
// (libsndfile's clipping float-to-16-bit conversion, which gives back a
// 16-bit source exactly).  What the decoders print is kept off standard
// error.  Returns false with one line in *error when the file cannot be
// decoded or written; a file that decodes to fewer frames than it declares
// is converted as far as it decodes, with one line in *warning.
bool ConvertToCanonical(int inputFd, const std::string &name, int outputFd, const std::string &copyName,
                        std::string *error, std::string *warning);

// True when libsndfile decodes the format that `header` (the first `got`
// bytes of a stream) begins with from a pipe, reading it only forwards:
// WAVE in any layout, AU, AIFF.
bool DecodesFromAPipe(const unsigned char *header, size_t got);

// A decoder of a stream (libsndfile) giving 16-bit frames, converted as
// ConvertToCanonical converts them.
struct StreamDecoder;
struct StreamFormat {
    uint32_t channels;
    uint32_t sampleRate;
};
constexpr size_t STREAM_DECODE_FRAMES = 512;  // most frames one read gives

// Opens the stream on `fd` (which stays open); null with one line in *error
// when it cannot be decoded or its format cannot be written as 16-bit WAVE.
StreamDecoder *OpenStreamDecoder(int fd, const std::string &name, StreamFormat *format, std::string *error);

// Reads up to `frames` frames (at most STREAM_DECODE_FRAMES) into `out` as
// 16-bit little-endian samples.  Returns the frames read, 0 at the end, -1
// when the stream is damaged.
long ReadStreamFrames(StreamDecoder *decoder, unsigned char *out, size_t frames);
void CloseStreamDecoder(StreamDecoder *decoder);

}  // namespace quorbel_tool

#endif  // QUORBEL_TOOLS_AUDIO_INPUT_H
