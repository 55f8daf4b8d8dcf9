// SPDX-License-Identifier: MIT
// The sample loop over 16-bit values: its reads take the source's decoded
// frames from a ring the decoder's thread fills, its writes hand whole
// frames to a ring the encoder's thread empties into the sink.
#include "convert/media_loop.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "effect/sample_loop.h"
#include "engine/voice_engine.h"
#include "quorbel.h"

namespace quorbel {
namespace {

constexpr size_t RING_BLOCKS = 8;   // blocks in flight between two threads
constexpr size_t BURST_BLOCKS = 6;  // blocks a file's waiting side waits for

// Blocks of interleaved 16-bit frames handed from one thread to another, in
// order, with a fixed set of buffers.  The producer fills the slot it has
// taken, then commits it; the consumer reads the oldest slot, then releases
// it.  Either side may stop the ring, which wakes the other.
//
// A side that has to wait (the producer for a free slot, the consumer for
// a committed one) is woken once `burst` slots are ready for it, not at
// each one: the faster side of a file then runs `burst` blocks at a time
// and sleeps once for them, instead of waking for every block the slower
// side hands over (each wake-up on another processor, its caches cold, is
// paid in CPU time, more so on a busy machine).  A stream's burst is one
// block, so that its output follows its input.  A side is woken only when
// what it waits for holds.
struct Ring {
    std::vector<int16_t> samples[RING_BLOCKS];
    size_t frames[RING_BLOCKS] = {};
    size_t head = 0;   // the oldest committed slot
    size_t count = 0;  // committed slots, the one being read included
    size_t burst = 1;  // slots a waiting side waits for (1...RING_BLOCKS)
    bool ended = false;    // the producer has no more
    bool stopped = false;  // the consumer takes no more
    bool producerWaits = false;
    bool consumerWaits = false;
    std::mutex lock;
    std::condition_variable freed;   // the producer's wake-up
    std::condition_variable filled;  // the consumer's
};

void SetUpRing(Ring *r, size_t blockSamples, size_t burst) {
    for (std::vector<int16_t> &b : r->samples) b.resize(blockSamples);
    r->burst = burst;
}

// The slot to fill, or -1 once the ring is stopped.
long TakeFree(Ring *r) {
    std::unique_lock<std::mutex> hold(r->lock);
    if (r->count == RING_BLOCKS && !r->stopped) {
        r->producerWaits = true;
        r->freed.wait(hold, [r] { return r->count + r->burst <= RING_BLOCKS || r->stopped; });
        r->producerWaits = false;
    }
    if (r->stopped) return -1;
    return long((r->head + r->count) % RING_BLOCKS);
}

void Commit(Ring *r, size_t slot, size_t frames) {
    std::lock_guard<std::mutex> hold(r->lock);
    r->frames[slot] = frames;
    ++r->count;
    if (r->consumerWaits && r->count >= r->burst) r->filled.notify_one();
}

void End(Ring *r) {
    std::lock_guard<std::mutex> hold(r->lock);
    r->ended = true;
    r->filled.notify_one();
}

void Stop(Ring *r) {
    std::lock_guard<std::mutex> hold(r->lock);
    r->stopped = true;
    r->freed.notify_one();
    r->filled.notify_one();
}

// The oldest committed slot, or -1 at the end.
long TakeFull(Ring *r) {
    std::unique_lock<std::mutex> hold(r->lock);
    if (r->count == 0 && !r->ended && !r->stopped) {
        r->consumerWaits = true;
        r->filled.wait(hold, [r] { return r->count >= r->burst || r->ended || r->stopped; });
        r->consumerWaits = false;
    }
    if (r->count == 0 || r->stopped) return -1;
    return long(r->head);
}

void Release(Ring *r) {
    std::lock_guard<std::mutex> hold(r->lock);
    r->head = (r->head + 1) % RING_BLOCKS;
    --r->count;
    if (r->producerWaits && r->count + r->burst <= RING_BLOCKS) r->freed.notify_one();
}

// ------------------------------------------------------------- reading ---

// The decoder's thread fills the ring; the loop's reads empty it.
struct SourceReader {
    FrameSource *source;
    uint32_t channels;
    size_t blockFrames;
    bool fill;            // fill each block (a file); else hand on what decodes (a stream)
    Ring ring;
    long slot = -1;       // the slot being read, or -1
    size_t slotSample = 0;  // samples of it already handed to the loop
    std::atomic<bool> failed{false};
};

void DecodeBlocks(SourceReader *r) {
    for (;;) {
        const long slot = TakeFree(&r->ring);
        if (slot < 0) break;
        // A block of a file is filled, so that the threads meet once per
        // block, not once per codec frame.
        int16_t *block = r->ring.samples[slot].data();
        size_t frames = 0;
        long got = 0;
        do {
            got = ReadSourceFrames(r->source, block + frames * r->channels, r->blockFrames - frames);
            if (got > 0) frames += size_t(got);
        } while (got > 0 && r->fill && frames < r->blockFrames);
        if (got < 0) r->failed.store(true);
        if (frames > 0) Commit(&r->ring, size_t(slot), frames);
        if (got <= 0) break;
    }
    End(&r->ring);
}

// The loop's read: `count` samples, across as many slots as it takes,
// fewer only at the end of the decoded frames.
size_t ReadWords(void *context, int16_t *words, size_t count) {
    SourceReader *r = static_cast<SourceReader *>(context);
    size_t given = 0;
    while (given < count) {
        if (r->slot < 0) {
            r->slot = TakeFull(&r->ring);
            r->slotSample = 0;
            if (r->slot < 0) break;
        }
        const size_t inSlot = r->ring.frames[r->slot] * r->channels;
        const size_t left = inSlot - r->slotSample;
        const size_t n = left < count - given ? left : count - given;
        std::memcpy(words + given, r->ring.samples[r->slot].data() + r->slotSample, n * sizeof(int16_t));
        given += n;
        r->slotSample += n;
        if (r->slotSample == inSlot) {
            Release(&r->ring);
            r->slot = -1;
        }
    }
    return given;
}

bool ReadFailed(void *context) { return static_cast<SourceReader *>(context)->failed.load(); }

// ------------------------------------------------------------- writing ---

// The loop's writes fill the ring; the encoder's thread empties it into
// the sink.
struct SinkWriter {
    FrameSink *sink;
    uint32_t channels;
    size_t blockFrames;
    Ring ring;
    std::vector<int16_t> carry;  // samples of a frame not yet whole
    std::atomic<bool> failed{false};
};

void EncodeBlocks(SinkWriter *w) {
    for (;;) {
        const long slot = TakeFull(&w->ring);
        if (slot < 0) break;
        const bool ok = WriteSinkFrames(w->sink, w->ring.samples[slot].data(), w->ring.frames[slot]);
        Release(&w->ring);
        if (!ok) {
            w->failed.store(true);
            Stop(&w->ring);
            break;
        }
    }
}

// Hands `frames` whole frames to the encoder.
bool Deliver(SinkWriter *w, const int16_t *samples, size_t frames) {
    while (frames > 0) {
        const long slot = TakeFree(&w->ring);
        if (slot < 0) return false;
        const size_t count = frames < w->blockFrames ? frames : w->blockFrames;
        std::memcpy(w->ring.samples[slot].data(), samples, count * w->channels * sizeof(int16_t));
        Commit(&w->ring, size_t(slot), count);
        samples += count * w->channels;
        frames -= count;
    }
    return true;
}

// The loop's write: whole frames go on, the rest waits for the next write.
bool WriteWords(void *context, const int16_t *words, size_t count) {
    SinkWriter *w = static_cast<SinkWriter *>(context);
    const size_t channels = w->channels;
    if (w->failed.load()) return false;
    if (!w->carry.empty()) {
        const size_t take = channels - w->carry.size() < count ? channels - w->carry.size() : count;
        w->carry.insert(w->carry.end(), words, words + take);
        words += take;
        count -= take;
        if (w->carry.size() == channels) {
            const bool ok = Deliver(w, w->carry.data(), 1);
            w->carry.clear();
            if (!ok) return false;
        }
    }
    const size_t whole = count / channels;
    if (whole > 0 && !Deliver(w, words, whole)) return false;
    w->carry.insert(w->carry.end(), words + whole * channels, words + count);
    return true;
}

}  // namespace

LoopEnd RunMediaLoop(const LoopInput &input, FrameSink *sink, size_t blockFrames, const volatile sig_atomic_t *stop,
                     WavInfo *report) {
    WavInfo info = input.info;
    // Blocks of at most 64 Ki samples, whatever the channel count.
    const size_t ringFrames = info.channels == 0 ? 1
                              : 65536 / info.channels > SAMPLE_BLOCK_FRAMES
                                  ? SAMPLE_BLOCK_FRAMES
                                  : 65536 / info.channels > 0 ? 65536 / info.channels : 1;
    // A file runs in whole blocks and bursts; a stream hands on each block.
    const bool file = blockFrames > SAMPLE_BLOCK_FRAMES_MIN;
    const size_t burst = file ? BURST_BLOCKS : 1;
    SourceReader reader{input.source, info.channels, ringFrames, file, {}};
    std::thread decoding;
    if (input.source != nullptr) {
        SetUpRing(&reader.ring, ringFrames * info.channels, burst);
        info.frameCount = 0;  // nothing to pad: the frames are what decodes
        decoding = std::thread(DecodeBlocks, &reader);
    }
    SinkWriter writer{sink, info.channels, ringFrames, {}, {}};
    SetUpRing(&writer.ring, ringFrames * info.channels, burst);
    SampleBlocks *blocks = NewSampleBlocks();
    LoopEnd end = LoopEnd::MEMORY;
    if (blocks != nullptr) {
        std::thread encoding(EncodeBlocks, &writer);
        VoiceEngineState own;
        ResetEngine(&own);
        FrameStep step = {};
        if (input.voice != nullptr) {
            step = RobotVoiceStep(input.voice);
            step.wholeIntervals = input.feed != nullptr;  // the feed's lanes run whole blocks
            input.voice->feed = input.feed;
        }
        // A canonical file is read as the library's call reads it.
        const WordReader words =
            input.source != nullptr ? WordReader{&reader, ReadWords, ReadFailed} : StdioWordReader(input.canonical);
        const int result = RunSampleLoopWords(words, WordWriter{&writer, WriteWords}, info,
                                              input.voice != nullptr ? step.engine : &own, blocks, blockFrames, stop,
                                              input.voice != nullptr ? &step : nullptr);
        if (input.voice != nullptr) input.voice->feed = nullptr;
        End(&writer.ring);
        encoding.join();
        if (decoding.joinable()) {
            // A decoder still waiting for its input is told to give up.
            Stop(&reader.ring);
            StopFrameSource(input.source);
            decoding.join();
        }
        if (result == SAMPLE_LOOP_STOPPED) {
            end = LoopEnd::STOPPED;
        } else if (result == QUORBEL_ERR_INPUT_READ && !writer.failed.load()) {
            end = LoopEnd::INPUT;
        } else if (result != QUORBEL_OK || writer.failed.load()) {
            end = LoopEnd::OUTPUT;
        } else {
            end = LoopEnd::OK;
            report->channels = info.channels;
            report->sampleRate = info.sampleRate;
            if (input.source != nullptr) {
                const uint64_t frames = SourceFrames(input.source);
                report->frameCount = uint32_t(frames);
                report->dataSize = uint32_t(frames * 2u * info.channels);
            } else {
                *report = input.info;
            }
        }
    }
    FreeSampleBlocks(blocks);
    if (decoding.joinable()) {
        // A decoder still waiting for its input is told to give up.
        Stop(&reader.ring);
        StopFrameSource(input.source);
        decoding.join();
    }
    return end;
}

}  // namespace quorbel
