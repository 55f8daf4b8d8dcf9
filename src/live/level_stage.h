/* SPDX-License-Identifier: MIT */
// The level stage of the live instance: the voice brought to its input's
// loudness with nothing held at full scale, after the effect, the mix and
// the gain.  Two parts, both counted in frames so that every front end at
// every rate gives the same samples for the same input:
//   - a level follower: every four blocks of LEVEL_BLOCK_FRAMES frames, the
//     gain that brings the power of the stage's input (the mixed voice) to
//     the power of the effect's input, each a leaky sum over the blocks that
//     hold sound (a time constant of LEVEL_FOLLOW_BLOCKS blocks), times the
//     output gain, and times what the limiter took of the power of its
//     output so far (up to LEVEL_MAKEUP_MAX).  The ratio of two sums over
//     the same frames weighs the loud passages most, as a loudness meter's
//     gating does, and starts right from the first block of sound;
//   - a look-ahead peak limiter: a block's gain at its start and at its end
//     are each at most the gain its own loudest sample allows (that sample
//     at LEVEL_CEILING) and the gain the neighbouring block allows, and
//     within the block the gain goes in a straight line from one to the
//     other, so no sample of the block passes the ceiling.  The gain drops
//     at once where a block needs it and rises again by LEVEL_RELEASE per
//     block.
// Causal and deterministic: any split of a stream into runs gives the same
// samples.  The output is LEVEL_LOOKAHEAD frames behind the input: a
// frame's gain is known once the block after its own is whole.  A front
// end that sees the whole stream drops the first LEVEL_LOOKAHEAD frames
// (always silence) and ends with FlushLevelStage, so that its output is
// aligned with its input and as long as it; a live host is told the delay
// as the plugin's latency.
#ifndef QUORBEL_LIVE_LEVEL_STAGE_H
#define QUORBEL_LIVE_LEVEL_STAGE_H

#include <cstddef>
#include <cstdint>

namespace quorbel {

constexpr size_t LEVEL_BLOCK_FRAMES = 16;
// The delay of the stage: the frame at the start of a block leaves once the
// next block is whole.  31 frames: 3.9 ms at 8 kHz, 0.7 ms at 44.1 kHz.
constexpr size_t LEVEL_LOOKAHEAD = 2 * LEVEL_BLOCK_FRAMES - 1;
// The limiter's ceiling: -1.1 dBFS, a tenth of a dB under the -1 dBFS sample
// peak of streaming services' loudness rules, for the 16-bit rounding.
constexpr float LEVEL_CEILING = 0.8810f;
// The follower's time constant: 4096 blocks (65536 frames: 1.4 s at 48 kHz).
constexpr double LEVEL_FOLLOW_BLOCKS = 4096.0;
// The follower's gain, made up for the limiter, stays within
// 1 / LEVEL_FOLLOW_RANGE .. LEVEL_FOLLOW_RANGE (+-60 dB), times the gain.
constexpr double LEVEL_FOLLOW_RANGE = 1000.0;
// The most the follower makes up for what the limiter takes: 6 dB.
constexpr double LEVEL_MAKEUP_MAX = 4.0;
// The limiter's release: the gain rises by at most this factor per block,
// 10^(0.05 / 20) (0.05 dB: 20 dB in 6400 frames).
constexpr float LEVEL_RELEASE = 1.0232930f;

struct LevelStage {
    double inputPower;      // leaky sums of the squares over the blocks with
    double voicePower;      // sound: the effect's input, the stage's input,
    double unlimitedPower;  // and the stage's output before and after the
    double limitedPower;    // limiter
    double fillingPower;    // the block just filled's sum of squares, and
    double heldPower;       // the held block's, after the follower
    float follow;           // the follower's gain for the block just filled
    float limit;            // the limiter's gain at the start of the held block
    float heldNeed;         // the gain the held block's loudest sample allows
    uint32_t fill;          // frames of the block being filled
    uint32_t followed;      // blocks with sound so far
    float fillingInput[LEVEL_BLOCK_FRAMES];  // that block: the effect's input,
    float filling[LEVEL_BLOCK_FRAMES];       // the stage's input
    float held[LEVEL_BLOCK_FRAMES];   // the block before it, after the follower
    float ready[LEVEL_BLOCK_FRAMES];  // the block before that, limited
};

// The stage from the start: silence before the first frame, gains 1.
void ResetLevelStage(LevelStage *stage);

// One frame at a time, for n frames: x[i] the effect's input, y[i] the stage's
// input (both finite), `gain` the output gain as a factor; out[i] the stage's
// output, LEVEL_LOOKAHEAD frames behind y.  `out` may be `y` (not `x`).
void RunLevelStage(LevelStage *stage, const float *x, const float *y, float *out, size_t n, float gain);

// out[0..n-1]: the next n frames as if the input had ended in silence; the
// first LEVEL_LOOKAHEAD of them are the last frames of the input.
void FlushLevelStage(LevelStage *stage, float *out, size_t n);

}  // namespace quorbel

#endif  // QUORBEL_LIVE_LEVEL_STAGE_H
