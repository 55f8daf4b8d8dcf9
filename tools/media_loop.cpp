// SPDX-License-Identifier: MIT
// The sample loop over stdio streams of its own: a read function that hands
// it the source's frames as 16-bit little-endian words, and a write function
// that hands whole frames of what it writes to the sink.
#include "media_loop.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "effect/sample_loop.h"
#include "engine/voice_engine.h"
#include "quorbel.h"

namespace quorbel_tool {
namespace {

// Runs the effect's stdio-based sample loop between a decoder and an encoder without temporary
// files. RunMediaLoop wraps the source and the sink in cookie streams, so each buffer refill pulls
// decoded frames and each buffer flush pushes processed ones. A canonical WAVE input skips the
// reading half and is read from the caller's own stream. The reader and writer structs live on
// RunMediaLoop's stack and carry the state between callbacks, so both streams must be closed
// before it returns.
constexpr size_t STDIO_BYTES = 65536;  // each stdio stream's own buffer

struct SourceReader {
    FrameSource *source;
    uint32_t channels;
    std::vector<int16_t> frames;
    bool failed = false;
};

// Returns whole frames only, so the channel count must not be zero. For stereo a frame is 4 bytes,
// and a 4096-byte request asks the source for at most 1024 frames.
ssize_t ReadCookie(void *cookie, char *buffer, size_t size) {
    SourceReader *r = static_cast<SourceReader *>(cookie);
    const size_t frameBytes = 2 * size_t(r->channels);
    size_t want = size / frameBytes;
    // Returning 0 here would read as end of stream, so a buffer too small for one frame is an
    // error instead.
    if (want == 0) {
        errno = EINVAL;
        return -1;
    }
    // The request follows the stdio buffer's size, not this vector's, so it is capped at what the
    // vector holds.
    if (want > r->frames.size() / r->channels) want = r->frames.size() / r->channels;
    const long got = ReadSourceFrames(r->source, r->frames.data(), want);
    if (got < 0) {
        r->failed = true;
        errno = EIO;
        return -1;
    }
    const size_t count = size_t(got) * r->channels;
    for (size_t i = 0; i < count; ++i) {
        // Going through unsigned makes the shift well defined and the byte order independent of
        // the host: -2 becomes 0xFFFE, stored as FE FF.
        const uint16_t v = uint16_t(r->frames[i]);
        buffer[2 * i] = char(uint8_t(v));
        buffer[2 * i + 1] = char(uint8_t(v >> 8));
    }
    return ssize_t(2 * count);
}

struct SinkWriter {
    FrameSink *sink;
    uint32_t channels;
    std::vector<uint8_t> carry;  // bytes of a frame not yet whole
    std::vector<int16_t> frames;
    bool failed = false;
};

bool Deliver(SinkWriter *w, const uint8_t *bytes, size_t frames) {
    const size_t count = frames * w->channels;
    if (w->frames.size() < count) w->frames.resize(count);
    for (size_t i = 0; i < count; ++i) w->frames[i] = int16_t(uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8));
    if (WriteSinkFrames(w->sink, w->frames.data(), frames)) return true;
    w->failed = true;
    return false;
}

// Stdio flushes at arbitrary byte counts, while the sink takes whole frames. With stereo, a
// 10-byte write delivers two frames and carries 2 bytes; the next 10 bytes first complete that
// frame, then deliver two more. After a successful call the carry is always shorter than a frame.
ssize_t WriteCookie(void *cookie, const char *data, size_t size) {
    SinkWriter *w = static_cast<SinkWriter *>(cookie);
    const size_t frameBytes = 2 * size_t(w->channels);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(data);
    size_t left = size;
    if (!w->carry.empty()) {
        const size_t take = frameBytes - w->carry.size() < left ? frameBytes - w->carry.size() : left;
        w->carry.insert(w->carry.end(), bytes, bytes + take);
        bytes += take;
        left -= take;
        if (w->carry.size() == frameBytes) {
            if (!Deliver(w, w->carry.data(), 1)) return -1;
            w->carry.clear();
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

LoopEnd RunMediaLoop(const LoopInput &input, FrameSink *sink, size_t blockFrames, quorbel::WavInfo *report) {
    quorbel::WavInfo info = input.info;
    SourceReader reader{input.source, info.channels, {}};
    FILE *in = input.canonical;
    // The streams use these buffers until they are closed, so they must outlive both fclose calls
    // below.
    std::vector<char> inBuffer(STDIO_BYTES), outBuffer(STDIO_BYTES);
    if (input.source != nullptr) {
        reader.frames.resize(quorbel::SAMPLE_BLOCK_FRAMES * info.channels);
        const cookie_io_functions_t reading = {ReadCookie, nullptr, nullptr, nullptr};
        in = fopencookie(&reader, "rb", reading);
        if (in == nullptr) return LoopEnd::MEMORY;
        setvbuf(in, inBuffer.data(), _IOFBF, inBuffer.size());
        info.frameCount = 0;  // nothing to pad: the frames are what decodes
    }
    SinkWriter writer{sink, info.channels, {}, {}};
    const cookie_io_functions_t writing = {nullptr, WriteCookie, nullptr, nullptr};
    FILE *out = fopencookie(&writer, "wb", writing);
    quorbel::SampleBlocks *blocks = quorbel::NewSampleBlocks();
    // Stays MEMORY when the output stream or the block storage could not be had.
    LoopEnd end = LoopEnd::MEMORY;
    if (out != nullptr && blocks != nullptr) {
        setvbuf(out, outBuffer.data(), _IOFBF, outBuffer.size());
        quorbel::VoiceEngineState state;
        quorbel::ResetEngine(&state);
        const int result = quorbel::RunSampleLoop(in, out, info, &state, blocks, blockFrames);
        // The last samples may reach the sink only in this flush, so its result counts before
        // success is reported.
        const bool flushed = std::fflush(out) == 0;
        if (result == QUORBEL_ERR_INPUT_READ && !writer.failed) {
            end = LoopEnd::INPUT;
        } else if (result != QUORBEL_OK || !flushed || writer.failed) {
            end = LoopEnd::OUTPUT;
        } else {
            end = LoopEnd::OK;
            report->channels = info.channels;
            report->sampleRate = info.sampleRate;
            // The frame count was zeroed for a decoded source, so the true one is asked for after
            // the loop: 48000 stereo frames give 192000 data bytes.
            if (input.source != nullptr) {
                const uint64_t frames = SourceFrames(input.source);
                report->frameCount = uint32_t(frames);
                report->dataSize = uint32_t(frames * 2u * info.channels);
            } else {
                *report = input.info;
            }
        }
    }
    quorbel::FreeSampleBlocks(blocks);
    if (out != nullptr) std::fclose(out);
    // A canonical stream belongs to the caller and stays open.
    if (input.source != nullptr && in != nullptr) std::fclose(in);
    return end;
}

}  // namespace quorbel_tool
