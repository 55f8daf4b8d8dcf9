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
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/voice_lanes.h"

namespace quorbel {
namespace {

// K lanes as P vectors of V doubles, V at most W, the doubles of one of the
// processor's vector registers (wider vectors would be split by the
// compiler, often through memory).  The compiler's vector extension: every
// operation is done element by element with the rounding of the scalar one,
// or one element at a time where the processor has no vectors of doubles.
// V doubles side by side; one is a plain double (the compiler would keep a
// vector of one element in memory).  Row: the same read and written in
// place in an array of doubles.
template <int V>
struct LaneVector {
    typedef double Vector __attribute__((vector_size(V * sizeof(double))));
    typedef double Row __attribute__((vector_size(V * sizeof(double)), aligned(sizeof(double)), may_alias));
};
template <>
struct LaneVector<1> {
    typedef double Vector;
    typedef double Row __attribute__((may_alias));
};

template <int K, int W>
struct LaneTypes {
    static constexpr int V = K < W ? K : W;
    static constexpr int P = K / V;
    typedef typename LaneVector<V>::Vector Vector;
    typedef typename LaneVector<V>::Row Row;
    typedef int64_t Mask __attribute__((vector_size(V * sizeof(double))));
};

// Piece p of row `row` of an array of rows of K doubles, and back.
#define QUORBEL_LANE_LOAD(v, rows, row, p) \
    ((v) = *reinterpret_cast<const typename LaneTypes<K, W>::Row *>((rows) + (row) * K + (p) * LaneTypes<K, W>::V))
#define QUORBEL_LANE_STORE(rows, row, p, v) \
    (*reinterpret_cast<typename LaneTypes<K, W>::Row *>((rows) + (row) * K + (p) * LaneTypes<K, W>::V) = (v))

// The autocorrelation of every lane's window for the lags LO .. LO + G - 1
// (those up to LPC_ORDER), their sums held in locals: a group of lags small
// enough for the registers keeps them out of memory.  rows[r * K + s] is
// input row r of lane s; the window's newest sample is row LANE_BLOCK, and
// step t (t = 0 .. 512) takes the sample t frames before it, x[m], adding
// x[m + k] x[m] to lag k for every k <= t: lag k receives its products in
// the order 0, 1, ..., 512 - k frames back, newest first, as in
// vocal_tract.cpp.  sums[k * K + s]: lag k of lane s.
template <int K, int W, int LO, int G>
inline void LaneAutocorrelation(const double *__restrict rows, double *__restrict sums) {
    typedef typename LaneTypes<K, W>::Vector Vector;
    constexpr int P = LaneTypes<K, W>::P;
    constexpr int HI = LO + G - 1 < LPC_ORDER ? LO + G - 1 : LPC_ORDER;  // the group's last lag
    constexpr int N = HI - LO + 1;
    Vector acc[N][P];
    for (int q = 0; q < N; ++q)
        for (int p = 0; p < P; ++p) acc[q][p] = Vector{} * 0.0;
    // Steps in which only the lags up to t have a product.
    for (int t = LO; t < HI; ++t) {
        const int older = LANE_BLOCK - t;  // row of x[m]; row older + k is x[m + k]
        for (int p = 0; p < P; ++p) {
            Vector x0;
            QUORBEL_LANE_LOAD(x0, rows, older, p);
            for (int k = LO; k <= t; ++k) {
                Vector xk;
                QUORBEL_LANE_LOAD(xk, rows, older + k, p);
                acc[k - LO][p] = acc[k - LO][p] + xk * x0;
            }
        }
    }
    for (int t = HI; t < WINDOW_LENGTH; ++t) {
        const int older = LANE_BLOCK - t;
#pragma GCC unroll 8
        for (int p = 0; p < P; ++p) {
            Vector x0;
            QUORBEL_LANE_LOAD(x0, rows, older, p);
#pragma GCC unroll 32
            for (int k = 0; k < N; ++k) {
                Vector xk;
                QUORBEL_LANE_LOAD(xk, rows, older + LO + k, p);
                acc[k][p] = acc[k][p] + xk * x0;
            }
        }
    }
    for (int q = 0; q < N; ++q)
        for (int p = 0; p < P; ++p) QUORBEL_LANE_STORE(sums, LO + q, p, acc[q][p]);
}

template <int K, int W, int G, int LO>
inline void LaneAutocorrelationFrom(const double *__restrict rows, double *__restrict sums) {
    LaneAutocorrelation<K, W, LO, G>(rows, sums);
    if constexpr (LO + G <= LPC_ORDER) LaneAutocorrelationFrom<K, W, G, LO + G>(rows, sums);
}

// The analysis of every lane's window (vocal_tract.cpp), its results
// replacing coeffs, windowPower and pulse of the lanes whose refresh[s] is
// set.  Twelve vector registers hold sums.
template <int K, int W>
inline void RefreshLanes(VoiceLanes *lanes, const int32_t *refresh) {
    typedef typename LaneTypes<K, W>::Vector Vector;
    constexpr int P = LaneTypes<K, W>::P;
    constexpr int G = 12 / P < 1 ? 1 : 12 / P;
    double sums[(LPC_ORDER + 1) * K];
    LaneAutocorrelationFrom<K, W, G, 0>(lanes->input, sums);

    double power[K], a[(LPC_ORDER + 1) * K];
    for (int p = 0; p < P; ++p) {
        Vector r[LPC_ORDER + 1];
        for (int k = 0; k <= LPC_ORDER; ++k) {
            QUORBEL_LANE_LOAD(r[k], sums, k, p);
            r[k] = r[k] * WINDOW_SCALE;
        }
        // The Levinson-Durbin recursion in every lane; rows i - 1 and i of
        // M alternate between two arrays.
        Vector E = r[0];
        Vector rowA[LPC_ORDER + 1], rowB[LPC_ORDER + 1];
        Vector *before = rowA, *row = rowB;
        for (int i = 1; i <= LPC_ORDER; ++i) {
            Vector acc = r[i];
            for (int j = 1; j <= i - 1; ++j) acc = acc + r[i - j] * before[j];
            // The guard of vocal_tract.cpp: no division by a zero error,
            // reflections up to magnitude 2.  A refused lane's quotient is
            // computed and dropped.  (No function takes or gives a vector:
            // where a target has no vector registers that would change
            // its calling convention.)
            const Vector quotient = -(acc / E);
            Vector k;
            if constexpr (LaneTypes<K, W>::V == 1) {
                k = (E != 0.0 && std::fabs(acc) <= 2.0 * std::fabs(E)) ? quotient : 0.0;
            } else {
                typedef typename LaneTypes<K, W>::Mask Mask;
                const Mask magnitude = Mask{} + INT64_MAX;  // every bit but the sign: |x|
                const Vector absAcc = (Vector)((Mask)acc & magnitude);
                const Vector absE = (Vector)((Mask)E & magnitude);
                const Mask admitted = (E != 0.0) & (absAcc <= 2.0 * absE);
                k = (Vector)((Mask)quotient & admitted);
            }
            row[i] = k;
            E = (1.0 - k * k) * E;
            for (int j = 1; j <= i - 1; ++j) row[j] = before[j] + k * before[i - j];
            Vector *done = row;
            row = before;
            before = done;
        }
        QUORBEL_LANE_STORE(power, 0, p, r[0]);
        for (int j = 1; j <= LPC_ORDER; ++j) QUORBEL_LANE_STORE(a, j, p, before[j]);
    }
    for (int s = 0; s < K; ++s) {
        if (refresh[s] == 0) continue;
        lanes->windowPower[s] = power[s];
        lanes->pulse[s] = std::sqrt(power[s]);
        lanes->coeffs[s] = 1.0;
        for (int j = 1; j <= LPC_ORDER; ++j) lanes->coeffs[j * K + s] = a[j * K + s];
    }
}

// Steps 3 and 4 of the block's LANE_BLOCK frames in every lane: the
// excitation rows plus the filter, the taps subtracted j = 1 .. 28 in turn.
template <int K, int W>
inline void SynthesizeLanes(VoiceLanes *lanes) {
    typedef typename LaneTypes<K, W>::Vector Vector;
    constexpr int P = LaneTypes<K, W>::P;
    const double *__restrict a = lanes->coeffs;  // constant within the block
    double *__restrict y = lanes->output;
    const double *__restrict e = lanes->excitation;
    Vector last[P];  // the output one frame back, the first tap's
    for (int p = 0; p < P; ++p) QUORBEL_LANE_LOAD(last[p], y, LPC_ORDER - 1, p);
    for (int i = 0; i < LANE_BLOCK; ++i) {
        // Row i + LPC_ORDER - j of y: the output j frames back.
        Vector v[P];
        for (int p = 0; p < P; ++p) {
            Vector c;
            QUORBEL_LANE_LOAD(v[p], e, i, p);
            QUORBEL_LANE_LOAD(c, a, 1, p);
            v[p] = v[p] - last[p] * c;
        }
#pragma GCC unroll 32
        for (int j = 2; j <= LPC_ORDER; ++j) {
            for (int p = 0; p < P; ++p) {
                Vector past, c;
                QUORBEL_LANE_LOAD(past, y, i + LPC_ORDER - j, p);
                QUORBEL_LANE_LOAD(c, a, j, p);
                v[p] = v[p] - past * c;
            }
        }
        for (int p = 0; p < P; ++p) {
            QUORBEL_LANE_STORE(y, LPC_ORDER + i, p, v[p]);
            last[p] = v[p];
        }
    }
}

#undef QUORBEL_LANE_LOAD
#undef QUORBEL_LANE_STORE

}  // namespace
}  // namespace quorbel

#endif  // QUORBEL_ENGINE_VOICE_LANES_KERNEL_H
