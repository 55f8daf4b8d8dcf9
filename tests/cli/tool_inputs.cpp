// SPDX-License-Identifier: MIT
#include "tool_inputs.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace cli_support {

// Writes exactly four bytes and no terminator, so a shorter name carries its own padding, as the
// space in "fmt " does.
void Put(Bytes *b, const char *tag) {
    for (int i = 0; i < 4; ++i) b->push_back(uint8_t(tag[i]));
}
void PutChunk(Bytes *b, const char *tag, const Bytes &body) {
    Put(b, tag);
    // The size field counts the body alone. A body of 3 bytes records 3 although it takes 4 with
    // its pad byte.
    PutLE(b, body.size(), 4);
    b->insert(b->end(), body.begin(), body.end());
    if (body.size() % 2 == 1) b->push_back(0);  // chunks are padded to even sizes
}

// Skips the first 44 bytes as a header without parsing them, and returns fewer than `count`
// samples if the file runs out.
Samples SpeechSamples(size_t count) {
    const Bytes wav = ReadFile(SAMPLE);
    Samples s;
    // Both bytes of a sample must be there: a file of 47 bytes gives one sample and its odd last
    // byte is dropped.
    for (size_t i = 0; i < count && 44 + 2 * i + 1 < wav.size(); ++i)
        s.push_back(int16_t(uint16_t(wav[44 + 2 * i] | wav[45 + 2 * i] << 8)));
    return s;
}

// Gives the chunk's body without its tag and size: 16 bytes, or 40 when extensible.
Bytes FmtBody(const Format &f, bool extensible) {
    Bytes b;
    const int bytes = f.bits / 8;
    // 0xFFFE sends the reader to the sub-format below, where the real tag is then written.
    PutLE(&b, extensible ? 0xFFFE : f.tag, 2);
    PutLE(&b, f.channels, 2);
    PutLE(&b, f.rate, 4);
    // Widened before multiplying so that a high rate cannot overflow int. Mono 16-bit at 22050
    // gives 44100 bytes a second.
    PutLE(&b, uint64_t(f.rate) * f.channels * bytes, 4);
    PutLE(&b, f.channels * bytes, 2);
    PutLE(&b, f.bits, 2);
    if (extensible) {
        PutLE(&b, 22, 2);                          // size of the extension
        PutLE(&b, f.bits, 2);                      // valid bits
        PutLE(&b, f.channels == 2 ? 3 : 4, 4);     // channel mask: FL|FR, or FC
        PutLE(&b, f.tag, 2);                       // sub-format GUID: tag, then the fixed tail
        const uint8_t tail[] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        b.insert(b.end(), tail, tail + sizeof tail);
    }
    return b;
}

// Keeps the chunks in the order given, which is how callers place metadata before the audio.
Bytes Riff(const std::vector<std::pair<const char *, Bytes>> &chunks) {
    Bytes body;
    Put(&body, "WAVE");
    for (const auto &c : chunks) PutChunk(&body, c.first, c.second);
    Bytes file;
    Put(&file, "RIFF");
    // Counts "WAVE" and the chunks with their headers and padding, but not the 8 bytes of "RIFF"
    // and this field. A canonical file with n bytes of samples, n even, records n + 36.
    PutLE(&file, body.size(), 4);
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

Bytes Pcm16(const Samples &s) {
    Bytes b;
    for (int16_t v : s) PutLE(&b, uint16_t(v), 2);
    return b;
}

// The plain fmt body makes the header 12 + 24 + 8 = 44 bytes, the offset at which the tests cut
// headers off.
Bytes CanonicalWav(const Samples &s, int channels, int rate) {
    return Riff({{"fmt ", FmtBody({channels, rate, 1, 16}, false)}, {"data", Pcm16(s)}});
}

Bytes Text(const char *s) { return Bytes(s, s + std::strlen(s)); }

// Takes `a` by value, so the caller's own bytes stay as they were.
Bytes Cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Writes the sizes as told and never compares them with `body`, so callers can build streams that
// are cut short, have bytes left over or declare an unknown length. No pad byte is added either.
Bytes RawWav(uint32_t channels, uint32_t rate, uint32_t dataSize, const Bytes &body, uint32_t riffSize) {
    Bytes b;
    Put(&b, "RIFF");
    // A `riffSize` of 0 means "derive it". The sum wraps at 32 bits: a data size of 0xFFFFFFFF
    // gives 35.
    PutLE(&b, riffSize != 0 ? riffSize : uint32_t(dataSize + 36), 4);
    Put(&b, "WAVE");
    Put(&b, "fmt ");
    PutLE(&b, 16, 4);
    PutLE(&b, 1, 2);
    PutLE(&b, channels, 2);
    PutLE(&b, rate, 4);
    PutLE(&b, uint32_t(channels * rate * 2), 4);
    PutLE(&b, uint16_t(channels * 2), 2);
    PutLE(&b, 16, 2);
    Put(&b, "data");
    PutLE(&b, dataSize, 4);
    return Cat(b, body);
}

::testing::AssertionResult WellFormed(const Bytes &w) {
    // Must come first, since the checks below read fields up to byte 43.
    if (w.size() < 44) return ::testing::AssertionFailure() << "shorter than its header: " << w.size();
    const uint32_t channels = GetLE(w, 22, 2), rate = GetLE(w, 24, 4), data = GetLE(w, 40, 4);
    if (std::memcmp(w.data(), "RIFF", 4) != 0 || std::memcmp(w.data() + 8, "WAVEfmt ", 8) != 0 ||
        GetLE(w, 16, 4) != 16 || GetLE(w, 20, 2) != 1 || GetLE(w, 34, 2) != 16 ||
        std::memcmp(w.data() + 36, "data", 4) != 0)
        return ::testing::AssertionFailure() << "not the canonical 16-bit PCM header";
    // Both sizes must match the file exactly, so even one byte after the samples fails.
    if (GetLE(w, 4, 4) != w.size() - 8) return ::testing::AssertionFailure() << "RIFF size " << GetLE(w, 4, 4) << " in a file of " << w.size();
    if (data != w.size() - 44) return ::testing::AssertionFailure() << "data size " << data << " in a file of " << w.size();
    // Zero channels is tested first because the remainder would otherwise divide by zero.
    if (channels == 0 || data % (2 * channels) != 0) return ::testing::AssertionFailure() << "not whole frames of " << channels;
    if (rate == 0 || rate > 0x7FFFFFFF) return ::testing::AssertionFailure() << "sample rate " << rate;
    if (GetLE(w, 32, 2) != 2 * channels || GetLE(w, 28, 4) != 2 * channels * rate)
        return ::testing::AssertionFailure() << "block alignment or byte rate disagree";
    return ::testing::AssertionSuccess();
}

Bytes EffectHeader(const Bytes &input) {
    // The divisions round down to whole frames. Stereo data of 12002 bytes is 3000 frames and is
    // declared as 12000; mono 0xFFFFFFFF becomes 0xFFFFFFFE. `channels` must not be 0.
    const uint32_t channels = GetLE(input, 22, 2), frames = GetLE(input, 40, 4) / 2 / channels;
    return RawWav(channels, GetLE(input, 24, 4), channels * frames * 2, {});
}

namespace {

// For formats that sox writes: the caller converts the source itself and ignores the empty bytes
// returned here.
Bytes SameSamples(const Samples &s, Samples *expected) {
    *expected = s;
    return {};
}

}  // namespace

// Each `make` returns the file's bytes and sets the samples a decoder must find in them. A null
// last field means those bytes are the file; otherwise sox makes it, choosing the format from the
// file name's extension. The channel count must agree with the one inside `make`.
std::vector<Variant> Variants() {
    return {
        {"list_chunk_before_data", "list.wav", 1,
         [](const Samples &s, Samples *e) {
             *e = s;
             // The LIST chunk takes 32 bytes, so the samples start at byte 76; a reader that
             // assumed 44 would take metadata for audio.
             Bytes info = Text("INFO");
             PutChunk(&info, "ISFT", Text("Lavf60.3.100"));
             return Riff({{"fmt ", FmtBody({1, 22050, 1, 16}, false)}, {"LIST", info}, {"data", Pcm16(s)}});
         },
         nullptr},
        {"extensible_format", "extensible.wav", 1,
         [](const Samples &s, Samples *e) {
             *e = s;
             return Riff({{"fmt ", FmtBody({1, 22050, 1, 16}, true)}, {"data", Pcm16(s)}});
         },
         nullptr},
        {"extensible_stereo", "extensible2.wav", 2,
         [](const Samples &s, Samples *e) {
             *e = s;
             return Riff({{"fmt ", FmtBody({2, 22050, 1, 16}, true)}, {"data", Pcm16(s)}});
         },
         nullptr},
        {"junk_fact_and_bext_chunks", "chunks.wav", 1,
         [](const Samples &s, Samples *e) {
             *e = s;
             Bytes fact;
             PutLE(&fact, s.size(), 4);
             // "odd" has 3 bytes, so a reader that forgets the pad byte misses the data chunk
             // after it.
             return Riff({{"JUNK", Bytes(28, 0)},
                          {"fmt ", FmtBody({1, 22050, 1, 16}, false)},
                          {"fact", fact},
                          {"bext", Bytes(602, 0x20)},
                          {"junk", Text("odd")},
                          {"data", Pcm16(s)}});
         },
         nullptr},
        {"fmt_chunk_of_18_bytes", "fmt18.wav", 1,
         [](const Samples &s, Samples *e) {
             *e = s;
             Bytes fmt = FmtBody({1, 22050, 1, 16}, false);
             PutLE(&fmt, 0, 2);  // cbSize
             return Riff({{"fmt ", fmt}, {"data", Pcm16(s)}});
         },
         nullptr},
        {"pcm_8_bit", "u8.wav", 1,
         [](const Samples &s, Samples *e) {
             Bytes data;
             e->clear();
             // What is expected is the rounded sample, not the source: 1000 is stored as 131 and
             // comes back as 768.
             for (int16_t v : s) {
                 const uint8_t u = uint8_t((v >> 8) + 128);  // 8-bit WAVE is unsigned
                 data.push_back(u);
                 e->push_back(int16_t((u - 128) * 256));
             }
             return Riff({{"fmt ", FmtBody({1, 22050, 1, 8}, false)}, {"data", data}});
         },
         nullptr},
        {"pcm_24_bit_low_byte_dropped", "s24.wav", 1,
         [](const Samples &s, Samples *e) {
             *e = s;
             Bytes data;
             // The added low byte tells dropping from rounding. At i = 5 it is 185, so a sample of
             // 100 is stored as 25785, which rounding would turn into 101.
             for (size_t i = 0; i < s.size(); ++i)
                 PutLE(&data, uint32_t(int32_t(s[i]) * 256 + int32_t((i * 37) & 0xFF)), 3);
             return Riff({{"fmt ", FmtBody({1, 22050, 1, 24}, true)}, {"data", data}});
         },
         nullptr},
        {"pcm_32_bit_low_word_dropped", "s32.wav", 1,
         [](const Samples &s, Samples *e) {
             *e = s;
             Bytes data;
             // As for 24 bits, with a low word that often exceeds half a step: 39595 at i = 5.
             for (size_t i = 0; i < s.size(); ++i)
                 PutLE(&data, uint32_t(int32_t(s[i]) * 65536 + int32_t((i * 7919) & 0xFFFF)), 4);
             return Riff({{"fmt ", FmtBody({1, 22050, 1, 32}, false)}, {"data", data}});
         },
         nullptr},
        // Floats: v / 32768 gives back v exactly; beyond full scale is clipped; NaN is silence.
        {"float_32_bit_clipped", "f32.wav", 1,
         [](const Samples &s, Samples *e) {
             *e = s;
             Bytes data;
             const float special[] = {1.0f, 1.5f, -1.0f, -2.0f, 1e30f, std::numeric_limits<float>::quiet_NaN()};
             // Pairs with `special` by index. 1.0 would be 32768, one more than 16 bits hold,
             // while -1.0 fits exactly.
             const int16_t become[] = {32767, 32767, -32768, -32768, 32767, 0};
             for (size_t i = 0; i < s.size(); ++i) {
                 float f = float(s[i]) / 32768.0f;
                 // The source needs at least 3006 samples for all six special values to be used.
                 if (i >= 3000 && i < 3000 + 6) f = special[i - 3000], (*e)[i] = become[i - 3000];
                 uint32_t bits;
                 std::memcpy(&bits, &f, 4);
                 PutLE(&data, bits, 4);
             }
             Bytes fact;
             PutLE(&fact, s.size(), 4);
             return Riff({{"fmt ", FmtBody({1, 22050, 3, 32}, false)}, {"fact", fact}, {"data", data}});
         },
         nullptr},
        {"float_64_bit", "f64.wav", 1,
         [](const Samples &s, Samples *e) {
             *e = s;
             Bytes data;
             for (size_t i = 0; i < s.size(); ++i) {
                 double d = double(s[i]) / 32768.0;
                 // One value beyond full scale checks that doubles are clipped too.
                 if (i == 100) d = 3.0, (*e)[i] = 32767;
                 uint64_t bits;
                 std::memcpy(&bits, &d, 8);
                 PutLE(&data, bits, 8);
             }
             return Riff({{"fmt ", FmtBody({1, 22050, 3, 64}, false)}, {"data", data}});
         },
         nullptr},
        {"list_chunk_and_unknown_length_as_ffmpeg_writes_to_a_pipe", "ffmpeg.wav", 1,
         [](const Samples &s, Samples *e) {
             *e = s;
             Bytes info = Text("INFO");
             PutChunk(&info, "ISFT", Text("Lavf60.3.100"));
             Bytes file = Riff({{"fmt ", FmtBody({1, 22050, 1, 16}, false)}, {"LIST", info}, {"data", Pcm16(s)}});
             const size_t data = size_t(std::search(file.begin(), file.end(), "data", "data" + 4) - file.begin());
             // Only the RIFF and data sizes become 0xFFFFFFFF; the fmt and LIST sizes stay true,
             // so a reader can still step over those chunks.
             for (size_t at : {size_t(4), data + 4}) std::fill(file.begin() + long(at), file.begin() + long(at) + 4, 0xFF);
             return file;
         },
         nullptr},
        {"aiff_big_endian", "speech.aiff", 1, SameSamples, ""},
        {"au", "speech.au", 1, SameSamples, ""},
        {"flac", "speech.flac", 1, SameSamples, ""},
        {"flac_stereo", "speech2.flac", 2, SameSamples, ""},
    };
}

// The second channel is the first one reversed and halved, so swapped or mixed channels show up.
// {10, 20, 30} gives 10, 15, 20, 10, 30, 5.
Samples Interleave(const Samples &mono) {
    Samples s;
    for (size_t i = 0; i < mono.size(); ++i) {
        s.push_back(mono[i]);
        s.push_back(int16_t(mono[mono.size() - 1 - i] / 2));
    }
    return s;
}

}  // namespace cli_support
