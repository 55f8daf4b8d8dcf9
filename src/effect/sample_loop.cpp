// SPDX-License-Identifier: MIT
// The sample loop: the engine over a file's samples, in blocks.
//
// The input is read from byte 44 to its end as 16-bit little-endian words,
// in blocks; the frames, the padding and the ending are those of reading one
// word at a time:
//   - every word up to the end of the file is processed, whatever the header
//     declares (the bytes of chunks after the data chunk too); an odd last
//     byte is ignored;
//   - once the file is exhausted, frames still missing before the declared
//     frame count N are processed as zeros (a short file is padded to N);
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

constexpr size_t BLOCK_FRAMES = SAMPLE_BLOCK_FRAMES;  // the buffers' size, in frames
// The first read ends just after the first refresh frame (frame 512), and as
// later reads are whole refresh intervals long, so does every read after it:
// each refresh then finds the 511 frames before it in its own block, and the
// engine computes the refresh's analysis while it filters them.
constexpr size_t FIRST_BLOCK_FRAMES = ANALYSIS_INTERVAL + 1;
static_assert(BLOCK_FRAMES % ANALYSIS_INTERVAL == 0 && SAMPLE_BLOCK_FRAMES_MIN % ANALYSIS_INTERVAL == 0 &&
                  FIRST_BLOCK_FRAMES <= BLOCK_FRAMES && SAMPLE_BLOCK_FRAMES_MIN <= BLOCK_FRAMES,
              "every block boundary follows a refresh frame");

}  // namespace

// Fixed buffers of one call, allocated once per call (192 KB: blocks this
// long pass the stdio buffers by and take few system calls, and are too large
// for the stack of every host thread).
struct SampleBlocks {
    uint8_t in[4 * BLOCK_FRAMES];       // raw input: up to two words per frame
    int16_t frames[2 * BLOCK_FRAMES];   // engine input, replaced by its output;
                                        // with a step, every word of the block
    uint8_t out[4 * BLOCK_FRAMES];      // encoded output: up to two words per frame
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
bool WriteFrames(FILE *output, SampleBlocks *blocks, size_t count, int copies) {
    uint8_t *p = blocks->out;
    // One loop per layout, each with a fixed stride the compiler can vectorise.
    if (copies == 2) {
        for (size_t i = 0; i < count; ++i) {
            PutWord(p + 4 * i, blocks->frames[i]);
            PutWord(p + 4 * i + 2, blocks->frames[i]);
        }
    } else {
        for (size_t i = 0; i < count; ++i) PutWord(p + 2 * i, blocks->frames[i]);
    }
    const size_t bytes = 2 * size_t(copies) * count;
    return std::fwrite(blocks->out, 1, bytes, output) == bytes;
}

// Runs frames[0..count-1] of blocks->frames, one word each, through the
// step or the engine, in place.
void ProcessWords(VoiceEngineState *state, const FrameStep *step, SampleBlocks *blocks, size_t count) {
    if (step != nullptr) {
        step->run(step->context, blocks->frames, count, 1);
    } else {
        ProcessFrames(state, blocks->frames, blocks->frames, count);
    }
}

// Processes one frame of value `sample` and writes it once.
bool ProcessLoneFrame(VoiceEngineState *state, const FrameStep *step, FILE *output, SampleBlocks *blocks,
                      int16_t sample) {
    blocks->frames[0] = sample;
    ProcessWords(state, step, blocks, 1);
    return WriteFrames(output, blocks, 1, 1);
}

}  // namespace

int RunSampleLoop(FILE *input, FILE *output, const WavInfo &info, VoiceEngineState *state,
                  SampleBlocks *blocks, size_t blockFrames, const FrameStep *step) {
    // Anything else is taken to the nearest block size the buffers hold.
    const size_t laterFrames = blockFrames < SAMPLE_BLOCK_FRAMES_MIN ? SAMPLE_BLOCK_FRAMES_MIN
                               : blockFrames > BLOCK_FRAMES         ? BLOCK_FRAMES
                                                                    : blockFrames / ANALYSIS_INTERVAL * ANALYSIS_INTERVAL;
    const bool stereo = info.channels == 2;
    const size_t wordsPerFrame = stereo ? 2 : 1;
    blockFrames = FIRST_BLOCK_FRAMES;
    for (;;) {
        const size_t blockBytes = 2 * wordsPerFrame * blockFrames;
        const size_t got = std::fread(blocks->in, 1, blockBytes, input);
        const size_t words = got / 2;
        const size_t frames = words / wordsPerFrame;
        if (step != nullptr) {
            // The step takes whole frames and gives every word to write.
            const size_t count = frames * wordsPerFrame;
            for (size_t i = 0; i < count; ++i) blocks->frames[i] = GetWord(blocks->in + 2 * i);
            step->run(step->context, blocks->frames, frames, uint16_t(wordsPerFrame));
            if (!WriteFrames(output, blocks, count, 1)) return QUORBEL_ERR_OUTPUT_WRITE;
        } else {
            if (stereo) {
                for (size_t i = 0; i < frames; ++i) blocks->frames[i] = GetWord(blocks->in + 4 * i);
            } else {
                for (size_t i = 0; i < frames; ++i) blocks->frames[i] = GetWord(blocks->in + 2 * i);
            }
            ProcessFrames(state, blocks->frames, blocks->frames, frames);
            if (!WriteFrames(output, blocks, frames, int(wordsPerFrame))) return QUORBEL_ERR_OUTPUT_WRITE;
        }
        if (got == blockBytes) {
            blockFrames = laterFrames;
            continue;
        }

        // The file is exhausted (fread is short only at its end or on error).
        if (std::ferror(input)) return QUORBEL_ERR_INPUT_READ;
        if (stereo) {
            const bool lone = words % 2 == 1;
            if (lone || state->framesDone < info.frameCount) {
                const int16_t sample = lone ? GetWord(blocks->in + 2 * (words - 1)) : 0;
                if (!ProcessLoneFrame(state, step, output, blocks, sample)) return QUORBEL_ERR_OUTPUT_WRITE;
            }
            return QUORBEL_OK;
        }
        break;
    }

    // Single-word frames: pad with zeros up to N.
    while (state->framesDone < info.frameCount) {
        const uint64_t missing = info.frameCount - state->framesDone;
        const size_t count = missing < BLOCK_FRAMES ? size_t(missing) : BLOCK_FRAMES;
        for (size_t i = 0; i < count; ++i) blocks->frames[i] = 0;
        ProcessWords(state, step, blocks, count);
        if (!WriteFrames(output, blocks, count, 1)) return QUORBEL_ERR_OUTPUT_WRITE;
    }
    return QUORBEL_OK;
}

}  // namespace quorbel
