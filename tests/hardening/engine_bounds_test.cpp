// SPDX-License-Identifier: MIT
// The engine's frame counter at and past 2^31, 2^32 and 2^64: the pulse clock
// keeps its period of 128 frames, with no undefined behaviour (this suite
// also runs under UndefinedBehaviorSanitizer).  No file is needed: the
// counter is set close to each boundary directly.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "engine/voice_engine.h"

namespace quorbel {
namespace {

// A fixed voiced-sounding input with enough level for the analysis.
std::vector<int16_t> Signal(size_t count) {
    std::vector<int16_t> samples(count);
    uint32_t noise = 99;
    for (size_t i = 0; i < count; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const int phase = int(i % 91);
        samples[i] = int16_t((phase < 45 ? phase * 300 : (90 - phase) * 300) - 6700 + int(noise >> 22) - 512);
    }
    return samples;
}

const uint64_t BOUNDARIES[] = {uint64_t(1) << 31, uint64_t(1) << 32, uint64_t(1) << 53, 0};  // 0: 2^64

// With a fixed pulse height and no prediction, the output is the bare
// pulse train: 16383 (0.5 * 32767, truncated) on every frame whose count is
// a multiple of 128, 0 elsewhere.
TEST(EngineBounds, PulseEvery128FramesAcrossEachBoundary) {
    for (const uint64_t boundary : BOUNDARIES) {
        SCOPED_TRACE("boundary " + std::to_string(boundary));
        VoiceEngineState state;
        ResetEngine(&state);
        state.windowPower = 0.25;
        const uint64_t start = boundary - 300;  // wraps for 2^64
        state.framesDone = start;
        // 500 frames: no refresh falls among them, so the height stays 0.5.
        const std::vector<int16_t> in(500, 0);
        std::vector<int16_t> out(in.size());
        ProcessFrames(&state, in.data(), out.data(), in.size());
        int pulses = 0;
        for (size_t i = 0; i < out.size(); ++i) {
            const uint64_t frame = start + i;
            EXPECT_EQ(out[i], frame % 128 == 0 ? 16383 : 0) << "frame " << frame;
            pulses += out[i] != 0;
        }
        EXPECT_EQ(pulses, 4);  // boundary - 256, - 128, boundary, + 128
        EXPECT_EQ(state.framesDone, start + 500);
    }
}

// From a counter that is a multiple of 128, the engine behaves exactly as
// from 0, over several refreshes, wherever the counter runs.
TEST(EngineBounds, PastEachBoundaryTheOutputIsThatOfAFreshCall) {
    const std::vector<int16_t> in = Signal(4096);
    VoiceEngineState fresh;
    ResetEngine(&fresh);
    std::vector<int16_t> expected(in.size());
    ProcessFrames(&fresh, in.data(), expected.data(), in.size());
    ASSERT_NE(expected[512], 0) << "the signal is too quiet to show the pulses";

    for (const uint64_t boundary : BOUNDARIES) {
        SCOPED_TRACE("boundary " + std::to_string(boundary));
        VoiceEngineState state;
        ResetEngine(&state);
        state.framesDone = boundary - 2048;  // the boundary falls mid-run
        std::vector<int16_t> out(in.size());
        ProcessFrames(&state, in.data(), out.data(), in.size());
        EXPECT_TRUE(out == expected);
    }
}

}  // namespace
}  // namespace quorbel
