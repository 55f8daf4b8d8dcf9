// SPDX-License-Identifier: MIT
// The sample loop over stdio streams of its own: a read function that hands
// it the source's frames as 16-bit little-endian words, and a write function
// that hands whole frames of what it writes to the sink.
#include "media/media_loop.h"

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

constexpr size_t STDIO_BYTES = 65536;  // the input stream's own stdio buffer
constexpr size_t RING_BLOCKS = 8;      // blocks in flight between two threads

// Blocks of interleaved 16-bit little-endian frames, as the sample loop
// reads and writes them, handed from one thread to another, in order, with a
// fixed set of buffers (the conversions to and from 16-bit values run on the
// decoder's and the encoder's threads, not the engine's).  The producer fills the slot it has
// taken, then commits it; the consumer reads the oldest slot, then releases
// it.  Either side may stop the ring, which wakes the other.
struct Ring {
    std::vector<uint8_t> bytes[RING_BLOCKS];
    size_t frames[RING_BLOCKS] = {};
    size_t head = 0;   // the oldest committed slot
    size_t count = 0;  // committed slots, the one being read included
    bool ended = false;    // the producer has no more
    bool stopped = false;  // the consumer takes no more
    std::mutex lock;
    std::condition_variable changed;
};

void SetUpRing(Ring *r, size_t blockSamples) {
    for (std::vector<uint8_t> &b : r->bytes) b.resize(2 * blockSamples);
}

void ToBytes(const int16_t *from, size_t count, uint8_t *to) {
    for (size_t i = 0; i < count; ++i) {
        const uint16_t v = uint16_t(from[i]);
        to[2 * i] = uint8_t(v);
        to[2 * i + 1] = uint8_t(v >> 8);
    }
}

void FromBytes(const uint8_t *from, size_t count, int16_t *to) {
    for (size_t i = 0; i < count; ++i) to[i] = int16_t(uint16_t(from[2 * i] | from[2 * i + 1] << 8));
}

// The slot to fill, or -1 once the ring is stopped.
long TakeFree(Ring *r) {
    std::unique_lock<std::mutex> hold(r->lock);
    r->changed.wait(hold, [r] { return r->count < RING_BLOCKS || r->stopped; });
    if (r->stopped) return -1;
    return long((r->head + r->count) % RING_BLOCKS);
}

void Commit(Ring *r, size_t slot, size_t frames) {
    std::lock_guard<std::mutex> hold(r->lock);
    r->frames[slot] = frames;
    ++r->count;
    r->changed.notify_all();
}

void End(Ring *r) {
    std::lock_guard<std::mutex> hold(r->lock);
    r->ended = true;
    r->changed.notify_all();
}

void Stop(Ring *r) {
    std::lock_guard<std::mutex> hold(r->lock);
    r->stopped = true;
    r->changed.notify_all();
}

// The oldest committed slot, or -1 at the end.
long TakeFull(Ring *r) {
    std::unique_lock<std::mutex> hold(r->lock);
    r->changed.wait(hold, [r] { return r->count > 0 || r->ended || r->stopped; });
    if (r->count == 0 || r->stopped) return -1;
    return long(r->head);
}

void Release(Ring *r) {
    std::lock_guard<std::mutex> hold(r->lock);
    r->head = (r->head + 1) % RING_BLOCKS;
    --r->count;
    r->changed.notify_all();
}

// ------------------------------------------------------------- reading ---

// The decoder's thread fills the ring; the loop's read function empties it.
struct SourceReader {
    FrameSource *source;
    uint32_t channels;
    size_t blockFrames;
    bool fill;            // fill each block (a file); else hand on what decodes (a stream)
    Ring ring;
    std::vector<int16_t> decoded;  // the decoder's thread's block before it is bytes
    long slot = -1;       // the slot being read, or -1
    size_t slotFrame = 0; // frames of it already handed to the loop
    std::atomic<bool> failed{false};
};

void Decode(SourceReader *r) {
    for (;;) {
        const long slot = TakeFree(&r->ring);
        if (slot < 0) break;
        // A block of a file is filled, so that the threads meet once per
        // block, not once per codec frame.
        size_t frames = 0;
        long got = 0;
        do {
            got = ReadSourceFrames(r->source, r->decoded.data() + frames * r->channels, r->blockFrames - frames);
            if (got > 0) frames += size_t(got);
        } while (got > 0 && r->fill && frames < r->blockFrames);
        if (got < 0) r->failed.store(true);
        ToBytes(r->decoded.data(), frames * r->channels, r->ring.bytes[slot].data());
        if (frames > 0) Commit(&r->ring, size_t(slot), frames);
        if (got <= 0) break;
    }
    End(&r->ring);
}

ssize_t ReadCookie(void *cookie, char *buffer, size_t size) {
    SourceReader *r = static_cast<SourceReader *>(cookie);
    const size_t frameBytes = 2 * size_t(r->channels);
    if (size < frameBytes) {
        errno = EINVAL;
        return -1;
    }
    if (r->slot < 0) {
        r->slot = TakeFull(&r->ring);
        r->slotFrame = 0;
        if (r->slot < 0) {
            if (!r->failed.load()) return 0;
            errno = EIO;
            return -1;
        }
    }
    const size_t left = r->ring.frames[r->slot] - r->slotFrame;
    const size_t frames = left < size / frameBytes ? left : size / frameBytes;
    std::memcpy(buffer, r->ring.bytes[r->slot].data() + r->slotFrame * frameBytes, frames * frameBytes);
    r->slotFrame += frames;
    if (r->slotFrame == r->ring.frames[r->slot]) {
        Release(&r->ring);
        r->slot = -1;
    }
    return ssize_t(frames * frameBytes);
}

// ------------------------------------------------------------- writing ---

// The loop's write function fills the ring; the encoder's thread empties it
// into the sink.
struct SinkWriter {
    FrameSink *sink;
    uint32_t channels;
    size_t blockFrames;
    Ring ring;
    std::vector<uint8_t> carry;  // bytes of a frame not yet whole
    std::vector<int16_t> encoding;  // the encoder's thread's block as 16-bit values
    std::atomic<bool> failed{false};
};

void Encode(SinkWriter *w) {
    for (;;) {
        const long slot = TakeFull(&w->ring);
        if (slot < 0) break;
        const size_t frames = w->ring.frames[slot];
        FromBytes(w->ring.bytes[slot].data(), frames * w->channels, w->encoding.data());
        const bool ok = WriteSinkFrames(w->sink, w->encoding.data(), frames);
        Release(&w->ring);
        if (!ok) {
            w->failed.store(true);
            Stop(&w->ring);
            break;
        }
    }
}

// Hands `frames` whole frames of little-endian words to the encoder.
bool Deliver(SinkWriter *w, const uint8_t *bytes, size_t frames) {
    while (frames > 0) {
        const long slot = TakeFree(&w->ring);
        if (slot < 0) return false;
        const size_t count = frames < w->blockFrames ? frames : w->blockFrames;
        std::memcpy(w->ring.bytes[slot].data(), bytes, 2 * count * w->channels);
        Commit(&w->ring, size_t(slot), count);
        bytes += 2 * count * w->channels;
        frames -= count;
    }
    return true;
}

ssize_t WriteCookie(void *cookie, const char *data, size_t size) {
    SinkWriter *w = static_cast<SinkWriter *>(cookie);
    const size_t frameBytes = 2 * size_t(w->channels);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(data);
    size_t left = size;
    if (w->failed.load()) {
        errno = EIO;
        return -1;
    }
    if (!w->carry.empty()) {
        const size_t take = frameBytes - w->carry.size() < left ? frameBytes - w->carry.size() : left;
        w->carry.insert(w->carry.end(), bytes, bytes + take);
        bytes += take;
        left -= take;
        if (w->carry.size() == frameBytes) {
            const bool ok = Deliver(w, w->carry.data(), 1);
            w->carry.clear();
            if (!ok) {
                errno = EIO;
                return -1;
            }
        }
    }
    const size_t whole = left / frameBytes;
    if (whole > 0 && !Deliver(w, bytes, whole)) {
        errno = EIO;
        return -1;
    }
    w->carry.insert(w->carry.end(), bytes + whole * frameBytes, bytes + left);
    return ssize_t(size);
}

}  // namespace

LoopEnd RunMediaLoop(const LoopInput &input, FrameSink *sink, size_t blockFrames, WavInfo *report) {
    WavInfo info = input.info;
    // Blocks of at most 64 Ki samples, whatever the channel count.
    const size_t ringFrames = info.channels == 0 ? 1
                              : 65536 / info.channels > SAMPLE_BLOCK_FRAMES
                                  ? SAMPLE_BLOCK_FRAMES
                                  : 65536 / info.channels > 0 ? 65536 / info.channels : 1;
    SourceReader reader{input.source, info.channels, ringFrames, blockFrames > SAMPLE_BLOCK_FRAMES_MIN, {}, {}};
    FILE *in = input.canonical;
    std::vector<char> inBuffer(STDIO_BYTES);
    std::thread decoding;
    if (input.source != nullptr) {
        SetUpRing(&reader.ring, ringFrames * info.channels);
        reader.decoded.resize(ringFrames * info.channels);
        const cookie_io_functions_t reading = {ReadCookie, nullptr, nullptr, nullptr};
        in = fopencookie(&reader, "rb", reading);
        if (in == nullptr) return LoopEnd::MEMORY;
        setvbuf(in, inBuffer.data(), _IOFBF, inBuffer.size());
        info.frameCount = 0;  // nothing to pad: the frames are what decodes
        decoding = std::thread(Decode, &reader);
    }
    SinkWriter writer{sink, info.channels, ringFrames, {}, {}, {}};
    SetUpRing(&writer.ring, ringFrames * info.channels);
    writer.encoding.resize(ringFrames * info.channels);
    const cookie_io_functions_t writing = {nullptr, WriteCookie, nullptr, nullptr};
    FILE *out = fopencookie(&writer, "wb", writing);
    SampleBlocks *blocks = NewSampleBlocks();
    LoopEnd end = LoopEnd::MEMORY;
    if (out != nullptr && blocks != nullptr) {
        // Each block the loop writes goes to the encoder whole, at once.
        setvbuf(out, nullptr, _IONBF, 0);
        std::thread encoding(Encode, &writer);
        VoiceEngineState state;
        ResetEngine(&state);
        const int result = RunSampleLoop(in, out, info, &state, blocks, blockFrames);
        const bool flushed = std::fflush(out) == 0;
        End(&writer.ring);
        encoding.join();
        if (decoding.joinable()) {
            // A decoder still waiting for its input is told to give up.
            Stop(&reader.ring);
            StopFrameSource(input.source);
            decoding.join();
        }
        if (result == QUORBEL_ERR_INPUT_READ && !writer.failed.load()) {
            end = LoopEnd::INPUT;
        } else if (result != QUORBEL_OK || !flushed || writer.failed.load()) {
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
    if (out != nullptr) std::fclose(out);
    if (decoding.joinable()) {
        // A decoder still waiting for its input is told to give up.
        Stop(&reader.ring);
        StopFrameSource(input.source);
        decoding.join();
    }
    if (input.source != nullptr && in != nullptr) std::fclose(in);
    return end;
}

}  // namespace quorbel
