/* SPDX-License-Identifier: MIT */
// Several files converted at once, as ConvertFile converts each: a thread
// per lane runs the files in turn, and the engine frames of every file whose
// controls leave the output the engine's (the library's call of a canonical
// WAVE, and the sample loop of a decoded input or an encoded output) step
// together in the engine's lanes (engine/voice_lanes.h).  The threads mostly
// wait for the lanes: the batch's engine costs about one core.
#ifndef QUORBEL_CONVERT_CONVERT_MANY_H
#define QUORBEL_CONVERT_CONVERT_MANY_H

#include <cstddef>

#include "convert/convert_file.h"

namespace quorbel {

struct ConvertJob {
    const char *input;   // native paths, as ConvertFile takes them
    const char *output;
    ConvertError error;  // written: ConvertFile's record for the pair
    // This job's own options in place of the batch's (its reports only to
    // options->reportsTo, its feed the batch's), or null.
    const ConvertOptions *options = nullptr;
    // Called, when set, on the thread that ran the job, as soon as its
    // output is in place or has failed (a batch records each output as it
    // is made, not when the whole batch ends).
    void (*ended)(ConvertJob *job, void *context) = nullptr;
    void *context = nullptr;
};

// Converts jobs[0..count-1], `lanes` at a time (LanesForProcessor() for the
// processor's best), each with `options` (its reports off: a batch's files
// would print them in turn; options.feed is the batch's own).  Each job's
// output and record are ConvertFile's for it.  With options.stop set, the
// jobs not finished end as ConvertFile ends them then (CONVERT_ERR_STOPPED).
void ConvertFiles(ConvertJob *jobs, size_t count, const ConvertOptions &options, int lanes);

// Jobs as they come: `next` gives the next one (waiting for it as long as
// it must), or null once there are no more; `done` is told of each job
// whose record has been written, on the thread that ran it.
struct ConvertQueue {
    ConvertJob *(*next)(void *context);
    void (*done)(void *context, ConvertJob *job);
    void *context;
};

// ConvertFiles on the jobs of `queue`, up to `threads` at a time (at most
// LANES_MAX), their engine frames in `lanes` lanes; returns once `next` has
// said there are no more and every job taken is done.  False, having run
// nothing, when no thread could be started.
bool ConvertQueued(const ConvertQueue &queue, const ConvertOptions &options, int lanes, int threads);

}  // namespace quorbel

#endif  // QUORBEL_CONVERT_CONVERT_MANY_H
