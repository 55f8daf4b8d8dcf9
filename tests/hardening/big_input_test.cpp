// SPDX-License-Identifier: MIT
// Headers that declare the largest data size there is, 0xFFFFFFFF bytes, over
// a short body: the call pads as its end-of-input rules say and finishes, in
// memory that does not grow with the declared size.
#include <cstdint>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "hardening_support.h"

namespace hardening {
namespace {

using namespace testing_support;

constexpr uint32_t HUGE_DATA_SIZE = 0xFFFFFFFFu;

// Cases whose output stays small: two channels end with one lone sample
// after the body; many channels pad to N = 0x7FFFFFFF / channels frames,
// which for every channel count other than 2 are single samples; fewer
// channels, whose padding would pass 1 GiB, are not padded at all.
TEST(BigInputs, HugeDeclaredDataSizeFinishesWithItsPadding) {
    struct Case {
        const char *what;
        uint16_t channels;
        size_t bodyWords;
        uint64_t samples;  // output samples after the header
    };
    const Case cases[] = {
        {"two channels, whole frames", 2, 20, 2 * 10 + 1},
        {"two channels, a lone word", 2, 21, 2 * 10 + 1},
        {"two channels, no body", 2, 0, 1},
        {"65535 channels", 65535, 100, 0x7FFFFFFFu / 65535},
        {"4096 channels", 4096, 5000, 0x7FFFFFFFu / 4096},
        {"40000 channels, body longer than N", 40000, 60000, 60000},
        {"one channel: 4 GiB of padding, none", 1, 100, 100},
        {"three channels: 1.3 GiB of padding, none", 3, 99, 99},
    };
    ScratchDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes(dir / "in.wav", Wave(c.channels, 8000, HUGE_DATA_SIZE, SignalBody(c.bodyWords)));
        ASSERT_EQ(Call(dir / "in.wav", dir / "out.wav"), QUORBEL_OK);
        Bytes out;
        ASSERT_TRUE(ReadBytes(dir / "out.wav", &out));
        EXPECT_EQ(out.size(), 44 + 2 * c.samples);
        // The header declares N frames, its sizes wrapping in 32 bits.
        const uint32_t frames = (HUGE_DATA_SIZE / 2) / c.channels;
        const uint32_t dataBytes = uint32_t(c.channels) * frames * 2u;
        ASSERT_GE(out.size(), 44u);
        EXPECT_EQ(Le32(out, 40), dataBytes);
        EXPECT_EQ(Le32(out, 4), dataBytes + 36u);
        EXPECT_EQ(Le32(out, 28), uint32_t(c.channels) * 8000u * 2u);
    }
}

// Padding streams through fixed buffers: writing millions of padded frames
// to /dev/null (written directly, never replaced) leaves the peak resident
// size of a fresh child where it was.
TEST(BigInputs, PaddingRunsInBoundedMemory) {
    ScratchDir dir;
    const uint16_t channels = 1024;  // N = 2,097,151 frames, 4 MB of output
    WriteBytes(dir / "in.wav", Wave(channels, 8000, HUGE_DATA_SIZE, SignalBody(2000)));
    WriteBytes(dir / "small.wav", SignalWave(1, 2000));
    Library();
    long growthKb = -1;
    const ChildOutcome child = RunInChild([&] {
        // A small call first, so that the code and buffers every call
        // touches are resident before the measurement starts.
        if (Call(dir / "small.wav", "/dev/null") != QUORBEL_OK) return -1000;
        struct rusage before, after;
        getrusage(RUSAGE_SELF, &before);
        const int result = Call(dir / "in.wav", "/dev/null");
        getrusage(RUSAGE_SELF, &after);
        // Sent back through the result: the growth of the peak in KiB when
        // the call succeeded, else a negative value.
        return result == QUORBEL_OK ? int(after.ru_maxrss - before.ru_maxrss) : -result;
    });
    ASSERT_TRUE(child.reported) << "child ended by signal " << child.signal;
    growthKb = child.result;
    ASSERT_GE(growthKb, 0) << "the call failed with " << -growthKb;
    EXPECT_LT(growthKb, 1024) << "peak resident size grew by " << growthKb << " KiB for 4 MB of output";
}

}  // namespace
}  // namespace hardening
