/* SPDX-License-Identifier: MIT */
// The effect's one sample loop (effect/sample_loop.h) between a source of
// 16-bit frames and a sink: every decoded input and every encoded output
// runs it through here, from a file, a pipe or a batch's worker.  The two
// canonical cases run the same loop through its stdio entry: a canonical
// file to WAVE is the library's own call, a canonical stream from a pipe to
// a pipe the tool's streaming.
#ifndef QUORBEL_CONVERT_MEDIA_LOOP_H
#define QUORBEL_CONVERT_MEDIA_LOOP_H

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "media/frame_sink.h"
#include "media/frame_source.h"
#include "live/robot_voice.h"
#include "wave/wav_header.h"

namespace quorbel {

enum class LoopEnd {
    OK,
    INPUT,   // reading or decoding failed: SourceError, or errno for a canonical file
    OUTPUT,  // the sink failed: SinkError / SinkErrno
    MEMORY,  // no memory for the loop's buffers
    STOPPED, // the caller's stop flag was set
};

// What the loop reads: a canonical 16-bit WAVE file positioned at its byte
// 44, read under the effect's rules for `info` (the padding to the declared
// length, the two-channel rule), or the decoded frames of `source`.
struct LoopInput {
    FILE *canonical = nullptr;
    WavInfo info = {};
    FrameSource *source = nullptr;
    RobotVoice *voice = nullptr;  // the live instance the frames go through,
                                  // started for them; null: the engine alone
    // The voice's engine frames, when its controls leave the output the
    // engine's, go to this feed (a batch's lanes) in place of its own
    // engine; null: the voice's own.
    const EngineFeed *feed = nullptr;
};

// Runs the loop to its end, `blockFrames` at a time, decoding and encoding
// on threads of their own beside the engine (each a few blocks ahead or
// behind it, in fixed buffers: memory does not grow with the length), and
// with `stop` non-null, looking at *stop between blocks.  *report gets the
// channels, rate and frames the reports describe.
LoopEnd RunMediaLoop(const LoopInput &input, FrameSink *sink, size_t blockFrames, const volatile sig_atomic_t *stop,
                     WavInfo *report);

}  // namespace quorbel

#endif  // QUORBEL_CONVERT_MEDIA_LOOP_H
