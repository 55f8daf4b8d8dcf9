// SPDX-License-Identifier: MIT
// The sample loop: the engine over a file's samples, in blocks.
//
// The input is read from byte 44 to its end as 16-bit words (little-endian
// in a file), in blocks; the frames, the padding and the ending are those of reading one
// word at a time:
//   - every word up to the end of the file is processed, whatever the header
//     declares (the bytes of chunks after the data chunk too); an odd last
//     byte is ignored;
//   - once the file is exhausted, frames still missing before the declared
//     frame count N are processed as zeros (a short file is padded to N),
//     unless they are more than PAD_BYTES_MAX of them: then none are;
//   - two-channel input: only the first word of each pair reaches the
//     engine, and its result is written to both channels.  At the end of the
//     file the first word of a frame is read (or, before N, taken as zero),
//     processed and written once; the missing second word ends the loop;
//   - any other channel count: every word is a frame.
#include "effect/sample_loop.h"

#include <cstdint>
#include <cstdlib>

#include "quorbel.h"

namespace quorbel {
namespace {

constexpr size_t BLOCK_FRAMES = SAMPLE_BLOCK_FRAMES_MAX;  // the buffers' size, in frames
// The first read ends just after the first refresh frame (frame 512), and as
// later reads are whole refresh intervals long, so does every read after it:
// each refresh then finds the 511 frames before it in its own block, and the
// engine computes the refresh's analysis while it filters them.
constexpr size_t FIRST_BLOCK_FRAMES = ANALYSIS_INTERVAL + 1;
static_assert(BLOCK_FRAMES % ANALYSIS_INTERVAL == 0 && SAMPLE_BLOCK_FRAMES_MIN % ANALYSIS_INTERVAL == 0 &&
                  FIRST_BLOCK_FRAMES <= BLOCK_FRAMES && SAMPLE_BLOCK_FRAMES_MIN <= BLOCK_FRAMES,
              "every block boundary follows a refresh frame");

}  // namespace

// Fixed buffers of one call, allocated once per call (640 KB: blocks this
// long pass the stdio buffers by and take few system calls, and are too large
// for the stack of every host thread; a call's blocks of SAMPLE_BLOCK_FRAMES
// leave the rest of each array untouched, and so not resident).
struct SampleBlocks {
    int16_t words[2 * BLOCK_FRAMES];  // a block's words as read, then as written:
                                      // up to two per frame
    int16_t frames[BLOCK_FRAMES];     // engine input, replaced by its output
    uint8_t bytes[4 * BLOCK_FRAMES];  // the stdio entry's output words as bytes
};

SampleBlocks *NewSampleBlocks() { return static_cast<SampleBlocks *>(std::malloc(sizeof(SampleBlocks))); }
void FreeSampleBlocks(SampleBlocks *blocks) { std::free(blocks); }

namespace {

inline int16_t GetWord(const uint8_t *p) { return int16_t(uint16_t(p[0] | p[1] << 8)); }
inline void PutWord(uint8_t *p, int16_t v) {
    p[0] = uint8_t(uint16_t(v));
    p[1] = uint8_t(uint16_t(v) >> 8);
}

// Writes frames [0..count-1] of blocks->frames, each `copies` times.
bool WriteFrames(const WordWriter &writer, SampleBlocks *blocks, size_t count, int copies) {
    int16_t *w = blocks->words;
    // One loop per layout, each with a fixed stride the compiler can vectorise.
    if (copies == 2) {
        for (size_t i = 0; i < count; ++i) w[2 * i] = w[2 * i + 1] = blocks->frames[i];
    } else {
        for (size_t i = 0; i < count; ++i) w[i] = blocks->frames[i];
    }
    return writer.write(writer.context, w, size_t(copies) * count);
}

// Runs frames[0..count-1] of blocks->frames, one word each, through the
// step or the engine, in place; the frames to write.
size_t ProcessWords(VoiceEngineState *state, const FrameStep *step, SampleBlocks *blocks, size_t count) {
    if (step != nullptr) return step->run(step->context, blocks->frames, count, 1);
    ProcessFrames(state, blocks->frames, blocks->frames, count);
    return count;
}

// Processes one frame of value `sample` and writes it once.  A step with a
// lag takes it as a two-channel frame of that value in both channels, so
// that it finds the frames before it in its own layout; its `finish`, told
// so, then writes it once.
bool ProcessLoneFrame(VoiceEngineState *state, const FrameStep *step, const WordWriter &writer,
                      SampleBlocks *blocks, int16_t sample) {
    if (step != nullptr && step->finish != nullptr) {
        blocks->words[0] = blocks->words[1] = sample;
        const size_t words = step->run(step->context, blocks->words, 1, 2);
        return writer.write(writer.context, blocks->words, words);
    }
    blocks->frames[0] = sample;
    return WriteFrames(writer, blocks, ProcessWords(state, step, blocks, 1), 1);
}

// The words a lagging step still holds at the end of the input.
bool FinishStep(const FrameStep *step, const WordWriter &writer, SampleBlocks *blocks, uint16_t channels,
                bool lastFrameOnce) {
    if (step == nullptr || step->finish == nullptr) return true;
    const size_t words = step->finish(step->context, blocks->words, channels, lastFrameOnce);
    return writer.write(writer.context, blocks->words, words);
}

bool Stopped(const volatile sig_atomic_t *stop) { return stop != nullptr && *stop != 0; }

// The words of a stdio stream: read as bytes into the words' own storage,
// then decoded in place (words[i] is bytes 2i and 2i+1).
size_t ReadStdio(void *context, int16_t *words, size_t count) {
    uint8_t *bytes = reinterpret_cast<uint8_t *>(words);
    const size_t got = std::fread(bytes, 1, 2 * count, static_cast<FILE *>(context)) / 2;
    for (size_t i = 0; i < got; ++i) words[i] = GetWord(bytes + 2 * i);
    return got;
}

// fread is short only at the end of the input or on an error.
bool StdioFailed(void *context) { return std::ferror(static_cast<FILE *>(context)) != 0; }

// The stdio entry's output, its words as bytes in `bytes` (room for two
// words per frame of a block).
struct StdioOutput {
    FILE *output;
    uint8_t *bytes;
};

bool WriteStdio(void *context, const int16_t *words, size_t count) {
    StdioOutput *s = static_cast<StdioOutput *>(context);
    for (size_t i = 0; i < count; ++i) PutWord(s->bytes + 2 * i, words[i]);
    return std::fwrite(s->bytes, 1, 2 * count, s->output) == 2 * count;
}

}  // namespace

int RunSampleLoopWords(const WordReader &reader, const WordWriter &writer, const WavInfo &info,
                       VoiceEngineState *state, SampleBlocks *blocks, size_t blockFrames,
                       const volatile sig_atomic_t *stop, const FrameStep *step) {
    // Anything else is taken to the nearest block size the buffers hold.
    const size_t laterFrames = blockFrames < SAMPLE_BLOCK_FRAMES_MIN ? SAMPLE_BLOCK_FRAMES_MIN
                               : blockFrames > BLOCK_FRAMES         ? BLOCK_FRAMES
                                                                    : blockFrames / ANALYSIS_INTERVAL * ANALYSIS_INTERVAL;
    const bool stereo = info.channels == 2;
    const size_t wordsPerFrame = stereo ? 2 : 1;
    blockFrames = step != nullptr && step->wholeIntervals ? laterFrames : FIRST_BLOCK_FRAMES;
    for (;;) {
        if (Stopped(stop)) return SAMPLE_LOOP_STOPPED;
        const size_t blockWords = wordsPerFrame * blockFrames;
        const size_t words = reader.read(reader.context, blocks->words, blockWords);
        const size_t frames = words / wordsPerFrame;
        // The lone first word of a last two-channel frame, before the block's
        // words make way for its output.
        const bool lone = stereo && words % 2 == 1;
        const int16_t loneWord = lone ? blocks->words[words - 1] : 0;
        if (step != nullptr) {
            // The step takes the whole frames and leaves every word to write.
            const size_t out = step->run(step->context, blocks->words, frames, uint16_t(wordsPerFrame));
            if (!writer.write(writer.context, blocks->words, out)) return QUORBEL_ERR_OUTPUT_WRITE;
        } else {
            if (stereo) {
                for (size_t i = 0; i < frames; ++i) blocks->frames[i] = blocks->words[2 * i];
            } else {
                for (size_t i = 0; i < frames; ++i) blocks->frames[i] = blocks->words[i];
            }
            ProcessFrames(state, blocks->frames, blocks->frames, frames);
            if (!WriteFrames(writer, blocks, frames, int(wordsPerFrame))) return QUORBEL_ERR_OUTPUT_WRITE;
        }
        if (words == blockWords) {
            blockFrames = laterFrames;
            continue;
        }

        // The input is exhausted (a read is short only at its end or on a failure).
        if (reader.failed(reader.context)) return QUORBEL_ERR_INPUT_READ;
        if (stereo) {
            const bool last = lone || state->framesDone < info.frameCount;
            if (last && !ProcessLoneFrame(state, step, writer, blocks, loneWord)) return QUORBEL_ERR_OUTPUT_WRITE;
            return FinishStep(step, writer, blocks, 2, last) ? QUORBEL_OK : QUORBEL_ERR_OUTPUT_WRITE;
        }
        break;
    }

    // Single-word frames: pad with zeros up to N, within the bound.
    if (state->framesDone < info.frameCount && 2 * (info.frameCount - state->framesDone) > PAD_BYTES_MAX)
        return QUORBEL_OK;
    while (state->framesDone < info.frameCount) {
        if (Stopped(stop)) return SAMPLE_LOOP_STOPPED;
        const uint64_t missing = info.frameCount - state->framesDone;
        // In the call's blocks, so that a call of short blocks leaves the
        // rest of the buffers untouched.
        const size_t count = missing < laterFrames ? size_t(missing) : laterFrames;
        for (size_t i = 0; i < count; ++i) blocks->frames[i] = 0;
        if (!WriteFrames(writer, blocks, ProcessWords(state, step, blocks, count), 1)) return QUORBEL_ERR_OUTPUT_WRITE;
    }
    return FinishStep(step, writer, blocks, 1, false) ? QUORBEL_OK : QUORBEL_ERR_OUTPUT_WRITE;
}

int RunSampleLoop(FILE *input, FILE *output, const WavInfo &info, VoiceEngineState *state,
                  SampleBlocks *blocks, size_t blockFrames, const volatile sig_atomic_t *stop,
                  const FrameStep *step) {
    StdioOutput out = {output, blocks->bytes};
    return RunSampleLoopWords(StdioWordReader(input), WordWriter{&out, WriteStdio}, info, state, blocks, blockFrames,
                              stop, step);
}

WordReader StdioWordReader(FILE *input) { return WordReader{input, ReadStdio, StdioFailed}; }

}  // namespace quorbel
