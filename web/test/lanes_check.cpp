// SPDX-License-Identifier: MIT
// The lanes (engine/voice_lanes.h) built for WebAssembly against the plain
// model of the tests (tests/oracle.cpp), run by node: recordings of many
// lengths and pulse periods handed to 1, 2, 4 and 8 lanes in turn, every
// lane's outputs compared with the model's, sample for sample.  Prints one
// line and exits 0 when all agree.
#include <cstdio>
#include <vector>

#include "engine/voice_lanes.h"
#include "oracle.h"

namespace {

// A deterministic signal: noise of a level that changes every 700 frames,
// full-scale stretches among them, silence now and then.
std::vector<int16_t> Signal(uint32_t seed, size_t frames) {
    std::vector<int16_t> out(frames);
    uint32_t x = seed * 2654435761u + 1u;
    for (size_t i = 0; i < frames; ++i) {
        x = x * 1664525u + 1013904223u;
        const int kind = int((i / 700 + seed) % 4);
        const int32_t v = int32_t(x >> 16) - 32768;
        out[i] = kind == 0 ? 0 : kind == 1 ? int16_t(v / 64) : kind == 2 ? int16_t(v / 4) : int16_t(v);
    }
    return out;
}

}  // namespace

int main() {
    const size_t lengths[] = {0, 1, 511, 512, 513, 1000, 1023, 1024, 1025, 2999, 4608, 9001};
    const int32_t periods[] = {128, 1, 16, 77, 400, 1024};
    std::vector<std::vector<int16_t>> in, expected;
    std::vector<int32_t> period;
    for (size_t c = 0; c < 2 * sizeof lengths / sizeof lengths[0]; ++c) {
        in.push_back(Signal(uint32_t(c), lengths[c % (sizeof lengths / sizeof lengths[0])]));
        period.push_back(periods[c % (sizeof periods / sizeof periods[0])]);
        oracle::Engine model;
        oracle::Reset(&model);
        model.pulsePeriod = uint64_t(period.back());
        oracle::Stats stats;
        std::vector<int16_t> out;
        for (int16_t s : in.back()) out.push_back(oracle::Step(&model, s, &stats));
        expected.push_back(out);
    }
    static quorbel::VoiceLanes lanes;
    int failures = 0;
    for (int32_t k : {1, 2, 4, 8}) {
        std::vector<std::vector<int16_t>> out(in.size());
        std::vector<quorbel::LaneRecording> jobs;
        for (size_t r = 0; r < in.size(); ++r) {
            out[r].assign(in[r].size(), 0x5555);
            jobs.push_back({in[r].data(), out[r].data(), in[r].size(), period[r], 0.0});
        }
        quorbel::ResetLanes(&lanes, k);
        quorbel::RunRecordings(&lanes, jobs.data(), jobs.size());
        for (size_t r = 0; r < in.size(); ++r) {
            if (out[r] == expected[r]) continue;
            std::printf("lanes: K = %d, recording %zu (%zu frames, period %d) differs from the model\n", int(k), r,
                        in[r].size(), int(period[r]));
            ++failures;
        }
    }
    if (failures == 0)
        std::printf("lanes: %zu recordings, every lane the model's samples at K = 1, 2, 4, 8\n", in.size());
    return failures == 0 ? 0 : 1;
}
