/* SPDX-License-Identifier: MIT */
// The tool's inputs, made in the test: RIFF/WAVE files built chunk by chunk
// and field by field, the committed speech sample's samples, and the table
// of layouts and formats the tool reads.
#ifndef QUORBEL_TESTS_CLI_TOOL_INPUTS_H
#define QUORBEL_TESTS_CLI_TOOL_INPUTS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "cli_support.h"

namespace cli_support {

// A four-character tag.
void Put(Bytes *b, const char *tag);
// A chunk: its tag, its size, its body, padded to an even size.
void PutChunk(Bytes *b, const char *tag, const Bytes &body);

// The format description of a WAVE file.
struct Format {
    int channels;
    int rate;
    int tag;   // 1 PCM, 3 IEEE float
    int bits;  // per sample
};

// The body of a fmt chunk: 16 bytes, or the 40 of WAVE_FORMAT_EXTENSIBLE.
Bytes FmtBody(const Format &f, bool extensible);
// A RIFF/WAVE file of the given chunks.
Bytes Riff(const std::vector<std::pair<const char *, Bytes>> &chunks);
Bytes Pcm16(const Samples &s);
Bytes CanonicalWav(const Samples &s, int channels, int rate);
Bytes Text(const char *s);
Bytes Cat(Bytes a, const Bytes &b);
// A canonical 44-byte header with these fields as they are (byte rate and
// block alignment wrap as 32 and 16 bits), then `body`.
Bytes RawWav(uint32_t channels, uint32_t rate, uint32_t dataSize, const Bytes &body, uint32_t riffSize = 0);
// The header the effect writes for an input's header fields.
Bytes EffectHeader(const Bytes &input);

// Whether `w` is a 16-bit PCM WAVE file any reader takes: the canonical
// header, RIFF and data sizes that match the file, whole frames, a sample
// rate the format holds, block alignment and byte rate that agree.
::testing::AssertionResult WellFormed(const Bytes &w);

// The first `count` samples of the committed speech sample (mono, 22050 Hz).
Samples SpeechSamples(size_t count);
// Stereo test signal: the speech on the left, the speech reversed and halved on the right.
Samples Interleave(const Samples &mono);

// An input file made from samples, and the 16-bit samples that its decoding
// gives (the samples a canonical file must hold for the same output).
struct Variant {
    const char *name;
    const char *file;  // file name in the scratch folder
    int channels;
    std::function<Bytes(const Samples &, Samples *expected)> make;  // file bytes; fills *expected
    const char *sox;  // when set: made by sox from the canonical file with these options
};

// Every layout and format of the table (22050 Hz).
std::vector<Variant> Variants();

}  // namespace cli_support

#endif  // QUORBEL_TESTS_CLI_TOOL_INPUTS_H
