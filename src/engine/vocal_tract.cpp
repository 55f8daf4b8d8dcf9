// SPDX-License-Identifier: MIT
// Vocal-tract analysis: autocorrelation of the newest WINDOW_LENGTH input
// samples and a Levinson-Durbin recursion to order LPC_ORDER.
//
// With n the slot of the newest sample and x[n - t] the sample t frames back:
//
//   r[k] = 2^-9 * sum_{t = 0 .. 512 - k} x[n - t] x[n - t - k],  k = 0..28
//          (513 - k products, newest first, every lag divided by 512)
//   windowPower = r[0]
//
//   E[0] = r[0]
//   for i = 1 .. 28:
//     acc  = r[i] + sum_{j = 1 .. i-1} r[i - j] M[i-1][j]       (j ascending)
//     K[i] = -(acc / E[i-1])  if E[i-1] != 0 and |acc| <= 2 |E[i-1]|, else 0
//     M[i][i] = K[i]
//     E[i] = (1 - K[i] K[i]) E[i-1]
//     M[i][j] = M[i-1][j] + K[i] M[i-1][i-j],  j = 1 .. i-1
//   a[0] = 1, a[j] = M[28][j]
#include "engine/voice_engine.h"

#include <cmath>
#include <cstring>

namespace quorbel {

void StartRefresh(RefreshWork *work, const VoiceEngineState *state, int newestSlot) {
    // With the mirror layout (voice_engine.h) the WINDOW_LENGTH - 1 samples
    // before slot newestSlot lie right below it.
    work->newest = state->inputRing + INPUT_MIRROR + newestSlot;
    double sum[LPC_ORDER + 1] = {};  // local, so the sums stay in registers
    for (int s = 0; s < LPC_ORDER; ++s) {
        const double *x = work->newest - s;  // x[0] = x[m], x[k] = x[m + k]
        for (int k = 0; k <= s; ++k) sum[k] = sum[k] + x[k] * x[0];
    }
    for (int k = 0; k <= LPC_ORDER; ++k) work->sum[k] = sum[k];
    work->nextStep = LPC_ORDER;
    work->nextOrder = 1;
}

void LevinsonOrder(RefreshWork *work) {
    const int i = work->nextOrder;
    const double *r = work->r;
    double (*M)[LPC_ORDER + 1] = work->M;
    if (i == 1) {
        for (int k = 0; k <= LPC_ORDER; ++k) work->r[k] = work->sum[k] * WINDOW_SCALE;
        work->E = r[0];
    }
    const double E = work->E;  // prediction error of order i - 1

    double acc = r[i];
    for (int j = 1; j <= i - 1; ++j) acc = acc + r[i - j] * M[i - 1][j];

    // Guard: no division by a zero error, and reflection coefficients are
    // admitted up to magnitude 2 (beyond 1 the error turns negative and the
    // recursion simply goes on).
    const double K = (E != 0.0 && std::fabs(acc) <= 2.0 * std::fabs(E)) ? -(acc / E) : 0.0;

    M[i][i] = K;
    work->E = (1.0 - K * K) * E;
    for (int j = 1; j <= i - 1; ++j) M[i][j] = M[i - 1][j] + K * M[i - 1][i - j];
    work->nextOrder = i + 1;
}

// Autocorrelation steps [from, WINDOW_LENGTH) for the lags LO .. LO + 2 N - 1
// (plus lag LO + 2 N when `odd`), their sums held in pairs in locals.  The
// lags are independent, so running them a group at a time leaves every lag's
// additions in their order; a group small enough for the registers keeps the
// sums out of memory.  Each lane multiplies, then adds, exactly as written.
using DoublePair = double __attribute__((vector_size(16)));

template <int LO, int N, bool odd>
static void AutocorrelationStepsForLags(RefreshWork *work, int from) {
    DoublePair sum[N];
    double last = odd ? work->sum[LO + 2 * N] : 0.0;
    std::memcpy(sum, work->sum + LO, sizeof sum);
    for (int s = from; s < WINDOW_LENGTH; ++s) {
        const double *x = work->newest - s;  // x[0] = x[m], x[k] = x[m + k]
        const double older = x[0];
        const DoublePair olderPair = {older, older};
#pragma GCC unroll 8
        for (int p = 0; p < N; ++p) {
            DoublePair newer;
            std::memcpy(&newer, x + LO + 2 * p, sizeof newer);
            sum[p] = sum[p] + newer * olderPair;
        }
        if (odd) last = last + x[LO + 2 * N] * older;
    }
    std::memcpy(work->sum + LO, sum, sizeof sum);
    if (odd) work->sum[LO + 2 * N] = last;
}

void FinishRefresh(VoiceEngineState *state, RefreshWork *work) {
    // The autocorrelation steps left: all of them when the refresh frame is
    // the first of its block, as in a host's small blocks.
    if (work->nextStep < WINDOW_LENGTH) {
        static_assert(LPC_ORDER == 28, "lags 0..13, then 14..28");
        AutocorrelationStepsForLags<0, 7, false>(work, work->nextStep);
        AutocorrelationStepsForLags<14, 7, true>(work, work->nextStep);
        work->nextStep = WINDOW_LENGTH;
    }
    while (work->nextOrder <= LPC_ORDER) AdvanceRefresh(work);
    state->windowPower = work->r[0];
    state->coeffs[0] = 1.0;
    for (int j = 1; j <= LPC_ORDER; ++j) state->coeffs[j] = work->M[LPC_ORDER][j];
}

}  // namespace quorbel
