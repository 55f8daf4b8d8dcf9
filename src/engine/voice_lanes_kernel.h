/* SPDX-License-Identifier: MIT */
// The arithmetic of one step of the lanes (voice_lanes.h): the refresh's
// analysis and the all-pole filter over K lanes side by side.  Included by
// voice_lanes.cpp (the build every target has) and by voice_lanes_avx2.cpp
// (built with AVX2); everything here has internal linkage, so that neither
// build's code can stand in for the other's at link time.  Nothing here may
// call an inline function or template of external linkage for the same
// reason.
//
// Each lane's operations are those of voice_engine.cpp and vocal_tract.cpp,
// in their order; only the lanes are side by side.
#ifndef QUORBEL_ENGINE_VOICE_LANES_KERNEL_H
#define QUORBEL_ENGINE_VOICE_LANES_KERNEL_H

#include <cmath>

#include "engine/voice_lanes.h"

namespace quorbel {
namespace {

// The autocorrelation of every lane's window for the lags LO .. LO + G - 1
// (those up to LPC_ORDER), their sums held in locals: a group of lags small
// enough for the registers keeps them out of memory.  rows[r * K + s] is
// input row r of lane s; the window's newest sample is row LANE_BLOCK, and
// step t (t = 0 .. 512) takes the sample t frames before it, x[m], adding
// x[m + k] x[m] to lag k for every k <= t: lag k receives its products in
// the order 0, 1, ..., 512 - k frames back, newest first, as in
// vocal_tract.cpp.  sums[k * K + s]: lag k of lane s.
template <int K, int LO, int G>
inline void LaneAutocorrelation(const double *__restrict rows, double *__restrict sums) {
    constexpr int HI = LO + G - 1 < LPC_ORDER ? LO + G - 1 : LPC_ORDER;  // the group's last lag
    constexpr int N = HI - LO + 1;
    double acc[N * K];
    for (int q = 0; q < N * K; ++q) acc[q] = 0.0;
    // Steps in which only the lags up to t have a product.
    for (int t = LO; t < HI; ++t) {
        const double *older = rows + (LANE_BLOCK - t) * K;  // older[k * K + s]: x[m + k]
        for (int k = LO; k <= t; ++k)
            for (int s = 0; s < K; ++s) acc[(k - LO) * K + s] = acc[(k - LO) * K + s] + older[k * K + s] * older[s];
    }
    for (int t = HI; t < WINDOW_LENGTH; ++t) {
        const double *older = rows + (LANE_BLOCK - t) * K;
#pragma GCC unroll 32
        for (int k = 0; k < N; ++k)
            for (int s = 0; s < K; ++s) acc[k * K + s] = acc[k * K + s] + older[(LO + k) * K + s] * older[s];
    }
    for (int q = 0; q < N * K; ++q) sums[LO * K + q] = acc[q];
}

template <int K, int G, int LO>
inline void LaneAutocorrelationFrom(const double *__restrict rows, double *__restrict sums) {
    LaneAutocorrelation<K, LO, G>(rows, sums);
    if constexpr (LO + G <= LPC_ORDER) LaneAutocorrelationFrom<K, G, LO + G>(rows, sums);
}

// The analysis of every lane's window (vocal_tract.cpp), its results
// replacing coeffs, windowPower and pulse of the lanes whose refresh[s] is
// set.  ACC: the doubles of sums the registers hold at once.
template <int K, int ACC>
inline void RefreshLanes(VoiceLanes *lanes, const int32_t *refresh) {
    constexpr int G = ACC / K < 1 ? 1 : (ACC / K > LPC_ORDER + 1 ? LPC_ORDER + 1 : ACC / K);
    double sums[(LPC_ORDER + 1) * K];
    LaneAutocorrelationFrom<K, G, 0>(lanes->input, sums);

    double r[(LPC_ORDER + 1) * K];
    for (int q = 0; q < (LPC_ORDER + 1) * K; ++q) r[q] = sums[q] * WINDOW_SCALE;
    // The Levinson-Durbin recursion; rows i - 1 and i of M alternate
    // between two arrays, [j * K + s]: entry j of lane s.
    double E[K];
    double rowA[(LPC_ORDER + 1) * K], rowB[(LPC_ORDER + 1) * K];
    double *before = rowA, *row = rowB;
    for (int s = 0; s < K; ++s) E[s] = r[s];
    for (int i = 1; i <= LPC_ORDER; ++i) {
        double acc[K];
        for (int s = 0; s < K; ++s) acc[s] = r[i * K + s];
        for (int j = 1; j <= i - 1; ++j)
            for (int s = 0; s < K; ++s) acc[s] = acc[s] + r[(i - j) * K + s] * before[j * K + s];
        for (int s = 0; s < K; ++s) {
            // The guard of vocal_tract.cpp: no division by a zero error,
            // reflections up to magnitude 2.  The quotient of a refused lane
            // is computed and dropped.
            const double quotient = -(acc[s] / E[s]);
            const double k = (E[s] != 0.0 && std::fabs(acc[s]) <= 2.0 * std::fabs(E[s])) ? quotient : 0.0;
            row[i * K + s] = k;
            for (int j = 1; j <= i - 1; ++j) row[j * K + s] = before[j * K + s] + k * before[(i - j) * K + s];
            E[s] = (1.0 - k * k) * E[s];
        }
        double *done = row;
        row = before;
        before = done;
    }
    for (int s = 0; s < K; ++s) {
        if (refresh[s] == 0) continue;
        lanes->windowPower[s] = r[s];
        lanes->pulse[s] = std::sqrt(r[s]);
        lanes->coeffs[s] = 1.0;
        for (int j = 1; j <= LPC_ORDER; ++j) lanes->coeffs[j * K + s] = before[j * K + s];
    }
}

// Steps 3 and 4 of the block's LANE_BLOCK frames in every lane: the
// excitation rows plus the filter, the taps subtracted j = 1 .. 28 in turn.
template <int K>
inline void SynthesizeLanes(VoiceLanes *lanes) {
    double a[(LPC_ORDER + 1) * K];  // constant within the block
    for (int q = 0; q < (LPC_ORDER + 1) * K; ++q) a[q] = lanes->coeffs[q];
    double *y = lanes->output;
    const double *e = lanes->excitation;
    double last[K];
    for (int s = 0; s < K; ++s) last[s] = y[(LPC_ORDER - 1) * K + s];
    for (int i = 0; i < LANE_BLOCK; ++i) {
        const double *past = y + i * K;  // past[(LPC_ORDER - j) * K + s]: j frames back
        double v[K];
        for (int s = 0; s < K; ++s) v[s] = e[i * K + s];
        for (int s = 0; s < K; ++s) v[s] = v[s] - last[s] * a[K + s];
#pragma GCC unroll 32
        for (int j = 2; j <= LPC_ORDER; ++j)
            for (int s = 0; s < K; ++s) v[s] = v[s] - past[(LPC_ORDER - j) * K + s] * a[j * K + s];
        for (int s = 0; s < K; ++s) {
            y[(LPC_ORDER + i) * K + s] = v[s];
            last[s] = v[s];
        }
    }
}

}  // namespace
}  // namespace quorbel

#endif  // QUORBEL_ENGINE_VOICE_LANES_KERNEL_H
