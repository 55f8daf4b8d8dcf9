// SPDX-License-Identifier: MIT
// Several recordings stepped together: every lane against the plain model
// and the single engine on that recording alone, bit for bit, for every lane
// count and both builds of the arithmetic, with recordings of many lengths
// and pulse periods that start and end on different steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/voice_engine.h"
#include "engine/voice_lanes.h"
#include "oracle.h"
#include "test_support.h"

namespace {

using namespace quorbel;
using testing_support::Rng;

bool SameDouble(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Recording {
    std::string name;
    std::vector<int16_t> in;
    int32_t period;          // from the start
    int changeBlock;         // the step of the recording from which `periodAfter` holds; -1: none
    int32_t periodAfter;
    std::vector<int16_t> expected;  // the model's outputs
    double peakLevel;               // the single engine's
};

std::vector<int16_t> Signal(Rng *rng, size_t count, int kind) {
    std::vector<int16_t> out;
    switch (kind) {
    case 0: out = testing_support::Voice(count, rng->Next()); break;
    case 1:  // full-scale noise: the filters ring past 16 bits both ways
        for (size_t i = 0; i < count; ++i) out.push_back(static_cast<int16_t>(rng->Between(-32768, 32767)));
        break;
    case 2: out.assign(count, 0); break;  // silence: every window all zero
    default:  // a loud square wave
        for (size_t i = 0; i < count; ++i) out.push_back((i / 37) % 2 ? 32767 : -32768);
        break;
    }
    return out;
}

// Lengths on the edges of the lanes' blocks and of the engine's cadence
// (refreshes at 512, 1024, ..., the ring of 1000), periods of the live
// controls' range and beyond it.
std::vector<Recording> Recordings() {
    const size_t lengths[] = {0, 1, 2, 127, 511, 512, 513, 999, 1000, 1023, 1024, 1025, 1536, 2047, 3001, 4608, 7777, 12289};
    const int32_t periods[] = {PULSE_PERIOD, 1, 16, 77, 100, 400, 1024, 5000};
    Rng rng(0x1A7E5);
    std::vector<Recording> out;
    for (size_t c = 0; c < 2 * (sizeof lengths / sizeof lengths[0]); ++c) {
        Recording r;
        const size_t frames = lengths[c % (sizeof lengths / sizeof lengths[0])];
        const int kind = int(c % 4);
        r.in = Signal(&rng, frames, kind);
        r.period = periods[c % (sizeof periods / sizeof periods[0])];
        r.changeBlock = frames > 1024 && c % 3 == 0 ? 2 : -1;
        r.periodAfter = periods[(c + 3) % (sizeof periods / sizeof periods[0])];
        r.name = "recording " + std::to_string(c) + ": " + std::to_string(frames) + " frames, kind " +
                 std::to_string(kind) + ", period " + std::to_string(r.period) +
                 (r.changeBlock >= 0 ? " then " + std::to_string(r.periodAfter) : "");
        out.push_back(r);
    }

    // The model's outputs, and the single engine's, which must agree.
    auto state = std::make_unique<VoiceEngineState>();
    for (Recording &r : out) {
        oracle::Engine model;
        oracle::Reset(&model);
        oracle::Stats stats;
        ResetEngine(state.get());
        SetPulsePeriod(state.get(), r.period);
        model.pulsePeriod = uint64_t(std::max(r.period, 1));
        std::vector<int16_t> single(r.in.size());
        for (size_t i = 0; i < r.in.size(); ++i) {
            if (r.changeBlock >= 0 && i == size_t(r.changeBlock) * LANE_BLOCK) {
                SetPulsePeriod(state.get(), r.periodAfter);
                model.pulsePeriod = uint64_t(std::max(r.periodAfter, 1));
            }
            r.expected.push_back(oracle::Step(&model, r.in[i], &stats));
            single[i] = ProcessFrame(state.get(), r.in[i]);
        }
        EXPECT_EQ(single, r.expected) << r.name;
        r.peakLevel = state->peakLevel;
    }
    return out;
}

const std::vector<Recording> &AllRecordings() {
    static const std::vector<Recording> recordings = Recordings();
    return recordings;
}

struct Build {
    const char *name;
    LaneKernel kernel;
};
constexpr Build BUILDS[] = {{"best", LANE_KERNEL_BEST}, {"portable", LANE_KERNEL_PORTABLE}};
constexpr int32_t LANE_COUNTS[] = {1, 2, 4, 8};

// Drives the lanes step by step: each lane takes the recordings dealt to it
// in turn, after a few idle steps that differ from lane to lane, so that
// recordings start and end on different steps and lanes run beside lanes at
// every stage of theirs.
void RunScheduled(VoiceLanes *lanes, const std::vector<Recording> &recordings, std::vector<std::vector<int16_t>> *got,
                  std::vector<double> *peaks) {
    const int k = lanes->lanes;
    std::vector<std::vector<size_t>> dealt(static_cast<size_t>(k));
    for (size_t r = 0; r < recordings.size(); ++r) dealt[r % size_t(k)].push_back(r);
    got->assign(recordings.size(), {});
    peaks->assign(recordings.size(), -1.0);
    struct LaneAt {
        size_t next = 0;     // into dealt[s]
        int idle = 0;        // steps to wait before the next recording
        bool running = false;
        size_t recording = 0;
        size_t done = 0;
        int block = 0;
    };
    std::vector<LaneAt> at(static_cast<size_t>(k));
    for (int s = 0; s < k; ++s) at[size_t(s)].idle = s % 3;
    for (int step = 0;; ++step) {
        const int16_t *in[LANES_MAX] = {};
        int16_t *out[LANES_MAX] = {};
        int32_t count[LANES_MAX] = {};
        bool any = false;
        for (int s = 0; s < k; ++s) {
            LaneAt &a = at[size_t(s)];
            if (!a.running && a.next < dealt[size_t(s)].size()) {
                any = true;
                if (a.idle > 0) {
                    --a.idle;
                    continue;
                }
                a.recording = dealt[size_t(s)][a.next++];
                a.running = true;
                a.done = 0;
                a.block = 0;
                (*got)[a.recording].assign(recordings[a.recording].in.size(), 0x5555);
                StartLane(lanes, s);
                SetLanePeriod(lanes, s, recordings[a.recording].period);
            }
            if (!a.running) continue;
            any = true;
            const Recording &r = recordings[a.recording];
            if (a.block == r.changeBlock) SetLanePeriod(lanes, s, r.periodAfter);
            count[s] = int32_t(std::min<size_t>(LANE_BLOCK, r.in.size() - a.done));
            in[s] = r.in.data() + a.done;
            out[s] = (*got)[a.recording].data() + a.done;
        }
        if (!any) return;
        StepLanes(lanes, in, out, count);
        for (int s = 0; s < k; ++s) {
            LaneAt &a = at[size_t(s)];
            if (!a.running) continue;
            a.done += size_t(count[s]);
            a.block += 1;
            if (count[s] < LANE_BLOCK || a.done == recordings[a.recording].in.size()) {
                (*peaks)[a.recording] = lanes->peakLevel[s];
                a.running = false;
                // A lane whose last block was whole is idle (no frames)
                // until it starts the next recording.
                a.idle = (step + s) % 2;
            }
        }
    }
}

TEST(Lanes, EveryLaneIsTheSingleEngineBitForBit) {
    const std::vector<Recording> &recordings = AllRecordings();
    auto lanes = std::make_unique<VoiceLanes>();
    for (const Build &build : BUILDS) {
        for (int32_t k : LANE_COUNTS) {
            SCOPED_TRACE(std::string(build.name) + " build, " + std::to_string(k) + " lanes");
            ResetLanes(lanes.get(), k, build.kernel);
            ASSERT_EQ(lanes->lanes, k);
            std::vector<std::vector<int16_t>> got;
            std::vector<double> peaks;
            RunScheduled(lanes.get(), recordings, &got, &peaks);
            for (size_t r = 0; r < recordings.size(); ++r) {
                SCOPED_TRACE(recordings[r].name);
                const std::vector<int16_t> &expected = recordings[r].expected;
                ASSERT_EQ(got[r].size(), expected.size());
                const auto differ = std::mismatch(expected.begin(), expected.end(), got[r].begin());
                ASSERT_TRUE(differ.first == expected.end()) << "first difference at frame " << (differ.first - expected.begin());
                EXPECT_TRUE(SameDouble(peaks[r], recordings[r].peakLevel)) << peaks[r] << " against " << recordings[r].peakLevel;
            }
        }
    }
}

// The recordings handed out in turn by RunRecordings, in place (in = out),
// and float samples through StepLanesFloat, against ProcessFramesFloat.
TEST(Lanes, RecordingsInTurnAndFloatSamples) {
    const std::vector<Recording> &recordings = AllRecordings();
    auto lanes = std::make_unique<VoiceLanes>();
    auto state = std::make_unique<VoiceEngineState>();
    for (int32_t k : LANE_COUNTS) {
        SCOPED_TRACE(std::to_string(k) + " lanes");
        ResetLanes(lanes.get(), k);
        std::vector<std::vector<int16_t>> buffers;
        std::vector<LaneRecording> jobs;
        for (const Recording &r : recordings) buffers.push_back(r.in);
        for (size_t r = 0; r < recordings.size(); ++r) {
            // RunRecordings keeps one period per recording.
            if (recordings[r].changeBlock >= 0) continue;
            jobs.push_back({buffers[r].data(), buffers[r].data(), buffers[r].size(), recordings[r].period, -1.0});
        }
        RunRecordings(lanes.get(), jobs.data(), jobs.size());
        size_t j = 0;
        for (size_t r = 0; r < recordings.size(); ++r) {
            if (recordings[r].changeBlock >= 0) continue;
            EXPECT_EQ(buffers[r], recordings[r].expected) << recordings[r].name;
            EXPECT_TRUE(SameDouble(jobs[j].peakLevel, recordings[r].peakLevel)) << recordings[r].name;
            ++j;
        }
    }

    // Float samples, some beyond full scale, some not finite.
    Rng rng(91);
    ResetLanes(lanes.get(), LanesForProcessor());
    const int k = lanes->lanes;
    std::vector<std::vector<float>> in(static_cast<size_t>(k)), got(static_cast<size_t>(k)), expected(static_cast<size_t>(k));
    for (int s = 0; s < k; ++s) {
        const size_t frames = size_t(700 + 611 * s);
        for (size_t i = 0; i < frames; ++i) {
            float v = float(rng.Uniform() * 2.0 - 1.0) * (s % 2 ? 3.0f : 0.5f);
            if (s == 1 && i == 900) v = std::numeric_limits<float>::infinity();
            in[size_t(s)].push_back(v);
        }
        got[size_t(s)].assign(frames, 0.0f);
        expected[size_t(s)].assign(frames, 0.0f);
        ResetEngine(state.get());
        SetPulsePeriod(state.get(), 64 + s);
        ProcessFramesFloat(state.get(), in[size_t(s)].data(), expected[size_t(s)].data(), frames);
        StartLane(lanes.get(), s);
        SetLanePeriod(lanes.get(), s, 64 + s);
    }
    for (size_t done = 0;; done += LANE_BLOCK) {
        const float *ip[LANES_MAX] = {};
        float *op[LANES_MAX] = {};
        int32_t count[LANES_MAX] = {};
        bool any = false;
        for (int s = 0; s < k; ++s) {
            if (done >= in[size_t(s)].size()) continue;
            count[s] = int32_t(std::min<size_t>(LANE_BLOCK, in[size_t(s)].size() - done));
            ip[s] = in[size_t(s)].data() + done;
            op[s] = got[size_t(s)].data() + done;
            any = true;
        }
        if (!any) break;
        StepLanesFloat(lanes.get(), ip, op, count);
    }
    for (int s = 0; s < k; ++s)
        EXPECT_EQ(0, std::memcmp(got[size_t(s)].data(), expected[size_t(s)].data(), got[size_t(s)].size() * sizeof(float)))
            << "lane " << s;
}

}  // namespace

namespace {

// A recording leaves its lane after any number of whole blocks and goes on
// in the single engine from LaneEngineState: the outputs of the two parts
// are the model's of the whole, the ring's wrap (1000 slots) falling
// anywhere.
TEST(Lanes, ARecordingGoesOnAloneFromItsLanesState) {
    const std::vector<Recording> &recordings = AllRecordings();
    auto lanes = std::make_unique<VoiceLanes>();
    auto state = std::make_unique<VoiceEngineState>();
    int checked = 0;
    for (int32_t k : {1, 4, 8}) {
        for (int blocks : {0, 1, 2, 3, 5, 9}) {
            SCOPED_TRACE(std::to_string(k) + " lanes, " + std::to_string(blocks) + " blocks in the lanes");
            ResetLanes(lanes.get(), k);
            // Lane s runs one of the long recordings (or a shorter one that
            // ends in the lanes' blocks, idle then) for `blocks` whole blocks.
            std::vector<size_t> chosen;
            for (size_t r = 0; r < recordings.size(); ++r)
                if (recordings[r].in.size() > 3000 || r % 7 == size_t(blocks) % 7) chosen.push_back(r);
            std::vector<size_t> done(static_cast<size_t>(k), 0);
            std::vector<std::vector<int16_t>> got(static_cast<size_t>(k));
            for (int s = 0; s < k; ++s) {
                const Recording &r = recordings[chosen[size_t(s) % chosen.size()]];
                got[size_t(s)].assign(r.in.size(), 0x5555);
                StartLane(lanes.get(), s);
                SetLanePeriod(lanes.get(), s, r.period);
            }
            for (int b = 0; b < blocks; ++b) {
                const int16_t *in[LANES_MAX] = {};
                int16_t *out[LANES_MAX] = {};
                int32_t count[LANES_MAX] = {};
                for (int s = 0; s < k; ++s) {
                    const Recording &r = recordings[chosen[size_t(s) % chosen.size()]];
                    if (r.changeBlock == b) SetLanePeriod(lanes.get(), s, r.periodAfter);
                    if (r.in.size() - done[size_t(s)] < size_t(LANE_BLOCK)) continue;  // left whole for the end
                    count[s] = LANE_BLOCK;
                    in[s] = r.in.data() + done[size_t(s)];
                    out[s] = got[size_t(s)].data() + done[size_t(s)];
                }
                StepLanes(lanes.get(), in, out, count);
                for (int s = 0; s < k; ++s) done[size_t(s)] += size_t(count[s]);
            }
            for (int s = 0; s < k; ++s) {
                const Recording &r = recordings[chosen[size_t(s) % chosen.size()]];
                SCOPED_TRACE(r.name);
                if (lanes->ended[s] != 0) continue;  // idle in a step: its state is gone
                ++checked;
                LaneEngineState(lanes.get(), s, state.get());
                if (r.changeBlock >= 0 && done[size_t(s)] <= size_t(r.changeBlock) * LANE_BLOCK) {
                    // The period changes later: run up to there, then change it.
                    const size_t until = std::min(r.in.size(), size_t(r.changeBlock) * LANE_BLOCK);
                    ProcessFrames(state.get(), r.in.data() + done[size_t(s)], got[size_t(s)].data() + done[size_t(s)],
                                  until - done[size_t(s)]);
                    done[size_t(s)] = until;
                    SetPulsePeriod(state.get(), r.periodAfter);
                }
                ProcessFrames(state.get(), r.in.data() + done[size_t(s)], got[size_t(s)].data() + done[size_t(s)],
                              r.in.size() - done[size_t(s)]);
                const auto differ = std::mismatch(r.expected.begin(), r.expected.end(), got[size_t(s)].begin());
                ASSERT_TRUE(differ.first == r.expected.end())
                    << "first difference at frame " << (differ.first - r.expected.begin());
                EXPECT_TRUE(SameDouble(state->peakLevel, r.peakLevel));
            }
        }
    }
    EXPECT_GT(checked, 40);
}

}  // namespace
