/* SPDX-License-Identifier: MIT */
// The sample loop of a call: the voice engine over the samples of an input
// stream positioned at byte 44, the results written to an output stream
// that already holds its header.  The rules of the loop (what is read, the
// padding to the declared length, the two-channel rule) are in
// sample_loop.cpp.  Any pair of stdio streams will do: files, pipes, or
// streams over memory.
#ifndef QUORBEL_EFFECT_SAMPLE_LOOP_H
#define QUORBEL_EFFECT_SAMPLE_LOOP_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "engine/voice_engine.h"
#include "wave/wav_header.h"

namespace quorbel {

// The block buffers of one call (about 192 KB), allocated once per call.
struct SampleBlocks;

// Returns the buffers, or null when they cannot be allocated.
SampleBlocks *NewSampleBlocks();
void FreeSampleBlocks(SampleBlocks *blocks);

// Frames the loop reads at a time: the most, which a call uses, and the
// least, for a stream whose output must follow its input closely (each
// block is read whole before it is processed).  Both are whole refresh
// intervals.
constexpr size_t SAMPLE_BLOCK_FRAMES = 16384;
constexpr size_t SAMPLE_BLOCK_FRAMES_MIN = ANALYSIS_INTERVAL;

// A front end's own step in place of the engine's, for the live controls
// (live/robot_voice.h): `run` takes samples[0..frames * channels - 1],
// whole frames of `channels` interleaved 16-bit samples (2, or 1 for any
// other count, whose every sample is a frame), and leaves there the samples
// to write for them, having run `engine` one step per frame.
struct FrameStep {
    void (*run)(void *context, int16_t *samples, size_t frames, uint16_t channels);
    void *context;
    VoiceEngineState *engine;  // the state the step runs, fresh from a reset
};

// Runs the loop to its end with `state` fresh from ResetEngine, reading
// `blockFrames` frames at a time (a multiple of SAMPLE_BLOCK_FRAMES_MIN, at
// most SAMPLE_BLOCK_FRAMES; the bytes written do not depend on it).  Returns
// QUORBEL_OK, QUORBEL_ERR_INPUT_READ (a read error, errno says which) or
// QUORBEL_ERR_OUTPUT_WRITE (at the first write that fails; errno says why).
// With a `step`, the frames go through it instead, with the same rules of
// what is read, padded and written; `state` is then step->engine.
int RunSampleLoop(FILE *input, FILE *output, const WavInfo &info, VoiceEngineState *state,
                  SampleBlocks *blocks, size_t blockFrames = SAMPLE_BLOCK_FRAMES,
                  const FrameStep *step = nullptr);

}  // namespace quorbel

#endif  // QUORBEL_EFFECT_SAMPLE_LOOP_H
