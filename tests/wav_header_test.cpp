// SPDX-License-Identifier: MIT
// The WAVE header: the three fields read at fixed offsets, the frame count,
// the 44 bytes written for the output, and the two console reports.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_support.h"
#include "wave/wav_header.h"

namespace {

using namespace quorbel;
using testing_support::Bytes;

// 44 header bytes with `channels`, `sampleRate` and `dataSize` at their
// offsets and every other byte garbage: none of it may matter.
Bytes HeaderWith(uint16_t channels, int32_t sampleRate, uint32_t dataSize) {
    Bytes h(44);
    // A fixed pattern rather than random bytes, so a failure repeats: byte 0 is 0xA5, byte 1 is
    // 0xA5 ^ 37 = 0x80.
    for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(0xA5 ^ (i * 37));
    auto put = [&h](size_t at, uint32_t v, int size) {
        for (int i = 0; i < size; ++i) h[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    // These come after the fill, which would otherwise overwrite them. Channels sit at 22..23, the
    // rate at 24..27 and the data size at 40..43.
    put(22, channels, 2);
    put(24, static_cast<uint32_t>(sampleRate), 4);
    put(40, dataSize, 4);
    return h;
}

// The output header field by field.
Bytes Expected(uint32_t riffSize, uint16_t channels, uint32_t rate, uint32_t byteRate, uint16_t align,
               uint32_t dataSize) {
    // Derived fields such as the byte rate are passed in, not computed, so each row of the table
    // states the arithmetic it expects. The pushes below must stay in file order and add up to 44
    // bytes.
    Bytes h;
    auto text = [&h](const char *t) {
        for (; *t != 0; ++t) h.push_back(static_cast<uint8_t>(*t));
    };
    auto le = [&h](uint32_t v, int size) {
        for (int i = 0; i < size; ++i) h.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    text("RIFF");
    le(riffSize, 4);
    text("WAVEfmt ");
    le(16, 4);
    le(1, 2);
    le(channels, 2);
    le(rate, 4);
    le(byteRate, 4);
    le(align, 2);
    le(16, 2);
    text("data");
    le(dataSize, 4);
    return h;
}

// The three header fields go in; `frameCount` is what parsing must give and `output` the whole
// header built from it.
struct HeaderCase {
    const char *name;
    uint16_t channels;
    int32_t sampleRate;
    uint32_t dataSize;
    uint32_t frameCount;
    Bytes output;
};

// Frames are dataSize / 2 / channels, rounded down, and the output declares only whole frames.
// Stereo with 4003 bytes gives 4003 / 2 / 2 = 1000 frames, so the output has 1000 * 2 * 2 = 4000
// data bytes and a RIFF size of 4036.
TEST(WavHeader, ParseAndBuild) {
    const HeaderCase cases[] = {
        {"mono, D = 1000", 1, 22050, 1000, 500, Expected(1036, 1, 22050, 44100, 2, 1000)},
        {"mono, odd D", 1, 8000, 1001, 500, Expected(1036, 1, 8000, 16000, 2, 1000)},
        {"stereo, D = 4000", 2, 44100, 4000, 1000, Expected(4036, 2, 44100, 176400, 4, 4000)},
        {"stereo, D + 2 rounds down", 2, 44100, 4002, 1000, Expected(4036, 2, 44100, 176400, 4, 4000)},
        {"stereo, D + 3 rounds down", 2, 44100, 4003, 1000, Expected(4036, 2, 44100, 176400, 4, 4000)},
        {"three channels", 3, 16000, 600, 100, Expected(636, 3, 16000, 96000, 6, 600)},
        {"three channels, D + 4", 3, 16000, 604, 100, Expected(636, 3, 16000, 96000, 6, 600)},
        {"N = 0", 1, 22050, 0, 0, Expected(36, 1, 22050, 44100, 2, 0)},
        {"stereo, D = 2: no whole frame", 2, 22050, 2, 0, Expected(36, 2, 22050, 88200, 4, 0)},
        // The sizes wrap in 32 bits, the block alignment in 16.
        {"largest mono size: RIFF size wraps", 1, 8000, 0xFFFFFFFFu, 0x7FFFFFFFu,
         Expected(0xFFFFFFFEu + 36u, 1, 8000, 16000, 2, 0xFFFFFFFEu)},
        {"65535 channels at the largest rate", 65535, 0x7FFFFFFF, 0xFFFFFFFFu, 0xFFFFFFFFu / 2u / 65535u,
         Expected(65535u * (0xFFFFFFFFu / 2u / 65535u) * 2u + 36u, 65535, 0x7FFFFFFFu,
                  uint32_t(65535u * 0x7FFFFFFFu * 2u), uint16_t(65535u * 2u), 65535u * (0xFFFFFFFFu / 2u / 65535u) * 2u)},
        {"32768 channels: block alignment wraps to 0", 32768, 1, 65536 * 3, 3,
         Expected(32768u * 3u * 2u + 36u, 32768, 1, 65536, 0, 32768u * 3u * 2u)},
        {"negative rate copied as read", 1, -1, 10, 5, Expected(46, 1, 0xFFFFFFFFu, 0xFFFFFFFEu, 2, 10)},
    };
    for (const HeaderCase &c : cases) {
        // Adds the row's name to a failure message, which would otherwise not tell which row
        // failed.
        SCOPED_TRACE(c.name);
        const Bytes header = HeaderWith(c.channels, c.sampleRate, c.dataSize);
        WavInfo info;
        // A failed ASSERT leaves the whole test, so the rows after it do not run.
        ASSERT_TRUE(ParseWavInfo(header.data(), &info));
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.sampleRate, c.sampleRate);
        // The parsed size stays as declared, 1001 in the odd mono row, although the output header
        // then says 1000.
        EXPECT_EQ(info.dataSize, c.dataSize);
        EXPECT_EQ(info.frameCount, c.frameCount);
        Bytes out(44);
        BuildWavHeader(info, out.data());
        EXPECT_EQ(out, c.output);
    }
}

// Whatever the input declares besides the three fields (an 8-bit format, a
// non-PCM tag, broken tags), the output is 16-bit PCM with the input's
// channel count and rate.
TEST(WavHeader, OutputIsAlways16BitPcm) {
    Bytes header = HeaderWith(2, 11025, 400);
    const char tags[] = "RIFX....WAVXfmt_";
    // Covers bytes 0..15, the tags and the RIFF size; the string's terminator is left out.
    for (int i = 0; i < 16; ++i) header[i] = static_cast<uint8_t>(tags[i]);
    header[20] = 3;   // IEEE float
    header[21] = 0;
    header[34] = 8;   // 8 bits per sample
    header[35] = 0;
    header[32] = 2;   // block alignment of 8-bit stereo
    WavInfo info;
    ASSERT_TRUE(ParseWavInfo(header.data(), &info));
    Bytes out(44);
    BuildWavHeader(info, out.data());
    // 400 bytes of 16-bit stereo are 100 frames. The byte rate is 11025 * 2 * 2 = 44100 and the
    // alignment 4, not the 2 set in the input.
    EXPECT_EQ(out, Expected(436, 2, 11025, 44100, 4, 400));
}

// Without channels a frame has no size to divide by, so parsing must fail, and the frame count
// must still read 0.
TEST(WavHeader, ZeroChannelsIsRefused) {
    const Bytes header = HeaderWith(0, 22050, 1000);
    WavInfo info;
    EXPECT_FALSE(ParseWavInfo(header.data(), &info));
    EXPECT_EQ(info.frameCount, 0u);
}

TEST(WavHeader, ReadFromAFileAtFixedOffsets) {
    Bytes bytes = HeaderWith(3, 48000, 1200);
    // Puts 16 bytes after the header, so that a reader taking more than 44 shows up in the
    // position check below. The declared 1200 data bytes are not there, and reading the header
    // must not mind.
    bytes.resize(60, 0x11);
    FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);  // the position is now the end
    WavInfo info;
    // The position is 60 here, so this succeeds only if the reader goes back to the start itself.
    ASSERT_TRUE(ReadWavInfo(f, &info));
    EXPECT_EQ(info.channels, 3);
    EXPECT_EQ(info.sampleRate, 48000);
    EXPECT_EQ(info.dataSize, 1200u);
    // 1200 bytes / 2 / 3 channels = 200 frames.
    EXPECT_EQ(info.frameCount, 200u);
    EXPECT_EQ(std::ftell(f), 44);  // the samples follow

    // 43 bytes are no header.
    std::fclose(f);
    f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    // One byte short of a header, the largest size that must be refused.
    std::fwrite(bytes.data(), 1, 43, f);
    EXPECT_FALSE(ReadWavInfo(f, &info));
    std::fclose(f);
}

// The texts are compared whole, so the space after Hz, the padding before each = and the empty
// line that opens the output report all count.
TEST(WavHeader, ReportsByteForByte) {
    struct ReportCase {
        uint16_t channels;
        int32_t sampleRate;
        uint32_t dataSize;
        const char *input;
        const char *output;
    };
    // The rows cover rounding down, a negative rate printed with its sign, and the extremes. With
    // 65535 channels, 0xFFFFFFFF / 2 / 65535 gives 32768 frames; with one channel it gives
    // 2147483647, the largest value a signed 32-bit number can print.
    const ReportCase cases[] = {
        {1, 22050, 1000,
         "Wave data is\nChannel       = 1 ch\nSample rate   = 22050 Hz \nSample number = 500\n",
         "\nOutput WAVE data is\nChannel       = 1 ch\nSample rate   = 22050 Hz \nSample number = 500\n"},
        {2, 44100, 4002,
         "Wave data is\nChannel       = 2 ch\nSample rate   = 44100 Hz \nSample number = 1000\n",
         "\nOutput WAVE data is\nChannel       = 2 ch\nSample rate   = 44100 Hz \nSample number = 1000\n"},
        {65535, -8000, 0xFFFFFFFFu,
         "Wave data is\nChannel       = 65535 ch\nSample rate   = -8000 Hz \nSample number = 32768\n",
         "\nOutput WAVE data is\nChannel       = 65535 ch\nSample rate   = -8000 Hz \nSample number = 32768\n"},
        {1, 0x7FFFFFFF, 0xFFFFFFFFu,
         "Wave data is\nChannel       = 1 ch\nSample rate   = 2147483647 Hz \nSample number = 2147483647\n",
         "\nOutput WAVE data is\nChannel       = 1 ch\nSample rate   = 2147483647 Hz \nSample number = 2147483647\n"},
    };
    for (const ReportCase &c : cases) {
        const Bytes header = HeaderWith(c.channels, c.sampleRate, c.dataSize);
        WavInfo info;
        ASSERT_TRUE(ParseWavInfo(header.data(), &info));
        // Each report gets its own capture, so text printed by the wrong function cannot make up
        // for text missing from the other.
        EXPECT_EQ(testing_support::CaptureStdout([&] { PrintInputReport(info); }), c.input);
        EXPECT_EQ(testing_support::CaptureStdout([&] { PrintOutputReport(info); }), c.output);
    }
}

}  // namespace
