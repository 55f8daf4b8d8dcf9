// SPDX-License-Identifier: MIT
// The voice engine on its own: the cadence of pulses and refreshes, the
// pulse height, the filter across the ring's wrap, the analysis window, the
// output conversion, and the engine against the plain model from states a
// file rarely reaches (unstable filters, counters past 2^31).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/voice_engine.h"
#include "oracle.h"
#include "test_support.h"

namespace {

using namespace quorbel;
using testing_support::Rng;

std::vector<int16_t> Noise(size_t count, uint64_t seed, int amplitude = 20000) {
    Rng rng(seed);
    std::vector<int16_t> out(count);
    for (int16_t &s : out) s = static_cast<int16_t>(rng.Between(-amplitude, amplitude));
    return out;
}

bool SameDouble(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A state with zero rings and the given pulse height and filter; no refresh
// falls in the next 511 frames.
VoiceEngineState Prepared(double windowPower, std::vector<std::pair<int, double>> taps, int writeIndex = 0,
                          uint64_t framesDone = 0) {
    VoiceEngineState state;
    ResetEngine(&state);
    state.windowPower = windowPower;
    for (const auto &tap : taps) state.coeffs[tap.first] = tap.second;
    state.writeIndex = writeIndex;
    state.framesDone = framesDone;
    return state;
}

// --- cadence -------------------------------------------------------------

// The first 512 frames are silent whatever the input; the analysis runs in
// frames 512, 1024, 1536, ... and nowhere else, and each refresh frame
// carries a pulse of the new height.
TEST(Engine, SilentUntilTheFirstRefreshThenRefreshesEvery512Frames) {
    const std::vector<int16_t> in = Noise(4 * 512 + 100, 1);
    VoiceEngineState state;
    ResetEngine(&state);
    std::vector<uint64_t> refreshFrames;
    for (size_t i = 0; i < in.size(); ++i) {
        double before[LPC_ORDER + 2];
        std::memcpy(before, state.coeffs, sizeof state.coeffs);
        before[LPC_ORDER + 1] = state.windowPower;
        const uint64_t frame = state.framesDone;
        const int16_t out = ProcessFrame(&state, in[i]);

        if (std::memcmp(before, state.coeffs, sizeof state.coeffs) != 0 ||
            !SameDouble(before[LPC_ORDER + 1], state.windowPower))
            refreshFrames.push_back(frame);
        if (frame < 512) {
            ASSERT_EQ(out, 0) << "frame " << frame;
        }
        if (frame % 512 == 0 && frame > 0) {
            EXPECT_EQ(out, ToOutputSample(std::sqrt(state.windowPower))) << "refresh frame " << frame;
            EXPECT_NE(out, 0) << "refresh frame " << frame;
        }
        EXPECT_EQ(state.framesDone, frame + 1);
        EXPECT_EQ(state.writeIndex, static_cast<int>((frame + 1) % RING_SIZE));
    }
    EXPECT_EQ(refreshFrames, (std::vector<uint64_t>{512, 1024, 1536, 2048}));
}

// --- pulse height and filter ----------------------------------------------

struct PulseCase {
    double windowPower;
    int16_t expected;  // trunc(sqrt(P) * 32767), saturated
};

TEST(Engine, PulseHeightIsTheTruncatedRootOfTheWindowPower) {
    const PulseCase cases[] = {
        {0.0, 0},        {1e-10, 0},       {0.01, 3276},      // 3276.7
        {0.25, 16383},   // 16383.5
        {0.5, 23169},    // 23169.77
        {1.0, 32767},    {2.25, 32767},    // a pulse of 1.5 saturates
        {1e6, 32767},
    };
    for (const PulseCase &c : cases) {
        for (const uint64_t frame : {uint64_t(0), uint64_t(128), uint64_t(384)}) {
            SCOPED_TRACE("windowPower " + std::to_string(c.windowPower) + ", frame " + std::to_string(frame));
            VoiceEngineState state = Prepared(c.windowPower, {}, 0, frame);
            EXPECT_EQ(ProcessFrame(&state, 12345), c.expected);
            // The other frames of the period carry no pulse.
            for (int i = 1; i < PULSE_PERIOD; ++i) ASSERT_EQ(ProcessFrame(&state, -5000), 0) << "offset " << i;
            EXPECT_EQ(ProcessFrame(&state, 0), c.expected);
        }
    }
}

// coeffs[1] = -0.5: y[n] = e[n] + 0.5 y[n-1], so a pulse of height 1 decays
// as 1, 0.5, 0.25, ...  Started at slot 990, the decay runs across the
// ring's wrap from slot 999 to slot 0.
TEST(Engine, SingleCoefficientDecaysByHalvesAcrossTheRingWrap) {
    VoiceEngineState state = Prepared(1.0, {{1, -0.5}}, 990);
    for (int k = 0; k < 20; ++k) {
        const int16_t expected = static_cast<int16_t>(std::floor(32767.0 * std::ldexp(1.0, -k)));
        ASSERT_EQ(ProcessFrame(&state, 0), expected) << "frame " << k << " after the pulse";
    }
}

// coeffs[28] = -1: y[n] = e[n] + y[n-28].  At slot 0 the farthest tap reads
// slot 972 and the nearest slot 999.
TEST(Engine, FilterAtSlotZeroReadsSlots999DownTo972) {
    {
        VoiceEngineState state = Prepared(0.25, {{LPC_ORDER, -1.0}}, 972);
        std::vector<int16_t> out;
        for (int i = 0; i <= 2 * LPC_ORDER; ++i) out.push_back(ProcessFrame(&state, 0));
        for (int i = 0; i <= 2 * LPC_ORDER; ++i)
            EXPECT_EQ(out[i], i % LPC_ORDER == 0 ? 16383 : 0) << "frame " << i << ", slot " << (972 + i) % 1000;
    }
    {
        // The pulse falls in slot 999; at slot 0, tap 1 reads it.
        VoiceEngineState state = Prepared(0.25, {{1, -1.0}}, 999);
        EXPECT_EQ(ProcessFrame(&state, 0), 16383);
        EXPECT_EQ(state.writeIndex, 0);
        EXPECT_EQ(ProcessFrame(&state, 0), 16383);
    }
}

// --- the analysis window ---------------------------------------------------

// A refresh at slot 0 sees slot 0 and slots 999 down to 488: one nonzero
// sample v anywhere in them gives windowPower v^2 / 512 (the other lags see
// no second sample, so every coefficient is 0); in slot 487 it is outside.
// From the start of a call, the refresh of frame 64000 is the first one at
// slot 0; frame 63000 + s wrote slot s of its ring.
TEST(Engine, RefreshAtSlotZeroReadsSlotZeroAnd999DownTo488) {
    struct WindowCase {
        int slot;
        bool inside;
    };
    const WindowCase cases[] = {{487, false}, {488, true}, {700, true}, {999, true}, {0, true}};
    const double v = 20000.0 / 32768.0;
    for (const WindowCase &c : cases) {
        SCOPED_TRACE("sample in slot " + std::to_string(c.slot));
        const int frameOfSample = c.slot == 0 ? 64000 : 63000 + c.slot;
        std::vector<int16_t> in(64001, 0);
        in[frameOfSample] = 20000;
        in[1000] = 30000;  // an earlier refresh with nonzero coefficients
        in[1001] = -15000;
        VoiceEngineState state;
        ResetEngine(&state);
        std::vector<int16_t> out(in.size());
        ProcessFrames(&state, in.data(), out.data(), in.size() - 1);
        ASSERT_EQ(state.writeIndex, 0);
        ProcessFrame(&state, in.back());
        EXPECT_EQ(state.windowPower, c.inside ? v * v / 512.0 : 0.0);
        for (int j = 1; j <= LPC_ORDER; ++j) EXPECT_EQ(state.coeffs[j], 0.0) << "coeffs[" << j << "]";
        EXPECT_EQ(state.coeffs[0], 1.0);
    }
}

// The newest sample alone: windowPower v^2 / 512, every coefficient 0, so
// the refresh frame and the three pulses after it have height |v| / sqrt(512).
TEST(Engine, SingleSampleWindowGivesBarePulses) {
    const int16_t s = -30000;
    const double v = s / 32768.0;
    const int16_t height = static_cast<int16_t>(std::trunc(std::sqrt(v * v / 512.0) * 32767.0));
    ASSERT_EQ(height, 1325);
    VoiceEngineState state;
    ResetEngine(&state);
    for (int f = 0; f < 1024; ++f) {
        const int16_t out = ProcessFrame(&state, f == 512 ? s : 0);
        if (f == 512) {
            EXPECT_EQ(state.windowPower, v * v / 512.0);
            for (int j = 1; j <= LPC_ORDER; ++j) EXPECT_EQ(state.coeffs[j], 0.0) << "coeffs[" << j << "]";
        }
        ASSERT_EQ(out, f >= 512 && f % 128 == 0 ? height : 0) << "frame " << f;
    }
}

// After a loud stretch, an all-zero window clears the coefficients and the
// pulse height, and the output is silent from its refresh frame on although
// the filter's history is not.
TEST(Engine, AllZeroWindowSilencesTheOutput) {
    std::vector<int16_t> in = Noise(1024, 3);
    in.resize(2048 + 200, 0);  // the windows of frames 1536 and 2048 are all zero
    VoiceEngineState state;
    ResetEngine(&state);
    int loud = 0;
    for (size_t f = 0; f < in.size(); ++f) {
        const int16_t out = ProcessFrame(&state, in[f]);
        if (f < 1536) {
            loud += out != 0;
        } else {
            ASSERT_EQ(out, 0) << "frame " << f;
        }
        if (f == 1536) {
            EXPECT_EQ(state.windowPower, 0.0);
            for (int j = 1; j <= LPC_ORDER; ++j) EXPECT_EQ(state.coeffs[j], 0.0) << "coeffs[" << j << "]";
        }
    }
    EXPECT_GT(loud, 100) << "the loud stretch should be heard";
}

// --- output conversion ------------------------------------------------------

TEST(Engine, OutputConversionTruncatesAndSaturates) {
    const double inf = std::numeric_limits<double>::infinity();
    struct ConversionCase {
        double y;
        int16_t expected;
    };
    const ConversionCase cases[] = {
        {0.0, 0},
        {-0.0, 0},
        {0.5, 16383},                      // 16383.5 truncated
        {-0.5, -16383},                    // toward zero
        {1.0 / 32767.0 * 0.999, 0},        // below one unit
        {1.0, 32767},
        {32767.999 / 32767.0, 32767},      // truncates to the ceiling
        {1.5, 32767},                      // saturates instead of wrapping
        {-1.0, -32767},
        {-32768.0 / 32767.0, -32768},
        {-32768.9 / 32767.0, -32768},      // truncates to the floor
        {-1.5, -32768},
        {1e10, 32767},                     // beyond the 32-bit range
        {-1e10, -32768},
        {1e300, 32767},
        {-1e300, -32768},
        {inf, 32767},
        {-inf, -32768},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {-std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const ConversionCase &c : cases) EXPECT_EQ(ToOutputSample(c.y), c.expected) << "y = " << c.y;

    // And through the filter: a pulse of 1.5 and its echo of -1.5.
    VoiceEngineState state = Prepared(2.25, {{1, 1.0}});
    EXPECT_EQ(ProcessFrame(&state, 0), 32767);
    EXPECT_EQ(ProcessFrame(&state, 0), -32768);
}

// Float outputs: the level v = y * 32767, saturated as for 16 bits, scaled
// by 2^-15 and rounded once to float; never more than one 16-bit step from
// the 16-bit output.
TEST(Engine, FloatOutputIsTheSaturatedLevelOver32768) {
    const double inf = std::numeric_limits<double>::infinity();
    struct FloatCase {
        double y;
        float expected;
    };
    const FloatCase cases[] = {
        {0.0, 0.0f},
        {0.5, float(16383.5 / 32768.0)},      // not truncated
        {-1.0, float(-32767.0 / 32768.0)},
        {1.0, float(32767.0 / 32768.0)},
        {1.5, float(32767.0 / 32768.0)},      // saturates at the 16-bit ceiling
        {-1.5, -1.0f},                        // and at the floor
        {inf, float(32767.0 / 32768.0)},
        {-inf, -1.0f},
        {std::numeric_limits<double>::quiet_NaN(), 0.0f},
    };
    for (const FloatCase &c : cases) EXPECT_EQ(ToOutputFloat(c.y), c.expected) << "y = " << c.y;

    Rng rng(5);
    for (int i = 0; i < 100000; ++i) {
        const double y = (rng.Uniform() * 2.2 - 1.1) * (i % 7 == 0 ? 1e-3 : 1.0);
        const double scaled = double(ToOutputFloat(y)) * 32768.0;
        ASSERT_LE(std::fabs(scaled - ToOutputSample(y)), 1.0) << "y = " << y;
    }
}

// The float steps on s / 32768 run the very same engine as the 16-bit steps
// on s: the same rings bit for bit, and every output within one 16-bit step,
// however the stream is cut into blocks.
TEST(Engine, FloatStepsFollowTheSixteenBitSteps) {
    std::vector<int16_t> in = testing_support::Voice(6000, 9);
    for (size_t i = 2500; i < 3000; ++i) in[i] = int16_t(i % 2 ? 32767 : -32768);  // drives it to saturation
    VoiceEngineState sixteen, floating;
    ResetEngine(&sixteen);
    ResetEngine(&floating);
    std::vector<int16_t> expected(in.size());
    ProcessFrames(&sixteen, in.data(), expected.data(), in.size());

    std::vector<float> buffer(in.size());
    for (size_t i = 0; i < in.size(); ++i) buffer[i] = float(in[i]) / 32768.0f;
    Rng rng(11);
    for (size_t done = 0; done < in.size();) {  // in place, in blocks of 0 to 1200 frames
        const size_t count = std::min(size_t(rng.Between(0, 1200)), in.size() - done);
        ProcessFramesFloat(&floating, buffer.data() + done, buffer.data() + done, count);
        done += count;
    }
    int saturated = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        ASSERT_LE(std::fabs(double(buffer[i]) * 32768.0 - expected[i]), 1.0) << "frame " << i;
        saturated += expected[i] == 32767 || expected[i] == -32768;
    }
    EXPECT_GT(saturated, 0);
    for (int slot = 0; slot < RING_SIZE; ++slot) {
        ASSERT_TRUE(SameDouble(InputRingSlot(&floating, slot), InputRingSlot(&sixteen, slot))) << "input slot " << slot;
        ASSERT_TRUE(SameDouble(OutputRingSlot(&floating, slot), OutputRingSlot(&sixteen, slot))) << "output slot " << slot;
    }
}

// --- the pulse period ---------------------------------------------------------

// Pulses fall on the frames whose count is a multiple of the period, from
// the frame after a change on; periods below 1 are taken as 1.
TEST(Engine, PulsesFollowThePulsePeriod) {
    struct PeriodCase {
        int32_t set;
        uint64_t period;  // in effect
    };
    const PeriodCase cases[] = {{PULSE_PERIOD, 128}, {1, 1}, {0, 1}, {-5, 1}, {77, 77}, {100, 100}, {400, 400}};
    for (const PeriodCase &c : cases) {
        SCOPED_TRACE("period " + std::to_string(c.set));
        // 64 frames at the default period, then 440 at the new one (no refresh).
        VoiceEngineState state = Prepared(0.25, {}, 0, 1000);
        for (uint64_t frame = 1000; frame < 1504; ++frame) {
            if (frame == 1064) SetPulsePeriod(&state, c.set);
            const uint64_t period = frame < 1064 ? 128 : c.period;
            ASSERT_EQ(ProcessFrame(&state, 0), frame % period == 0 ? 16383 : 0) << "frame " << frame;
        }
    }
    VoiceEngineState fresh;
    ResetEngine(&fresh);
    EXPECT_EQ(fresh.pulsePeriod, PULSE_PERIOD);
}

// --- the reflection guard -------------------------------------------------------

// A refresh fed an autocorrelation no real window has, to reach the guard:
//   order 1: acc = r1 = 2 = 2 |E0|, a tie, admitted: K1 = -2, E1 = -3;
//   order 2: acc = r2 + r1 M[1][1] = 11 - 4 = 7 > 2 |E1| = 6: refused, K2 = 0,
//            and the recursion goes on with E2 = E1;
//   order 3: acc = r3 + r2 M[2][1] + r1 M[2][2] = 25 - 22 = 3: K3 = 1, E3 = 0;
//   orders 4..28: a zero error refuses every K, the coefficients carry over.
TEST(Engine, ReflectionGuardAdmitsUpToTwoAndRefusesZeroError) {
    const double r[LPC_ORDER + 1] = {1.0, 2.0, 11.0, 25.0, 0.5, -0.75, 3.0, 0.25};
    VoiceEngineState state;
    ResetEngine(&state);
    RefreshWork work;
    StartRefresh(&work, &state, 0);
    for (int k = 0; k <= LPC_ORDER; ++k) work.sum[k] = r[k] * 512.0;  // r[k] = sum[k] / 512 exactly
    work.nextStep = WINDOW_LENGTH;
    FinishRefresh(&state, &work);
    const double expected[LPC_ORDER + 1] = {1.0, -2.0, -2.0, 1.0};  // the rest 0
    for (int j = 0; j <= LPC_ORDER; ++j) EXPECT_EQ(state.coeffs[j], expected[j]) << "coeffs[" << j << "]";
    EXPECT_EQ(state.windowPower, 1.0);
    EXPECT_EQ(work.E, 0.0);
}

// --- against the plain model --------------------------------------------------

// Starts the library's engine and the model from the same state and feeds
// both the same input, comparing every output sample, the analysis results
// after every frame and, at the end, every ring slot, all bit for bit.
struct StartState {
    const char *name;
    int writeIndex;
    uint64_t framesDone;
    int sinceRefresh;
    double windowPower;
    std::vector<double> coeffs;  // [1..n]; the rest 0
};

void CompareWithModel(const StartState &start, const std::vector<int16_t> &in, oracle::Stats *stats) {
    SCOPED_TRACE(start.name);
    VoiceEngineState state;
    ResetEngine(&state);
    oracle::Engine model;
    oracle::Reset(&model);
    state.writeIndex = model.writeIndex = start.writeIndex;
    state.framesDone = model.framesDone = start.framesDone;
    state.sinceRefresh = model.sinceRefresh = start.sinceRefresh;
    state.windowPower = model.windowPower = start.windowPower;
    for (size_t j = 0; j < start.coeffs.size(); ++j) state.coeffs[j + 1] = model.coeffs[j + 1] = start.coeffs[j];

    // The first half frame by frame, the analysis checked after every
    // frame; the second half in one block.
    const size_t half = in.size() / 2;
    for (size_t i = 0; i < half; ++i) {
        const int16_t expected = oracle::Step(&model, in[i], stats);
        ASSERT_EQ(ProcessFrame(&state, in[i]), expected) << "frame " << i;
        ASSERT_TRUE(SameDouble(state.windowPower, model.windowPower)) << "windowPower after frame " << i;
        for (int j = 0; j <= LPC_ORDER; ++j)
            ASSERT_TRUE(SameDouble(state.coeffs[j], model.coeffs[j])) << "coeffs[" << j << "] after frame " << i;
    }
    std::vector<int16_t> got(in.size() - half);
    ProcessFrames(&state, in.data() + half, got.data(), got.size());
    for (size_t i = half; i < in.size(); ++i)
        ASSERT_EQ(got[i - half], oracle::Step(&model, in[i], stats)) << "frame " << i << " (block)";
    EXPECT_EQ(state.writeIndex, model.writeIndex);
    EXPECT_EQ(state.framesDone, model.framesDone);
    EXPECT_EQ(state.sinceRefresh, model.sinceRefresh);
    for (int slot = 0; slot < RING_SIZE; ++slot) {
        ASSERT_TRUE(SameDouble(InputRingSlot(&state, slot), model.inputRing[slot])) << "input slot " << slot;
        ASSERT_TRUE(SameDouble(OutputRingSlot(&state, slot), model.outputRing[slot])) << "output slot " << slot;
    }
}

TEST(EngineModel, SameBitsFromEveryKindOfStart) {
    Rng rng(77);
    std::vector<double> random28(LPC_ORDER);
    for (double &c : random28) c = rng.Uniform() * 0.2 - 0.1;
    const StartState starts[] = {
        {"fresh", 0, 0, 0, 0.0, {}},
        {"refresh in slot 0", 488, 0, 0, 0.0, {}},
        {"refresh in slot 511", 999, 0, 0, 0.0, {}},
        {"refresh in slot 512", 0, 0, 0, 0.0, {}},
        {"random filter, slot 971", 971, 0, 300, 0.3, random28},
        // y[n] = 8 y[n-1] - y[n-2]: overflows to infinity within the first
        // window, then inf - inf gives NaN, which stays in the history.
        {"unstable, blows up to NaN", 5, 0, 0, 0.5, {-8.0, 1.0}},
        // y[n] = 16 y[n-1] and y[n] = -16 y[n-1]: infinity of either sign
        // within the first window, then the refreshed filter on top of it.
        {"unstable, grows to infinity", 500, 0, 0, 1.0, {-16.0}},
        {"unstable, alternating to infinity", 10, 0, 0, 1.0, {16.0}},
        {"refresh due at once", 300, 1000, 512, 0.2, random28},
        {"counter past 2^31", 600, (uint64_t(1) << 31) - 700, 0, 0.0, {}},
        {"counter past 2^32", 600, (uint64_t(1) << 32) - 700, 0, 0.0, {}},
    };
    oracle::Stats stats;
    for (const StartState &start : starts) {
        const std::vector<int16_t> in = Noise(3000, rng.Next(), 32767);
        CompareWithModel(start, in, &stats);
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(stats.notANumber, 0u);
    EXPECT_GT(stats.clippedHigh, 0u);
    EXPECT_GT(stats.clippedLow, 0u);
    EXPECT_GT(stats.wrappedWindows, 0u);
}

// The block form gives the same bits however a stream is cut into blocks:
// blocks that end on, just before or just after a refresh frame, empty
// blocks, single frames and blocks longer than the ring.
TEST(EngineModel, AnySplitIntoBlocksGivesTheSameBits) {
    Rng rng(2026);
    const std::vector<int16_t> voice = testing_support::Voice(9000, 5);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<int16_t> in = voice;
        for (size_t i = 4000; i < 5000; ++i) in[i] = static_cast<int16_t>(rng.Between(-32768, 32767));
        oracle::Engine model;
        oracle::Reset(&model);
        oracle::Stats stats;
        std::vector<int16_t> expected(in.size());
        for (size_t i = 0; i < in.size(); ++i) expected[i] = oracle::Step(&model, in[i], &stats);

        VoiceEngineState state;
        ResetEngine(&state);
        std::vector<int16_t> got(in.size());
        size_t done = 0;
        while (done < in.size()) {
            size_t count;
            switch (rng.Between(0, 5)) {
            case 0: count = 0; break;
            case 1: count = 1; break;
            case 2: count = static_cast<size_t>(rng.Between(1, 40)); break;
            case 3:  // up to the frame before, the frame of or the frame after the next refresh
                count = static_cast<size_t>(std::max<int64_t>(0, 512 - state.sinceRefresh + rng.Between(-1, 1)));
                break;
            case 4: count = static_cast<size_t>(rng.Between(1000, 2500)); break;
            default: count = static_cast<size_t>(rng.Between(1, 600)); break;
            }
            count = std::min(count, in.size() - done);
            ProcessFrames(&state, in.data() + done, got.data() + done, count);
            done += count;
        }
        for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "frame " << i;
        for (int slot = 0; slot < RING_SIZE; ++slot) {
            ASSERT_TRUE(SameDouble(InputRingSlot(&state, slot), model.inputRing[slot])) << "input slot " << slot;
            ASSERT_TRUE(SameDouble(OutputRingSlot(&state, slot), model.outputRing[slot])) << "output slot " << slot;
        }
        for (int j = 0; j <= LPC_ORDER; ++j) ASSERT_TRUE(SameDouble(state.coeffs[j], model.coeffs[j]));
        EXPECT_TRUE(SameDouble(state.windowPower, model.windowPower));
        EXPECT_GT(stats.refreshes, 15u);
    }
}

}  // namespace
