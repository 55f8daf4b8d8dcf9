/* SPDX-License-Identifier: MIT */
// The voice engine: pulse-excited resynthesis through an all-pole filter
// whose coefficients are re-estimated from the input every 512 frames.
//
// Numeric conventions (everything below is IEEE double, evaluated in the
// written order; the build forbids contraction into fused multiply-add):
//   - a 16-bit input sample s is x = s * 2^-15, so -1 <= x < 1; a float
//     input sample is taken as it is (a 16-bit sample arrives as s / 32768,
//     which is the same x);
//   - the predictor is A(z) = 1 + sum_{j=1..28} a[j] z^-j with a[0] = 1.0
//     always; synthesis runs 1 / A(z): y = e - sum_j y[n-j] a[j], the taps
//     subtracted in the order j = 1, 2, ..., 28;
//   - the excitation e is sqrt(windowPower) on frames whose count is a
//     multiple of the pulse period (PULSE_PERIOD unless set), else 0;
//   - v = y * 32767.0, saturated to [-32768, 32767], NaN giving 0, is the
//     output level: 16-bit outputs are v truncated toward zero, float
//     outputs are v * 2^-15 rounded to float.  Unsaturated float outputs
//     (for a gain applied after the engine) are v * 2^-15 with v held only
//     within +-2^31.
//
// The per-frame step, whose numbers the sources refer to:
//   1. Store the input: inputRing[writeIndex] = x.
//   2. Refresh point: when sinceRefresh >= ANALYSIS_INTERVAL, the analysis
//      (vocal_tract.cpp) replaces coeffs[1..28] and windowPower from the
//      WINDOW_LENGTH newest inputs and sinceRefresh restarts at 0; then
//      sinceRefresh increases by 1.  The first refresh falls on frame 512.
//   3. Excitation: e as above, from framesDone.
//   4. All-pole filter: y = e - sum_{j=1..28} outputRing[writeIndex - j] a[j],
//      j ascending, ring indices modulo RING_SIZE; outputRing[writeIndex] = y.
//   5. Output conversion: y to a 16-bit or float sample, as above.
//   6. Advance: writeIndex = (writeIndex + 1) mod RING_SIZE; framesDone += 1.
#ifndef QUORBEL_ENGINE_VOICE_ENGINE_H
#define QUORBEL_ENGINE_VOICE_ENGINE_H

#include <cstddef>
#include <cstdint>

namespace quorbel {

constexpr int RING_SIZE = 1000;          // slots of each sample ring
constexpr int LPC_ORDER = 28;            // order of the prediction filter
constexpr int PULSE_PERIOD = 128;        // frames from one pulse to the next, by default
constexpr int ANALYSIS_INTERVAL = 512;   // frames from one refresh to the next
// The analysis window is the newest ANALYSIS_INTERVAL + 1 samples: the frame
// being refreshed plus the 512 before it.
constexpr int WINDOW_LENGTH = ANALYSIS_INTERVAL + 1;
constexpr double INPUT_SCALE = 1.0 / 32768.0;  // 2^-15
constexpr double OUTPUT_SCALE = 32767.0;       // 32767, not 32768
constexpr double WINDOW_SCALE = 1.0 / 512.0;   // every lag is divided by 512

// Each ring is stored with a mirror in front of it so that the values a frame
// reads are contiguous and no tap needs a remainder: slot i of a ring lives
// at [MIRROR + i], and [m] for m < MIRROR repeats slot RING_SIZE - MIRROR + m.
// Then the value t frames before slot n is always at [MIRROR + n - t] for
// t <= MIRROR.
constexpr int INPUT_MIRROR = WINDOW_LENGTH - 1;  // the analysis looks 512 back
constexpr int OUTPUT_MIRROR = LPC_ORDER;         // the filter looks 28 back

static_assert(INPUT_MIRROR < RING_SIZE && OUTPUT_MIRROR < RING_SIZE,
              "mirrors must be shorter than the ring");
static_assert(ANALYSIS_INTERVAL % PULSE_PERIOD == 0,
              "at the default period, every refresh frame is a pulse frame");

// Per-call working state.  One record per call; ResetEngine gives it its
// start values.  Everything is fixed-size: nothing is allocated per frame.
struct VoiceEngineState {
    double inputRing[INPUT_MIRROR + RING_SIZE];    // x = s * 2^-15, mirrored
    double outputRing[OUTPUT_MIRROR + RING_SIZE];  // filter outputs y, mirrored
    int32_t writeIndex;       // ring slot of the current frame, 0..RING_SIZE-1
    uint64_t framesDone;      // frames completed in this call; the pulse clock
    int32_t sinceRefresh;     // frames since the last coefficient refresh
    int32_t pulsePeriod;      // frames from one pulse to the next, >= 1
    double coeffs[LPC_ORDER + 1];  // a[0..28]; a[0] is always 1.0
    double windowPower;       // r[0] of the last analysis window
    double peakLevel;         // the largest |v| so far, NaN aside: above
                              // 32767, outputs were held at full scale
};

// Puts every field of *state to its start value: rings zero, counters zero,
// coeffs = {1, 0, ..., 0}, windowPower = 0, pulsePeriod = PULSE_PERIOD,
// peakLevel = 0.
void ResetEngine(VoiceEngineState *state);

// Sets the pulse period to `frames`, at least 1; the pulses fall on the
// frames whose framesDone is a multiple of it, from the next frame on.
void SetPulsePeriod(VoiceEngineState *state, int32_t frames);

// Ring slot `slot` (0..RING_SIZE-1) of the input and output rings.
inline double InputRingSlot(const VoiceEngineState *state, int slot) {
    return state->inputRing[INPUT_MIRROR + slot];
}
inline double OutputRingSlot(const VoiceEngineState *state, int slot) {
    return state->outputRing[OUTPUT_MIRROR + slot];
}

// The analysis of one refresh, done a piece at a time so that its arithmetic
// can run between the frames of the filter chain before the refresh frame.
// Nothing of the engine state changes until FinishRefresh.  The pieces:
//   - the autocorrelation, in WINDOW_LENGTH steps.  Step s (s = 0 .. 512)
//     takes x[m], the sample s frames before the window's newest, and adds
//     x[m + k] x[m] to the sum of every lag k <= s.  Lag k thus receives its
//     products x[n - t] x[n - t - k] in the order t = s - k = 0, 1, ...,
//     512 - k: newest first, one after the other, exactly as a lag-by-lag
//     loop adds them;
//   - the Levinson-Durbin recursion, one order per piece (vocal_tract.cpp).
struct RefreshWork {
    const double *newest;       // newest[-s]: the sample s frames before the
                                // window's newest, s = 0 .. WINDOW_LENGTH - 1
    int nextStep;               // next autocorrelation step; WINDOW_LENGTH when done
    int nextOrder;              // next order of the recursion; LPC_ORDER + 1 when done
    double sum[LPC_ORDER + 1];  // sum[k]: lag k's products added so far
    double r[LPC_ORDER + 1];    // normalised autocorrelation, lags 0..28
    double E;                   // prediction error of the last order done
    // M[i][j]: coefficient j of the order-i predictor.  Every entry read has
    // been written earlier in the same refresh.
    double M[LPC_ORDER + 1][LPC_ORDER + 1];
};

// Begins the refresh whose window ends at input ring slot `newestSlot` and
// runs the first LPC_ORDER autocorrelation steps, those in which not every
// lag has a product yet; the remaining steps are alike.  The window's samples
// must stay in the ring until the refresh is finished.
void StartRefresh(RefreshWork *work, const VoiceEngineState *state, int newestSlot);

// One autocorrelation step for lags 0 .. LPC_ORDER: sum[k] += x[k] * x[0].
// The lags are independent, so the compiler may do them in vector lanes;
// every lane still multiplies, then adds, exactly as written.
inline void AutocorrelationStepAllLags(double *__restrict sum, const double *__restrict x) {
    const double older = x[0];
    sum[0] = sum[0] + x[0] * older;
#pragma GCC unroll 32
    for (int k = 1; k <= LPC_ORDER; ++k) sum[k] = sum[k] + x[k] * older;
}

// The next order of the recursion; the autocorrelation must be done.
void LevinsonOrder(RefreshWork *work);

// Runs the next piece, if one is left.
inline void AdvanceRefresh(RefreshWork *work) {
    const int s = work->nextStep;
    if (s < WINDOW_LENGTH) {
        AutocorrelationStepAllLags(work->sum, work->newest - s);  // x[0] = x[m], x[k] = x[m + k]
        work->nextStep = s + 1;
    } else if (work->nextOrder <= LPC_ORDER) {
        LevinsonOrder(work);
    }
}

// Runs the pieces left, then replaces coeffs[1..28] and windowPower with the
// result.  Does not touch sinceRefresh.
void FinishRefresh(VoiceEngineState *state, RefreshWork *work);

// Output conversion (step 5): y * 32767 truncated toward zero, saturated,
// NaN -> 0.  Inline, so that every loop over outputs has it in place.
inline int16_t ToOutputSample(double y) {
    const double v = y * OUTPUT_SCALE;
    if (!(v == v)) return 0;  // NaN: an unstable filter has blown up
    // Truncation toward zero maps [32767, 32768) to 32767 and (-32769, -32768]
    // to -32768, so comparing before the conversion saturates exactly.
    if (v >= 32767.0) return 32767;
    if (v <= -32768.0) return -32768;
    return static_cast<int16_t>(static_cast<int32_t>(v));
}

// Output conversion for float outputs: y * 32767, saturated as above, then
// scaled by 2^-15, so a result r is within one 16-bit step of
// ToOutputSample(y) / 32768 (|32768 r - ToOutputSample(y)| <= 1).
inline float ToOutputFloat(double y) {
    const double v = y * OUTPUT_SCALE;
    if (!(v == v)) return 0.0f;
    if (v >= 32767.0) return float(32767.0 * INPUT_SCALE);
    if (v <= -32768.0) return -1.0f;
    return static_cast<float>(v * INPUT_SCALE);  // exact scaling, then one rounding
}

// Output conversion without the 16-bit saturation: v = y * 32767 held
// within +-2^31 (so any gain after it stays finite), NaN -> 0, then scaled
// by 2^-15.
inline float ToUnsaturatedFloat(double y) {
    constexpr double LIMIT = 2147483648.0;  // 2^31
    const double v = y * OUTPUT_SCALE;
    if (!(v == v)) return 0.0f;
    if (v >= LIMIT) return float(LIMIT * INPUT_SCALE);
    if (v <= -LIMIT) return float(-LIMIT * INPUT_SCALE);
    return static_cast<float>(v * INPUT_SCALE);
}

// The sample formats of the block steps: how an input sample becomes x
// (step 1) and how y becomes an output sample (step 5).
struct Int16Samples {
    using Sample = int16_t;
    static double In(int16_t s) { return static_cast<double>(s) * INPUT_SCALE; }
    static int16_t Out(double y) { return ToOutputSample(y); }
};
struct FloatSamples {
    using Sample = float;
    static double In(float s) { return static_cast<double>(s); }
    static float Out(double y) { return ToOutputFloat(y); }
};
struct UnsaturatedSamples {
    using Sample = float;
    static double In(float s) { return static_cast<double>(s); }
    static float Out(double y) { return ToUnsaturatedFloat(y); }
};

// The per-frame step: one input sample in, one output sample out; advances
// writeIndex and framesDone, refreshing the analysis when it is due.
int16_t ProcessFrame(VoiceEngineState *state, int16_t sample);

// in: [0..count-1] input samples, out: [0..count-1] output samples.
// Exactly `count` successive ProcessFrame steps; `in` and `out` may alias.
void ProcessFrames(VoiceEngineState *state, const int16_t *in, int16_t *out,
                   size_t count);

// The same steps on float samples (see the conventions above): in[i] is
// taken as x exactly, out[i] is ToOutputFloat(y).  `in` and `out` may alias.
void ProcessFramesFloat(VoiceEngineState *state, const float *in, float *out,
                        size_t count);

// The same steps, out[i] being ToUnsaturatedFloat(y): where v stays within
// [-32768, 32767] it is ToOutputFloat(y) exactly.  `in` and `out` may alias.
void ProcessFramesUnsaturated(VoiceEngineState *state, const float *in, float *out,
                              size_t count);

}  // namespace quorbel

#endif  // QUORBEL_ENGINE_VOICE_ENGINE_H
