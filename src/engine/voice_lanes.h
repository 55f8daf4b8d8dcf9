/* SPDX-License-Identifier: MIT */
// Several recordings through the voice engine at once, in one thread.
//
// One recording cannot go faster than its filter chain: each output waits
// for its 28 subtractions, each waiting for the one before.  Independent
// recordings have independent chains, so K of them stepped together, their
// values side by side in the vector lanes of the processor (or interleaved
// in one loop where it has none for doubles), keep a core busy.  Every lane
// runs exactly the operations of the per-frame step (voice_engine.h) in
// their order, on its own values: lane s's outputs are, bit for bit, the
// outputs ProcessFrames gives for that recording alone.
//
// Layout: every per-lane array is stored row by row, row r holding the K
// lanes' values side by side ([r * K + s]), so one frame of every lane is
// one vector.  The analysis runs the same way over the lanes' windows.
//
// Blocks: the lanes advance one block of LANE_BLOCK frames per step.  A
// recording joins a lane at a block's start, so its refreshes (frames 512,
// 1024, ...) all fall on the first frame of a block, for every lane at once.
// Its last block may be short; the lane then ends and takes the next
// recording at the next step.  A lane given no frames in a step is idle.
//
// K is chosen for the processor when the lanes are reset: 8 where AVX2 runs
// (4 doubles a vector), else 4 (2 doubles a vector with SSE2 or NEON; one
// at a time elsewhere, interleaved).  The code is one source for every
// width and target, built a second time with AVX2 on x86 and chosen at run
// time; neither build fuses a multiply with an add.
#ifndef QUORBEL_ENGINE_VOICE_LANES_H
#define QUORBEL_ENGINE_VOICE_LANES_H

#include <cstddef>
#include <cstdint>

#include "engine/voice_engine.h"

namespace quorbel {

constexpr int LANES_MAX = 8;                  // the most recordings stepped together
constexpr int LANE_BLOCK = ANALYSIS_INTERVAL;  // frames of every lane per step
constexpr int LANE_INPUT_ROWS = 2 * LANE_BLOCK;            // the block before, then this one
constexpr int LANE_OUTPUT_ROWS = LPC_ORDER + LANE_BLOCK;  // the 28 before, then this block

static_assert(WINDOW_LENGTH <= LANE_BLOCK + 1, "a refresh's window lies in the block and the one before");

// Which build of the steps runs: the one for the processor at hand, or the
// one every target has (the same bytes; the tests run both).
enum LaneKernel : int32_t {
    LANE_KERNEL_BEST = 0,
    LANE_KERNEL_PORTABLE = 1
};

// The lanes of one thread.  Plain data, about 135 KB; ResetLanes gives it
// its start values.  Nothing is allocated by the steps.
struct VoiceLanes {
    int32_t lanes;    // K, 1..LANES_MAX
    int32_t wide;     // 1: the steps run the AVX2 build
    // Per lane, as in VoiceEngineState:
    uint64_t framesDone[LANES_MAX];  // frames of its recording done; the pulse clock
    int32_t pulsePeriod[LANES_MAX];  // frames from one pulse to the next, >= 1
    double windowPower[LANES_MAX];   // r[0] of its last analysis window
    double peakLevel[LANES_MAX];     // the largest |y * 32767| so far, NaN aside
    int32_t ended[LANES_MAX];        // 1: its last block was short (or it never
                                     // started): idle until StartLane
    // The rows, [row * lanes + s]:
    alignas(64) double coeffs[(LPC_ORDER + 1) * LANES_MAX];  // a[0..28]; a[0] = 1.0
    alignas(64) double pulse[LANES_MAX];                     // sqrt(windowPower)
    // Inputs x: row LANE_BLOCK + i is frame i of this block, rows 0..511 the
    // block before; a refresh's window is rows 0..LANE_BLOCK, newest last.
    alignas(64) double input[LANE_INPUT_ROWS * LANES_MAX];
    // Outputs y: row LPC_ORDER + i is frame i of this block, rows 0..27 the
    // 28 frames before it.
    alignas(64) double output[LANE_OUTPUT_ROWS * LANES_MAX];
    // Excitation of this block's frames: the pulses, zero elsewhere.
    alignas(64) double excitation[LANE_BLOCK * LANES_MAX];
};

// The lanes this processor runs best: 8 where AVX2 runs, else 4.
int32_t LanesForProcessor();

// Puts *lanes to its start values with `count` lanes (clamped to
// 1..LANES_MAX), every lane ended.
void ResetLanes(VoiceLanes *lanes, int32_t count, LaneKernel kernel = LANE_KERNEL_BEST);

// Lane `lane` starts a recording from the engine's start values (rings and
// filter zero, no refresh yet, the default pulse period, peakLevel 0).
void StartLane(VoiceLanes *lanes, int32_t lane);

// The lane's pulse period, at least 1, from the next step on: as
// SetPulsePeriod before the frame that step begins with.
void SetLanePeriod(VoiceLanes *lanes, int32_t lane, int32_t frames);

// One step of every lane.  Lane s takes in[s][0..count[s]-1] and writes
// out[s][0..count[s]-1] (in[s] and out[s] may alias): LANE_BLOCK frames,
// fewer in its recording's last block (after which the lane has ended), or 0
// (idle: its pointers are not used).  An ended lane is idle whatever its
// count.  16-bit samples as ProcessFrames; float ones as ProcessFramesFloat.
void StepLanes(VoiceLanes *lanes, const int16_t *const *in, int16_t *const *out, const int32_t *count);
void StepLanesFloat(VoiceLanes *lanes, const float *const *in, float *const *out, const int32_t *count);

// The single engine's state after the frames lane `lane` has run, its
// recording started by StartLane and every block it ran whole: ProcessFrames
// from it gives the outputs the lane's next frames would have.  For a
// recording's last frames when they do not fill a block, or to go on with it
// alone.  The lane is left as it was.
void LaneEngineState(const VoiceLanes *lanes, int32_t lane, VoiceEngineState *state);

// One recording in memory for RunRecordings.
struct LaneRecording {
    const int16_t *in;   // [0..frames-1]
    int16_t *out;        // [0..frames-1]; may be `in`
    size_t frames;
    int32_t pulsePeriod;  // as SetPulsePeriod takes it
    double peakLevel;     // written: the engine's peakLevel at its end
};

// Runs recordings[0..count-1] through the lanes, each from the engine's
// start values: each lane takes the next recording when its own has ended.
// *lanes keeps its lane count and build and is left with every lane ended.
void RunRecordings(VoiceLanes *lanes, LaneRecording *recordings, size_t count);

}  // namespace quorbel

#endif  // QUORBEL_ENGINE_VOICE_LANES_H
