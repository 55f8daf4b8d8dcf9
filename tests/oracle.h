/* SPDX-License-Identifier: MIT */
// A plain reference model of the whole effect, for the tests.
//
// Written for clarity, not speed, and sharing no code with src/: one sample at
// a time, rings of 1000 doubles indexed by remainder, the autocorrelation and
// the Levinson-Durbin recursion spelt out with their r, E, K and M arrays,
// the input file read one 16-bit word at a time from byte 44 as a
// sequential reader would.  The library must produce exactly the same bytes.
#ifndef QUORBEL_TESTS_ORACLE_H
#define QUORBEL_TESTS_ORACLE_H

#include <cstdint>
#include <string>
#include <vector>

namespace oracle {

constexpr int RING = 1000;
constexpr int ORDER = 28;
constexpr int PULSE_EVERY = 128;
constexpr int REFRESH_EVERY = 512;

// The engine state, one per file.
struct Engine {
    double inputRing[RING];   // x = sample / 32768; [writeIndex] is the newest
    double outputRing[RING];  // filter outputs y; [writeIndex] is the newest
    int writeIndex;           // 0..999
    uint64_t framesDone;      // frames completed; the pulse clock
    int sinceRefresh;         // frames since the last refresh
    double coeffs[ORDER + 1]; // a[0] = 1, a[1..28]
    double windowPower;       // r[0] of the last window
    uint64_t pulsePeriod;     // frames from one pulse to the next; PULSE_EVERY unless set
};

// What the processing went through, so that a test can show that its inputs
// reach the paths it means to check.
struct Stats {
    uint64_t frames = 0;
    uint64_t refreshes = 0;
    uint64_t wrappedWindows = 0;   // refreshes whose window wraps past slot 0
    uint64_t silentWindows = 0;    // refreshes of an all-zero window
    uint64_t clippedHigh = 0;      // y * 32767 >= 32768
    uint64_t clippedLow = 0;       // y * 32767 < -32768 (includes -inf)
    uint64_t notANumber = 0;       // y is NaN
    uint64_t paddedFrames = 0;     // zeros processed for missing frames
};

void Reset(Engine *engine);

// Recomputes coeffs and windowPower from the 513 newest input samples.
void Refresh(Engine *engine, Stats *stats);

// y * 32767, truncated toward zero, clamped to -32768..32767; NaN is 0.
int16_t ToSample(double y, Stats *stats);

// One frame: store, maybe refresh, excite, filter, convert, advance.
int16_t Step(Engine *engine, int16_t sample, Stats *stats);

// The bytes of the output file for the bytes of an input file (at least 44
// bytes, channel count not 0).  `report`, when given, receives the console
// text of the call; `stats`, when given, is filled.
std::vector<uint8_t> ProcessFile(const std::vector<uint8_t> &input, std::string *report = nullptr,
                                 Stats *stats = nullptr);

}  // namespace oracle

#endif  // QUORBEL_TESTS_ORACLE_H
