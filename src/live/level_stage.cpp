// SPDX-License-Identifier: MIT
#include "live/level_stage.h"

#include <cmath>

namespace quorbel {

namespace {

constexpr double FOLLOW_DECAY = 1.0 - 1.0 / LEVEL_FOLLOW_BLOCKS;
constexpr uint32_t BLOCK = uint32_t(LEVEL_BLOCK_FRAMES);
constexpr uint32_t LANES = BLOCK / 2;
constexpr uint32_t FOLLOW_EVERY = 4;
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

double Leaky(double sum, double block) {
    const double v = sum * FOLLOW_DECAY + block;
    return v < POWER_FLOOR ? 0.0 : v;
}

// The follower's gain for the block just filled, its sums taken in first;
// worked out again every FOLLOW_EVERY blocks with sound.  Without sound the
// gain does not matter: it stays as it was.  What the limiter took of the
// power so far is made up, within LEVEL_MAKEUP_MAX: the square of the gain
// is (input / voice) x (unlimited / limited), in one division.
void Follow(LevelStage *stage, float gain) {
    const double voice = BlockPower(stage->filling);
    stage->fillingPower = voice;
    if (!(voice > 0.0)) return;
    stage->inputPower = Leaky(stage->inputPower, BlockPower(stage->fillingInput));
    stage->voicePower = Leaky(stage->voicePower, voice);
    if (stage->followed++ % FOLLOW_EVERY != 0 || !(stage->voicePower > 0.0)) return;
    double num = stage->inputPower, den = stage->voicePower;
    if (stage->limitedPower > 0.0) {
        const double most = LEVEL_MAKEUP_MAX * LEVEL_MAKEUP_MAX * stage->limitedPower;
        num *= stage->unlimitedPower < most ? stage->unlimitedPower : most;
        den *= stage->limitedPower;
    }
    double square = num / den;
    constexpr double lowest = 1.0 / (LEVEL_FOLLOW_RANGE * LEVEL_FOLLOW_RANGE);
    constexpr double highest = LEVEL_FOLLOW_RANGE * LEVEL_FOLLOW_RANGE;
    square = square < lowest ? lowest : (square > highest ? highest : square);
    stage->follow = float(std::sqrt(square) * double(gain));
}

// The block just filled is whole: it takes the follower's gain, and the held
// block before it, now that the gain at its end is known, is limited into
// `ready`.  What the limiter took of the held block's power is counted at
// the gain of its middle.
void CompleteBlock(LevelStage *stage, float gain) {
    Follow(stage, gain);
    const float follow = stage->follow;
    float lane[LANES];
    for (uint32_t i = 0; i < LANES; ++i) {
        const float a = stage->filling[i] * follow, b = stage->filling[i + LANES] * follow;
        stage->filling[i] = a;
        stage->filling[i + LANES] = b;
        const float fa = std::fabs(a), fb = std::fabs(b);
        lane[i] = fa > fb ? fa : fb;
    }
    for (uint32_t width = LANES / 2; width > 0; width /= 2)
        for (uint32_t i = 0; i < width; ++i) lane[i] = lane[i] > lane[i + width] ? lane[i] : lane[i + width];
    const float peak = lane[0];
    const float need = peak > LEVEL_CEILING ? LEVEL_CEILING / peak : 1.0f;
    float end = stage->limit * LEVEL_RELEASE;
    end = stage->heldNeed < end ? stage->heldNeed : end;
    end = need < end ? need : end;
    const float start = stage->limit, step = (end - start) / float(BLOCK);
    for (uint32_t i = 0; i < BLOCK; ++i) {
        stage->ready[i] = stage->held[i] * (start + step * float(i));
        stage->held[i] = stage->filling[i];
    }
    if (stage->heldPower > 0.0) {
        const double middle = 0.5 * (double(start) + double(end));
        stage->unlimitedPower = Leaky(stage->unlimitedPower, stage->heldPower);
        stage->limitedPower = Leaky(stage->limitedPower, stage->heldPower * middle * middle);
    }
    stage->heldPower = stage->fillingPower * double(follow) * double(follow);
    stage->limit = end;
    stage->heldNeed = need;
}

// Frames x[0..n-1], y[0..n-1] in (n at most what the block being filled
// still takes), the frames LEVEL_LOOKAHEAD before them out.
void RunSegment(LevelStage *stage, const float *x, const float *y, float *out, uint32_t n, float gain) {
    const uint32_t p = stage->fill;
    if (p == 0 && n == BLOCK) {
        // A whole block: the same steps in loops of a fixed length.
        for (uint32_t i = 0; i < BLOCK; ++i) {
            stage->fillingInput[i] = x[i];
            stage->filling[i] = y[i];
        }
        for (uint32_t i = 0; i + 1 < BLOCK; ++i) out[i] = stage->ready[i + 1];
        CompleteBlock(stage, gain);
        out[BLOCK - 1] = stage->ready[0];
        return;
    }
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
