/* SPDX-License-Identifier: MIT */
// The sample loop of a call: the voice engine over the samples of an input
// from its byte 44, the results written after the output's header.  The
// rules of the loop (what is read, the padding to the declared length, the
// two-channel rule) are in sample_loop.cpp, in one loop with two entries:
// over a pair of stdio streams (files, pipes, streams over memory), as the
// library's call runs it, and over 16-bit values a caller reads and writes
// itself.
//
// The loop sits here, below the rooms that drive it (the live instance, the
// conversion of a file, the tool's streams, the Python module), because it
// is the library's own: Quorbel() runs it with the engine alone and must
// need nothing above it.  Those rooms bring what is theirs through the two
// entries and a FrameStep (the controls of the live instance in place of
// the bare engine), so that every front end runs this one loop, with its
// padding and two-channel rule, rather than a copy of it.
#ifndef QUORBEL_EFFECT_SAMPLE_LOOP_H
#define QUORBEL_EFFECT_SAMPLE_LOOP_H

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "engine/voice_engine.h"
#include "wave/wav_header.h"

namespace quorbel {

// The block buffers of one call (about 640 KB, of which a call's blocks of
// SAMPLE_BLOCK_FRAMES touch a quarter), allocated once per call.
struct SampleBlocks;

// Returns the buffers, or null when they cannot be allocated.
SampleBlocks *NewSampleBlocks();
void FreeSampleBlocks(SampleBlocks *blocks);

// Frames the loop reads at a time: what a call uses; the least, for a
// stream whose output must follow its input closely (each block is read
// whole before it is processed); and the most, for a step that runs several
// recordings at once (FrameStep::wholeIntervals), each of whose hand-offs
// to the others wakes threads.  All are whole refresh intervals.
constexpr size_t SAMPLE_BLOCK_FRAMES = 16384;
constexpr size_t SAMPLE_BLOCK_FRAMES_MIN = ANALYSIS_INTERVAL;
constexpr size_t SAMPLE_BLOCK_FRAMES_MAX = 4 * SAMPLE_BLOCK_FRAMES;

// Where the loop's 16-bit words come from and go, for a caller that holds
// them as values (decoded frames): `read` fills words[0..count-1] and
// returns how many it gave, fewer than `count` only at the end of the input
// or on a failure, which `failed` then tells; `write` takes
// words[0..count-1] and returns false on a failure.  The words are
// interleaved samples, in the layout of a WAVE file's data.
struct WordReader {
    void *context;
    size_t (*read)(void *context, int16_t *words, size_t count);
    bool (*failed)(void *context);
};
struct WordWriter {
    void *context;
    bool (*write)(void *context, const int16_t *words, size_t count);
};

// A front end's own step in place of the engine's, for the live controls
// (live/robot_voice.h): `run` takes samples[0..frames * channels - 1],
// whole frames of `channels` interleaved 16-bit samples (2, or 1 for any
// other count, whose every sample is a frame), and leaves at its start the
// samples to write, returning how many, having run `engine` one step per
// frame.  A step whose output lags its input has a `finish`, which leaves
// the samples still to write at the end of the input in samples[0..] and
// returns how many; with `lastFrameOnce` (two channels ending in a lone
// first sample) the last frame's second sample is left out.  Every frame
// read is then written once `finish` is done, as without a lag.
struct FrameStep {
    size_t (*run)(void *context, int16_t *samples, size_t frames, uint16_t channels);
    size_t (*finish)(void *context, int16_t *samples, uint16_t channels, bool lastFrameOnce);
    void *context;
    VoiceEngineState *engine;  // the state the step runs, fresh from a reset
    bool wholeIntervals;       // every block but the last a whole number of
                               // refresh intervals (for a step that runs
                               // them several recordings at once)
};

// What the loop returns when the caller's stop flag was found set between
// two blocks; no result of Quorbel() (whose calls have no flag).
constexpr int SAMPLE_LOOP_STOPPED = 1000;

// Runs the loop to its end with `state` fresh from ResetEngine, reading
// `blockFrames` frames at a time (a multiple of SAMPLE_BLOCK_FRAMES_MIN, at
// most SAMPLE_BLOCK_FRAMES_MAX; the words written do not depend on it), and
// with `stop` non-null, looking at *stop before each block.  Returns
// QUORBEL_OK, QUORBEL_ERR_INPUT_READ (a failed read), QUORBEL_ERR_OUTPUT_WRITE
// (at the first write that fails) or SAMPLE_LOOP_STOPPED.  With a `step`,
// the frames go through it instead, with the same rules of what is read,
// padded and written; `state` is then step->engine.
int RunSampleLoopWords(const WordReader &reader, const WordWriter &writer, const WavInfo &info,
                       VoiceEngineState *state, SampleBlocks *blocks, size_t blockFrames = SAMPLE_BLOCK_FRAMES,
                       const volatile sig_atomic_t *stop = nullptr, const FrameStep *step = nullptr);

// The same loop over stdio streams: `input` positioned at its byte 44,
// `output` already holding its header, the words 16-bit little-endian.  A
// read error leaves errno saying which, a failed write says why.
int RunSampleLoop(FILE *input, FILE *output, const WavInfo &info, VoiceEngineState *state,
                  SampleBlocks *blocks, size_t blockFrames = SAMPLE_BLOCK_FRAMES,
                  const volatile sig_atomic_t *stop = nullptr, const FrameStep *step = nullptr);

// The reader of the stdio entry: the 16-bit little-endian words of `input`
// from its position, a failure being its error indicator.
WordReader StdioWordReader(FILE *input);

}  // namespace quorbel

#endif  // QUORBEL_EFFECT_SAMPLE_LOOP_H
