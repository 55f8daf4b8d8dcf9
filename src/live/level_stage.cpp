// SPDX-License-Identifier: MIT
#include "live/level_stage.h"

#include <cmath>

namespace quorbel {

namespace {

constexpr double FOLLOW_DECAY = 1.0 - 1.0 / LEVEL_FOLLOW_BLOCKS;
constexpr uint32_t BLOCK = uint32_t(LEVEL_BLOCK_FRAMES);
constexpr uint32_t LANES = BLOCK / 2;
static_assert(BLOCK % 2 == 0, "a block's sums run in two halves");

// The leaky sums fall to zero after a long silence instead of running
// through the subnormal numbers.
constexpr double POWER_FLOOR = 1e-200;

// The sum of the squares of v[0..BLOCK-1], always in the same order: in
// LANES lanes, then the lanes pairwise (so that it vectorises).
double BlockPower(const float *v) {
    float lane[LANES];
    for (uint32_t i = 0; i < LANES; ++i) lane[i] = v[i] * v[i] + v[i + LANES] * v[i + LANES];
    for (uint32_t width = LANES / 2; width > 0; width /= 2)
        for (uint32_t i = 0; i < width; ++i) lane[i] = lane[i] + lane[i + width];
    return double(lane[0]);
}

// The largest |v[0..BLOCK-1]|.
float BlockPeak(const float *v) {
    float lane[LANES];
    for (uint32_t i = 0; i < LANES; ++i) {
        const float a = std::fabs(v[i]), b = std::fabs(v[i + LANES]);
        lane[i] = a > b ? a : b;
    }
    for (uint32_t width = LANES / 2; width > 0; width /= 2)
        for (uint32_t i = 0; i < width; ++i) lane[i] = lane[i] > lane[i + width] ? lane[i] : lane[i + width];
    return lane[0];
}

double Leaky(double sum, double block) {
    const double v = sum * FOLLOW_DECAY + block;
    return v < POWER_FLOOR ? 0.0 : v;
}

// The follower's gain for the block just filled, its sums taken in first.
// Without sound the gain does not matter: it stays as it was.
void Follow(LevelStage *stage, float gain) {
    const double voice = BlockPower(stage->filling);
    if (!(voice > 0.0)) return;
    stage->inputPower = Leaky(stage->inputPower, BlockPower(stage->fillingInput));
    stage->voicePower = Leaky(stage->voicePower, voice);
    if (!(stage->voicePower > 0.0)) return;
    double ratio = std::sqrt(stage->inputPower / stage->voicePower);
    ratio = ratio < 1.0 / LEVEL_FOLLOW_RANGE ? 1.0 / LEVEL_FOLLOW_RANGE
            : ratio > LEVEL_FOLLOW_RANGE    ? LEVEL_FOLLOW_RANGE
                                            : ratio;
    // What the limiter took of the power so far is made up, within
    // LEVEL_MAKEUP_MAX.
    double makeup = 1.0;
    if (stage->limitedPower > 0.0) makeup = std::sqrt(stage->unlimitedPower / stage->limitedPower);
    makeup = makeup > LEVEL_MAKEUP_MAX ? LEVEL_MAKEUP_MAX : makeup;
    stage->follow = float(ratio * makeup * double(gain));
}

// The block just filled is whole: it takes the follower's gain, and the held
// block before it, now that the gain at its end is known, is limited into
// `ready`.
void CompleteBlock(LevelStage *stage, float gain) {
    Follow(stage, gain);
    const float follow = stage->follow;
    for (uint32_t i = 0; i < BLOCK; ++i) stage->filling[i] = stage->filling[i] * follow;
    const float peak = BlockPeak(stage->filling);
    const float need = peak > LEVEL_CEILING ? LEVEL_CEILING / peak : 1.0f;
    float end = stage->limit * LEVEL_RELEASE;
    end = stage->heldNeed < end ? stage->heldNeed : end;
    end = need < end ? need : end;
    const float start = stage->limit, step = (end - start) / float(BLOCK);
    for (uint32_t i = 0; i < BLOCK; ++i) stage->ready[i] = stage->held[i] * (start + step * float(i));
    const double unlimited = BlockPower(stage->held);
    if (unlimited > 0.0) {
        stage->unlimitedPower = Leaky(stage->unlimitedPower, unlimited);
        stage->limitedPower = Leaky(stage->limitedPower, BlockPower(stage->ready));
    }
    for (uint32_t i = 0; i < BLOCK; ++i) stage->held[i] = stage->filling[i];
    stage->limit = end;
    stage->heldNeed = need;
}

// Frames x[0..n-1], y[0..n-1] in (n at most what the block being filled
// still takes), the frames LEVEL_LOOKAHEAD before them out.
void RunSegment(LevelStage *stage, const float *x, const float *y, float *out, uint32_t n, float gain) {
    const uint32_t p = stage->fill;
    for (uint32_t i = 0; i < n; ++i) {
        stage->fillingInput[p + i] = x[i];
        stage->filling[p + i] = y[i];
    }
    // Frame p + i leaves ready[p + i + 1]; the block's last frame, once the
    // block is whole, the first of the block just limited.
    const bool whole = p + n == BLOCK;
    const uint32_t before = whole ? n - 1 : n;
    for (uint32_t i = 0; i < before; ++i) out[i] = stage->ready[p + i + 1];
    stage->fill = p + n;
    if (!whole) return;
    CompleteBlock(stage, gain);
    stage->fill = 0;
    out[n - 1] = stage->ready[0];
}

}  // namespace

void ResetLevelStage(LevelStage *stage) {
    *stage = LevelStage{};
    stage->follow = 1.0f;
    stage->limit = 1.0f;
    stage->heldNeed = 1.0f;
}

void RunLevelStage(LevelStage *stage, const float *x, const float *y, float *out, size_t n, float gain) {
    for (size_t done = 0; done < n;) {
        const size_t room = BLOCK - stage->fill;
        const uint32_t k = uint32_t(n - done < room ? n - done : room);
        RunSegment(stage, x + done, y + done, out + done, k, gain);
        done += k;
    }
}

void FlushLevelStage(LevelStage *stage, float *out, size_t n) {
    // Silence leaves the follower's gain as it is.
    static constexpr float silence[BLOCK] = {};
    for (size_t done = 0; done < n;) {
        const size_t room = BLOCK - stage->fill;
        const uint32_t k = uint32_t(n - done < room ? n - done : room);
        RunSegment(stage, silence, silence, out + done, k, 1.0f);
        done += k;
    }
}

}  // namespace quorbel
