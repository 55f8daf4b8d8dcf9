// SPDX-License-Identifier: MIT
// The WebAssembly module: the whole-file call over bytes in memory, the
// canonical header for a given layout, and a streaming engine for float
// blocks.  JavaScript drives it through the plain C functions below
// (web/lib/quorbel.js); every pointer is an offset into the module's memory.
//
// The whole-file call runs the same header rules and the same sample loop as
// the shared library, over stdio streams on memory (fmemopen for the input,
// open_memstream for the output), so the same input bytes give the same
// output bytes.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "effect/sample_loop.h"
#include "engine/voice_engine.h"
#include "quorbel.h"
#include "wave/wav_header.h"

#define QUORBEL_WASM_EXPORT extern "C" __attribute__((visibility("default"), used))

namespace quorbel {

// One whole-file call: its engine, its output and its two reports.
struct WaveCall {
    VoiceEngineState state;
    char *output;        // the output file's bytes, owned; null until a call succeeds
    size_t outputSize;   // bytes at output
    char inputReport[WAV_REPORT_CAPACITY];   // empty until the header is read
    char outputReport[WAV_REPORT_CAPACITY];  // empty until the header is written
};

// Frames one StreamProcess call takes at most.
constexpr int STREAM_BLOCK_FRAMES = 4096;

// A streaming engine: the state and the block it processes in place.
struct Stream {
    VoiceEngineState state;
    int32_t pulsePeriod;  // kept across resets
    float block[STREAM_BLOCK_FRAMES];
};

namespace {

void DropOutput(WaveCall *call) {
    std::free(call->output);
    call->output = nullptr;
    call->outputSize = 0;
}

// Closes both streams; `result` is what the loop gave.  A write to the
// memory stream fails only when its buffer cannot grow.
int FinishWaveCall(WaveCall *call, FILE *input, FILE *output, int result) {
    std::fclose(input);
    const bool closed = std::fclose(output) == 0;
    if (result == QUORBEL_OK && !closed) result = QUORBEL_ERR_NO_MEMORY;
    if (result == QUORBEL_ERR_OUTPUT_WRITE) result = QUORBEL_ERR_NO_MEMORY;
    if (result != QUORBEL_OK) DropOutput(call);
    return result;
}

int RunWaveCall(WaveCall *call, const uint8_t *bytes, size_t size) {
    DropOutput(call);
    call->inputReport[0] = '\0';
    call->outputReport[0] = '\0';
    WavInfo info;
    if (bytes == nullptr || size < size_t(WAV_HEADER_SIZE) || !ParseWavInfo(bytes, &info)) {
        return QUORBEL_ERR_INPUT_FORMAT;
    }
    FormatInputReport(info, call->inputReport);

    FILE *input = fmemopen(const_cast<uint8_t *>(bytes), size, "rb");
    if (input == nullptr) return QUORBEL_ERR_NO_MEMORY;
    SampleBlocks *blocks = NewSampleBlocks();
    FILE *output = open_memstream(&call->output, &call->outputSize);
    if (blocks == nullptr || output == nullptr || std::fseek(input, WAV_HEADER_SIZE, SEEK_SET) != 0) {
        FreeSampleBlocks(blocks);
        std::fclose(input);
        if (output != nullptr) std::fclose(output);
        DropOutput(call);
        return QUORBEL_ERR_NO_MEMORY;
    }
    int result = QUORBEL_ERR_OUTPUT_WRITE;
    if (WriteWavHeader(output, info)) {
        FormatOutputReport(info, call->outputReport);
        ResetEngine(&call->state);
        result = RunSampleLoop(input, output, info, &call->state, blocks);
    }
    FreeSampleBlocks(blocks);
    return FinishWaveCall(call, input, output, result);
}

}  // namespace
}  // namespace quorbel

using quorbel::Stream;
using quorbel::WaveCall;

// --- memory ---------------------------------------------------------------

QUORBEL_WASM_EXPORT void *QuorbelAlloc(size_t bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }
QUORBEL_WASM_EXPORT void QuorbelFree(void *p) { std::free(p); }

// --- the whole-file call --------------------------------------------------

// Returns a call record, or null when it cannot be allocated.
QUORBEL_WASM_EXPORT WaveCall *QuorbelWaveCallNew() {
    WaveCall *call = static_cast<WaveCall *>(std::calloc(1, sizeof(WaveCall)));
    return call;
}

QUORBEL_WASM_EXPORT void QuorbelWaveCallFree(WaveCall *call) {
    if (call == nullptr) return;
    std::free(call->output);
    std::free(call);
}

// bytes: [0..size-1] an input file.  Returns QUORBEL_OK with the output in
// the record, QUORBEL_ERR_INPUT_FORMAT (shorter than 44 bytes or 0 channels)
// or QUORBEL_ERR_NO_MEMORY; on failure the record holds no output.
QUORBEL_WASM_EXPORT int QuorbelWaveCallRun(WaveCall *call, const uint8_t *bytes, size_t size) {
    return quorbel::RunWaveCall(call, bytes, size);
}

QUORBEL_WASM_EXPORT const char *QuorbelWaveCallOutput(const WaveCall *call) { return call->output; }
QUORBEL_WASM_EXPORT size_t QuorbelWaveCallOutputSize(const WaveCall *call) { return call->outputSize; }
QUORBEL_WASM_EXPORT const char *QuorbelWaveCallInputReport(const WaveCall *call) { return call->inputReport; }
QUORBEL_WASM_EXPORT const char *QuorbelWaveCallOutputReport(const WaveCall *call) { return call->outputReport; }

// out: [0..43] the canonical 16-bit PCM header of `frames` frames of
// `channels` channels at `sampleRate`.
QUORBEL_WASM_EXPORT void QuorbelWaveHeader(uint32_t channels, int32_t sampleRate, uint32_t frames, uint8_t *out) {
    quorbel::WavInfo info;
    info.channels = uint16_t(channels);
    info.sampleRate = sampleRate;
    info.dataSize = 0;
    info.frameCount = frames;
    quorbel::BuildWavHeader(info, out);
}

// --- the streaming engine -------------------------------------------------

QUORBEL_WASM_EXPORT int QuorbelStreamBlockFrames() { return quorbel::STREAM_BLOCK_FRAMES; }

// Returns a fresh stream at the default pulse period, or null.
QUORBEL_WASM_EXPORT Stream *QuorbelStreamNew() {
    Stream *stream = static_cast<Stream *>(std::malloc(sizeof(Stream)));
    if (stream == nullptr) return nullptr;
    stream->pulsePeriod = quorbel::PULSE_PERIOD;
    quorbel::ResetEngine(&stream->state);
    return stream;
}

QUORBEL_WASM_EXPORT void QuorbelStreamFree(Stream *stream) { std::free(stream); }

// Back to the start values, the pulse period kept.
QUORBEL_WASM_EXPORT void QuorbelStreamReset(Stream *stream) {
    quorbel::ResetEngine(&stream->state);
    quorbel::SetPulsePeriod(&stream->state, stream->pulsePeriod);
}

// frames >= 1; from the next frame on.
QUORBEL_WASM_EXPORT void QuorbelStreamSetPulsePeriod(Stream *stream, int32_t frames) {
    stream->pulsePeriod = frames < 1 ? 1 : frames;
    quorbel::SetPulsePeriod(&stream->state, stream->pulsePeriod);
}

// The stream's block: [0..STREAM_BLOCK_FRAMES-1] floats.
QUORBEL_WASM_EXPORT float *QuorbelStreamBlock(Stream *stream) { return stream->block; }

// Processes block[0..count-1] in place; count is cut to STREAM_BLOCK_FRAMES.
QUORBEL_WASM_EXPORT void QuorbelStreamProcess(Stream *stream, int count) {
    if (count <= 0) return;
    if (count > quorbel::STREAM_BLOCK_FRAMES) count = quorbel::STREAM_BLOCK_FRAMES;
    quorbel::ProcessFramesFloat(&stream->state, stream->block, stream->block, size_t(count));
}
