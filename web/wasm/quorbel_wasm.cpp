// SPDX-License-Identifier: MIT
// The WebAssembly module: the whole-file call over bytes in memory, the
// canonical header for a given layout, and the live instance for float
// blocks.  JavaScript drives it through the plain C functions below
// (web/lib/quorbel.js); every pointer is an offset into the module's memory.
//
// The whole-file call runs the same header rules and the same sample loop as
// the shared library, over stdio streams on memory (fmemopen on one buffer
// that holds the input and, after it, room for exactly the output), so the
// same input bytes give the same output bytes, and a call that cannot fit
// is refused before it starts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "effect/sample_loop.h"
#include "engine/voice_engine.h"
#include "live/robot_voice.h"
#include "quorbel.h"
#include "wave/wav_header.h"

#define QUORBEL_WASM_EXPORT extern "C" __attribute__((visibility("default"), used))

// The linker puts the heap after the module's data and stack.
extern "C" unsigned char __heap_base;

namespace quorbel {

// The values of a live instance's control ports.
struct Controls {
    float pitch;  // semitones
    float mix;
    float gain;   // dB
    float level;  // LEVEL_EXACT or LEVEL_AUTO
};

// One whole-file call: its live instance and its controls, one buffer for
// its input and its output, and its two reports.
struct WaveCall {
    RobotVoice voice;
    Controls controls;
    uint8_t *buffer;        // [0..inputSize-1] the input, then [0..outputSize-1] the output; owned
    size_t inputSize;       // bytes of input at buffer
    size_t outputSize;      // bytes of output after it, exactly what the call writes
    bool done;              // true once a call has filled the output
    char inputReport[WAV_REPORT_CAPACITY];   // empty until the header is read
    char outputReport[WAV_REPORT_CAPACITY];  // empty until the header is written
};

// Frames one StreamProcess call takes at most.
constexpr int STREAM_BLOCK_FRAMES = 4096;

// A streaming engine: the live instance, its controls and the block it
// processes in place.
struct Stream {
    RobotVoice voice;
    Controls controls;
    uint16_t channels;  // interleaved in the block, 1 or more
    float block[STREAM_BLOCK_FRAMES];
};

// What one call may hold beyond its input and output: the call record, the
// loop's blocks, the two memory streams, the allocator's own records, and
// room for the streams a caller keeps open meanwhile.
constexpr size_t CALL_RESERVE = size_t(1) << 20;
static_assert(sizeof(WaveCall) + sizeof(Stream) < CALL_RESERVE / 4, "the reserve holds a call's records");

namespace {

void DropBuffer(WaveCall *call) {
    std::free(call->buffer);
    call->buffer = nullptr;
    call->inputSize = 0;
    call->outputSize = 0;
    call->done = false;
}

// The bytes RunSampleLoop writes after the header for `info` and an input
// of `inputBytes` bytes (header included), by the loop's rules
// (effect/sample_loop.cpp): with two channels, two words for every whole
// frame, and one more when a lone word is left or the file stops before
// the declared frame count N; otherwise one word for every word of the file,
// or N words when the file is shorter.
uint64_t SampleBytesWritten(const WavInfo &info, uint64_t inputBytes) {
    const uint64_t words = (inputBytes - WAV_HEADER_SIZE) / 2;
    if (info.channels == 2) {
        const uint64_t frames = words / 2;
        return 4 * frames + (words % 2 == 1 || frames < info.frameCount ? 2 : 0);
    }
    return 2 * (words > info.frameCount ? words : uint64_t(info.frameCount));
}

// Points the instance's control ports at `controls`, at their defaults.
void ConnectControls(RobotVoice *voice, Controls *controls) {
    *controls = Controls{PITCH_DEFAULT, MIX_DEFAULT, GAIN_DB_DEFAULT, LEVEL_DEFAULT};
    ConnectRobotVoicePort(voice, PORT_PITCH, &controls->pitch);
    ConnectRobotVoicePort(voice, PORT_MIX, &controls->mix);
    ConnectRobotVoicePort(voice, PORT_GAIN, &controls->gain);
    ConnectRobotVoicePort(voice, PORT_LEVEL, &controls->level);
}

// out: [0..4] the tally since the last reset: samples, samples at full
// scale, the gain in dB that would have kept them below it, the channel
// that held the sound when the chosen one was silent (1 first, 2 second,
// 0 none), and 1 when a channel was chosen for an input without two
// channels (which then went through as one signal), else 0.
void WriteTally(const RobotVoice *voice, double *out) {
    const LiveReport report = ReportRobotVoice(voice);
    out[0] = double(voice->tally.samples);
    out[1] = double(voice->tally.atFullScale);
    out[2] = GainBelowFullScale(voice);
    StereoChannel other;
    out[3] = ChosenChannelSilent(voice, &other) ? (other == STEREO_FIRST ? 1.0 : 2.0) : 0.0;
    out[4] = report.channelUnused ? 1.0 : 0.0;
}

int RunWaveCall(WaveCall *call) {
    call->done = false;
    call->inputReport[0] = '\0';
    call->outputReport[0] = '\0';
    WavInfo info;
    if (call->buffer == nullptr || call->inputSize < size_t(WAV_HEADER_SIZE) || !ParseWavInfo(call->buffer, &info)) {
        return QUORBEL_ERR_INPUT_FORMAT;
    }
    FormatInputReport(info, call->inputReport);

    // The output stream is opened for update ("w+"): written only, a full
    // buffer would get a terminating zero in its last byte.
    FILE *input = fmemopen(call->buffer, call->inputSize, "rb");
    FILE *output = fmemopen(call->buffer + call->inputSize, call->outputSize, "w+b");
    SampleBlocks *blocks = NewSampleBlocks();
    int result = QUORBEL_ERR_NO_MEMORY;
    if (input != nullptr && output != nullptr && blocks != nullptr &&
        std::fseek(input, WAV_HEADER_SIZE, SEEK_SET) == 0 && WriteWavHeader(output, info)) {
        FormatOutputReport(info, call->outputReport);
        // The live instance at the default controls gives the library's
        // bytes; at others, the plugins' arithmetic.
        ResetRobotVoice(&call->voice);
        const FrameStep step = RobotVoiceStep(&call->voice);
        result = RunSampleLoop(input, output, info, step.engine, blocks, SAMPLE_BLOCK_FRAMES, nullptr, &step);
    }
    // The output buffer holds exactly the bytes the loop writes
    // (SampleBytesWritten, which QuorbelWaveCallReserve sized it by), and a
    // stream over memory reads and writes nothing else, so no read or write
    // fails here and the loop gives QUORBEL_OK once it runs.
    FreeSampleBlocks(blocks);
    if (input != nullptr) std::fclose(input);
    if (output != nullptr) std::fclose(output);
    call->done = result == QUORBEL_OK;
    return result;
}

}  // namespace
}  // namespace quorbel

using quorbel::Stream;
using quorbel::WaveCall;

// --- memory ---------------------------------------------------------------

QUORBEL_WASM_EXPORT void *QuorbelAlloc(size_t bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }
QUORBEL_WASM_EXPORT void QuorbelFree(void *p) { std::free(p); }

// --- the whole-file call --------------------------------------------------

// Returns a call record at the default controls, or null when it cannot be
// allocated.
QUORBEL_WASM_EXPORT WaveCall *QuorbelWaveCallNew() {
    WaveCall *call = static_cast<WaveCall *>(std::calloc(1, sizeof(WaveCall)));
    if (call != nullptr) quorbel::ConnectControls(&call->voice, &call->controls);
    return call;
}

// The controls of the next runs, as quorbel.js checked them: the pitch in
// semitones, or `period` frames when it is not 0; the mix; the gain in dB;
// the channel of a two-channel input (0 first, 1 second, 2 their mean); the
// level (0 exact, 1 auto: the output still aligned with the input).
QUORBEL_WASM_EXPORT void QuorbelWaveCallSetControls(WaveCall *call, float pitch, float mix, float gain, int32_t period,
                                                    int32_t channel, int32_t level) {
    call->controls = quorbel::Controls{pitch, mix, gain, level != 0 ? quorbel::LEVEL_AUTO : quorbel::LEVEL_EXACT};
    quorbel::SetRobotVoicePeriod(&call->voice, period);
    call->voice.channel = quorbel::StereoChannel(channel);
}

// out: [0..4] doubles, the last run's tally (WriteTally).
QUORBEL_WASM_EXPORT void QuorbelWaveCallTally(const WaveCall *call, double *out) { quorbel::WriteTally(&call->voice, out); }

QUORBEL_WASM_EXPORT void QuorbelWaveCallFree(WaveCall *call) {
    if (call == nullptr) return;
    std::free(call->buffer);
    std::free(call);
}

// The most bytes of input and output one call can hold together: the
// memory's limit less what the module itself takes (its data and stack,
// below the heap) and CALL_RESERVE.
QUORBEL_WASM_EXPORT size_t QuorbelWaveCallLimit() {
    const size_t heapBase = reinterpret_cast<uintptr_t>(&__heap_base);
    return size_t(QUORBEL_WASM_MEMORY_LIMIT - heapBase - quorbel::CALL_RESERVE);
}

// The bytes of the output file (header included) of an input of
// `inputBytes` bytes whose header declares `channels` (>= 1) and
// `dataSize`; UINT32_MAX when that is 4 GiB or more.
QUORBEL_WASM_EXPORT uint32_t QuorbelWaveOutputBytes(uint32_t channels, uint32_t dataSize, uint32_t inputBytes) {
    if (channels == 0 || inputBytes < uint32_t(quorbel::WAV_HEADER_SIZE)) return quorbel::WAV_HEADER_SIZE;
    quorbel::WavInfo info;
    info.channels = uint16_t(channels);
    info.sampleRate = 0;
    info.dataSize = dataSize;
    info.frameCount = dataSize / 2 / channels;
    const uint64_t bytes = quorbel::WAV_HEADER_SIZE + quorbel::SampleBytesWritten(info, inputBytes);
    return bytes >= UINT32_MAX ? UINT32_MAX : uint32_t(bytes);
}

// Gives the call one buffer for `inputSize` bytes of input and `outputSize`
// of output (QuorbelWaveOutputBytes); returns where the input goes, or null
// (and no buffer) when it cannot be allocated.
QUORBEL_WASM_EXPORT uint8_t *QuorbelWaveCallReserve(WaveCall *call, size_t inputSize, size_t outputSize) {
    quorbel::DropBuffer(call);
    if (inputSize > SIZE_MAX - outputSize) return nullptr;
    call->buffer = static_cast<uint8_t *>(std::malloc(inputSize + outputSize));
    if (call->buffer == nullptr) return nullptr;
    call->inputSize = inputSize;
    call->outputSize = outputSize;
    return call->buffer;
}

// Runs the call on the input in its buffer.  Returns QUORBEL_OK with the
// output after the input, QUORBEL_ERR_INPUT_FORMAT (shorter than 44 bytes or
// 0 channels) or QUORBEL_ERR_NO_MEMORY (the loop's blocks or the memory
// streams cannot be allocated).
QUORBEL_WASM_EXPORT int QuorbelWaveCallRun(WaveCall *call) { return quorbel::RunWaveCall(call); }

QUORBEL_WASM_EXPORT const uint8_t *QuorbelWaveCallOutput(const WaveCall *call) {
    return call->done ? call->buffer + call->inputSize : nullptr;
}
QUORBEL_WASM_EXPORT size_t QuorbelWaveCallOutputSize(const WaveCall *call) { return call->done ? call->outputSize : 0; }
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
    Stream *stream = static_cast<Stream *>(std::calloc(1, sizeof(Stream)));
    if (stream == nullptr) return nullptr;
    quorbel::ConnectControls(&stream->voice, &stream->controls);
    quorbel::ResetRobotVoice(&stream->voice);
    stream->channels = 1;
    return stream;
}

QUORBEL_WASM_EXPORT void QuorbelStreamFree(Stream *stream) { std::free(stream); }

// Back to the start values, the pulse period kept.
QUORBEL_WASM_EXPORT void QuorbelStreamReset(Stream *stream) { quorbel::ResetRobotVoice(&stream->voice); }

// frames >= 1, or 0 for the pitch control's; from the next frame on.
QUORBEL_WASM_EXPORT void QuorbelStreamSetPulsePeriod(Stream *stream, int32_t frames) {
    quorbel::SetRobotVoicePeriod(&stream->voice, frames < 0 ? 0 : frames);
}

// The pitch in semitones (when no pulse period is set), the mix, the gain
// in dB and the level (0 exact, 1 auto), from the next frame on.
QUORBEL_WASM_EXPORT void QuorbelStreamSetControls(Stream *stream, float pitch, float mix, float gain, int32_t level) {
    stream->controls = quorbel::Controls{pitch, mix, gain, level != 0 ? quorbel::LEVEL_AUTO : quorbel::LEVEL_EXACT};
}

// The frames the stream's output is behind its input: 0, or the level's
// look-ahead at level auto.
QUORBEL_WASM_EXPORT int32_t QuorbelStreamLatency(const Stream *stream) {
    return int32_t(quorbel::RobotVoiceLatency(&stream->voice));
}

// The last frames the look-ahead holds, as if silence followed, into the
// block; how many samples (none at level exact).
QUORBEL_WASM_EXPORT int QuorbelStreamFinish(Stream *stream) {
    return int(quorbel::FinishRobotVoiceFloat(&stream->voice, stream->block, stream->channels));
}

// Blocks of `channels` interleaved (1 to 65535); with two, the voice of
// channel `channel` (0 first, 1 second, 2 their mean) goes to both.
QUORBEL_WASM_EXPORT void QuorbelStreamSetLayout(Stream *stream, int32_t channels, int32_t channel) {
    stream->channels = uint16_t(channels < 1 ? 1 : channels > 65535 ? 65535 : channels);
    stream->voice.channel = quorbel::StereoChannel(channel);
}

// The pulse period the stream runs at.
QUORBEL_WASM_EXPORT int32_t QuorbelStreamPulsePeriod(const Stream *stream) { return stream->voice.engine.pulsePeriod; }

// out: [0..4] doubles, the tally since the stream's start or reset (WriteTally).
QUORBEL_WASM_EXPORT void QuorbelStreamTally(const Stream *stream, double *out) { quorbel::WriteTally(&stream->voice, out); }

// The stream's block: [0..STREAM_BLOCK_FRAMES-1] floats.
QUORBEL_WASM_EXPORT float *QuorbelStreamBlock(Stream *stream) { return stream->block; }

// Processes block[0..count-1] in place, whole frames of the stream's
// channels; count is cut to STREAM_BLOCK_FRAMES.  NaN and infinite samples,
// which would stay in the filter's history until a reset, are taken as
// silence.
QUORBEL_WASM_EXPORT void QuorbelStreamProcess(Stream *stream, int count) {
    if (count <= 0) return;
    if (count > quorbel::STREAM_BLOCK_FRAMES) count = quorbel::STREAM_BLOCK_FRAMES;
    const size_t frames = size_t(count) / stream->channels;
    quorbel::RunRobotVoiceFloat(&stream->voice, stream->block, stream->block, frames, stream->channels);
}

// --- the controls' ranges -------------------------------------------------

// The least (`end` 0) or greatest (1) value of control `control`: 0 the
// pitch in semitones, 1 the mix, 2 the gain in dB, 3 the pulse period in
// frames.
QUORBEL_WASM_EXPORT double QuorbelControlLimit(int32_t control, int32_t end) {
    switch (control) {
    case 0: return end == 0 ? quorbel::PITCH_MIN : quorbel::PITCH_MAX;
    case 1: return end == 0 ? quorbel::MIX_MIN : quorbel::MIX_MAX;
    case 2: return end == 0 ? quorbel::GAIN_DB_MIN : quorbel::GAIN_DB_MAX;
    default: return end == 0 ? quorbel::PERIOD_MIN : quorbel::PERIOD_MAX;
    }
}

// out: [0..size-1] what a pitch of `hertz` refused at `sampleRate` must be
// (FormatHertzRange), a string ending in 0.
QUORBEL_WASM_EXPORT void QuorbelFormatHertzRange(double hertz, double sampleRate, char *out, size_t size) {
    quorbel::FormatHertzRange(out, size, hertz, sampleRate);
}

// round(128 x 2^(-semitones / 12)) frames, the pitch held within its range.
QUORBEL_WASM_EXPORT int32_t QuorbelPitchPeriod(float semitones) { return quorbel::PitchPeriod(semitones); }

// round(sampleRate / hertz) frames, or 0 outside the period's range.
QUORBEL_WASM_EXPORT int32_t QuorbelHertzPeriod(double hertz, double sampleRate) {
    return quorbel::HertzPeriod(hertz, sampleRate);
}
