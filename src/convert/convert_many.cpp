// SPDX-License-Identifier: MIT
// Several files at once (convert_many.h).  One thread per lane runs
// ConvertFile on the jobs in turn; the library's call of each hands its
// voice's engine frames to the lane's feed, which queues the whole blocks
// and waits for their outputs.  The lanes step whenever every lane that
// holds a file has a block queued (so no lane that holds a file ever misses
// a step), on the thread that made it so; the calling thread waits for the
// lane threads.
//
// A lane runs whole blocks from its recording's start.  Frames of a feed's
// run past its last whole block (the sample loop's last block is short, a
// two-channel file may end on a lone frame, a run of another caller's
// blocks may end anywhere) are the start of a block the
// lane has not run yet: the feed gives their outputs from the single
// engine started from the lane's state (LaneEngineState), which are the
// lane's own, and keeps their inputs; the next run completes that block,
// which the lane then runs, the outputs already given left out.
#include "convert/convert_many.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "effect/sample_loop.h"
#include "engine/voice_lanes.h"

namespace quorbel {
namespace {

struct Batch;

// One lane's thread and feed.
struct Lane {
    Batch *batch;
    int index;
    pthread_t thread;
    bool started;       // the lane runs the current job's recording
    EngineFeed feed;
    int pending;                           // frames of the lane's next block given already
    int16_t pendingIn[LANE_BLOCK];         // their inputs
    int16_t pendingOut[LANE_BLOCK];        // the block's outputs
    double peak;                           // the largest peakLevel of the single engine's runs
    VoiceEngineState alone;                // the single engine from the lane's state
    int16_t frames[SAMPLE_BLOCK_FRAMES_MAX];  // a two-channel run's chosen channel
};

struct Batch {
    ConvertQueue queue;
    ConvertOptions options;
    VoiceLanes lanes;
    pthread_mutex_t lock;
    pthread_cond_t ran[LANES_MAX];  // for lane s's thread: its blocks are done
    // Per lane, under `lock`:
    bool active[LANES_MAX];      // a job's recording holds the lane
    int queued[LANES_MAX];       // blocks waiting for a step
    const int16_t *in[LANES_MAX];  // the next queued block's input and output
    int16_t *out[LANES_MAX];
    Lane *lane[LANES_MAX];
};

// With batch->lock held: true when a step can run: every lane that holds a
// recording has a block queued, and one does.
bool StepDue(const Batch *b) {
    bool any = false, all = true;
    for (int s = 0; s < b->lanes.lanes; ++s) {
        if (!b->active[s]) continue;
        any = true;
        all = all && b->queued[s] > 0;
    }
    return any && all;
}

// With batch->lock held: runs the steps that are due, waking each lane's
// thread once its blocks are done.  Whoever makes a step due (the last lane
// to queue its blocks, a lane let go) runs it, so no thread of its own
// waits for that.
void StepWhileDue(Batch *b) {
    while (StepDue(b)) {
        int32_t frames[LANES_MAX] = {};
        for (int s = 0; s < b->lanes.lanes; ++s) frames[s] = b->active[s] ? LANE_BLOCK : 0;
        StepLanes(&b->lanes, b->in, b->out, frames);
        for (int s = 0; s < b->lanes.lanes; ++s) {
            if (!b->active[s]) continue;
            b->in[s] += LANE_BLOCK;
            b->out[s] += LANE_BLOCK;
            if (--b->queued[s] == 0) pthread_cond_signal(&b->ran[s]);
        }
    }
}

// Hands `blocks` whole blocks at in, out to the lane's steps and waits for
// their outputs.
void RunBlocks(Lane *l, const int16_t *in, int16_t *out, int blocks) {
    Batch *b = l->batch;
    pthread_mutex_lock(&b->lock);
    b->in[l->index] = in;
    b->out[l->index] = out;
    b->queued[l->index] = blocks;
    StepWhileDue(b);
    while (b->queued[l->index] > 0) pthread_cond_wait(&b->ran[l->index], &b->lock);
    pthread_mutex_unlock(&b->lock);
}

// The outputs of the lane's next block's first `count` frames
// (l->pendingIn), into l->pendingOut, from the single engine.
void RunAlone(Lane *l, int count) {
    Batch *b = l->batch;
    pthread_mutex_lock(&b->lock);
    LaneEngineState(&b->lanes, l->index, &l->alone);
    pthread_mutex_unlock(&b->lock);
    ProcessFrames(&l->alone, l->pendingIn, l->pendingOut, size_t(count));
    if (l->alone.peakLevel > l->peak) l->peak = l->alone.peakLevel;
}

void FeedRun(void *context, VoiceEngineState *engine, const int16_t *in, int16_t *out, size_t count) {
    Lane *l = static_cast<Lane *>(context);
    Batch *b = l->batch;
    const int s = l->index;
    if (!l->started) {
        // The recording's controls are set before its first run and kept.
        pthread_mutex_lock(&b->lock);
        StartLane(&b->lanes, s);
        SetLanePeriod(&b->lanes, s, engine->pulsePeriod);
        b->active[s] = true;
        pthread_mutex_unlock(&b->lock);
        l->started = true;
        l->pending = 0;
        l->peak = 0.0;
    }
    size_t i = 0;
    if (l->pending > 0) {
        // The block begun by the last run.
        const int p = l->pending;
        const size_t m = count < size_t(LANE_BLOCK - p) ? count : size_t(LANE_BLOCK - p);
        std::memcpy(l->pendingIn + p, in, m * sizeof(int16_t));
        if (p + int(m) == LANE_BLOCK) {
            RunBlocks(l, l->pendingIn, l->pendingOut, 1);
            l->pending = 0;
        } else {
            RunAlone(l, p + int(m));
            l->pending = p + int(m);
        }
        std::memcpy(out, l->pendingOut + p, m * sizeof(int16_t));
        i = m;
    }
    if (i < count) {
        const size_t whole = (count - i) / LANE_BLOCK;
        if (whole > 0) RunBlocks(l, in + i, out + i, int(whole));
        i += whole * LANE_BLOCK;
        const size_t left = count - i;
        if (left > 0) {
            std::memcpy(l->pendingIn, in + i, left * sizeof(int16_t));
            RunAlone(l, int(left));
            std::memcpy(out + i, l->pendingOut, left * sizeof(int16_t));
            l->pending = int(left);
        }
    }
    pthread_mutex_lock(&b->lock);
    const double lanePeak = b->lanes.peakLevel[s];
    pthread_mutex_unlock(&b->lock);
    engine->framesDone += count;
    engine->peakLevel = lanePeak > l->peak ? lanePeak : l->peak;
}

// The recording of the lane's job has ended: the lane is free.
void ReleaseLane(Lane *l) {
    Batch *b = l->batch;
    pthread_mutex_lock(&b->lock);
    b->active[l->index] = false;
    b->queued[l->index] = 0;
    StepWhileDue(b);  // the others may have waited for this one
    pthread_mutex_unlock(&b->lock);
    l->started = false;
    l->pending = 0;
}

// The options a job runs with: its own or the batch's, its reports only
// where it collects them, and without a feed.
ConvertOptions OptionsFor(const ConvertJob &job, const ConvertOptions &batch) {
    ConvertOptions options = job.options != nullptr ? *job.options : batch;
    options.reports = options.reports && options.reportsTo != nullptr;
    options.feed = nullptr;
    return options;
}

// Runs the job, then tells its `ended`.
void RunJob(ConvertJob *job, const ConvertOptions &options) {
    ConvertFile(job->input, job->output, options, &job->error);
    if (job->ended != nullptr) job->ended(job, job->context);
}

void *RunLaneThread(void *context) {
    Lane *l = static_cast<Lane *>(context);
    Batch *b = l->batch;
    for (;;) {
        // The queue's own lock keeps its order; the lanes' is not held.
        ConvertJob *job = b->queue.next(b->queue.context);
        if (job == nullptr) break;
        ConvertOptions options = OptionsFor(*job, b->options);
        options.feed = &l->feed;
        RunJob(job, options);
        ReleaseLane(l);
        if (b->queue.done != nullptr) b->queue.done(b->queue.context, job);
    }
    return nullptr;
}

// A fixed array of jobs as a queue.
struct Jobs {
    ConvertJob *jobs;
    size_t count;
    size_t next;
    pthread_mutex_t lock;
};

ConvertJob *NextOf(void *context) {
    Jobs *j = static_cast<Jobs *>(context);
    pthread_mutex_lock(&j->lock);
    ConvertJob *job = j->next < j->count ? &j->jobs[j->next++] : nullptr;
    pthread_mutex_unlock(&j->lock);
    return job;
}

}  // namespace

void ConvertFiles(ConvertJob *jobs, size_t count, const ConvertOptions &options, int lanes) {
    Jobs queued = {jobs, count, 0, PTHREAD_MUTEX_INITIALIZER};
    const int threads = count < size_t(LANES_MAX) ? int(count) : LANES_MAX;
    if (count < 2 || !ConvertQueued(ConvertQueue{NextOf, nullptr, &queued}, options, lanes, threads)) {
        // Nothing to run beside, or no room for the lanes: one after another.
        for (size_t j = 0; j < count; ++j) RunJob(&jobs[j], OptionsFor(jobs[j], options));
    }
    pthread_mutex_destroy(&queued.lock);
}

bool ConvertQueued(const ConvertQueue &queue, const ConvertOptions &options, int lanes, int threads) {
    Batch *b = new (std::nothrow) Batch;
    Lane *lane = static_cast<Lane *>(std::calloc(LANES_MAX, sizeof(Lane)));
    if (b == nullptr || lane == nullptr || threads < 1) {
        delete b;
        std::free(lane);
        return false;
    }
    b->queue = queue;
    b->options = options;
    ResetLanes(&b->lanes, lanes);
    pthread_mutex_init(&b->lock, nullptr);
    for (int s = 0; s < LANES_MAX; ++s) pthread_cond_init(&b->ran[s], nullptr);
    const int k = b->lanes.lanes < threads ? b->lanes.lanes : threads;
    for (int s = 0; s < LANES_MAX; ++s) {
        b->active[s] = false;
        b->queued[s] = 0;
        b->in[s] = nullptr;
        b->out[s] = nullptr;
        Lane *l = &lane[s];
        l->batch = b;
        l->index = s;
        l->feed = EngineFeed{FeedRun, l, l->frames, SAMPLE_BLOCK_FRAMES_MAX};
        b->lane[s] = l;
    }
    int started = 0;
    while (started < k && pthread_create(&lane[started].thread, nullptr, RunLaneThread, &lane[started]) == 0) ++started;
    for (int s = 0; s < started; ++s) pthread_join(lane[s].thread, nullptr);
    for (int s = 0; s < LANES_MAX; ++s) pthread_cond_destroy(&b->ran[s]);
    pthread_mutex_destroy(&b->lock);
    std::free(lane);
    delete b;
    return started > 0;
}

}  // namespace quorbel
