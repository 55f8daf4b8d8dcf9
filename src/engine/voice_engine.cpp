// SPDX-License-Identifier: MIT
// Pulse-excited resynthesis: the per-frame step of the voice engine.
#include "engine/voice_engine.h"

#include <cmath>
#include <cstring>

#if defined(__FAST_MATH__)
#error "the engine's output is defined bit for bit; build without -ffast-math"
#endif

namespace quorbel {

void ResetEngine(VoiceEngineState *state) {
    std::memset(state, 0, sizeof *state);
    state->coeffs[0] = 1.0;
    state->pulsePeriod = PULSE_PERIOD;
}

void SetPulsePeriod(VoiceEngineState *state, int32_t frames) {
    state->pulsePeriod = frames < 1 ? 1 : frames;
}


// Stores x at ring slot n of a mirrored ring (see voice_engine.h).
template <int MIRROR>
static inline void StoreMirrored(double *ring, int n, double x) {
    ring[MIRROR + n] = x;
    if (n >= RING_SIZE - MIRROR) ring[n - (RING_SIZE - MIRROR)] = x;
}

// Stores in[0..count-1] as the inputs of the next `count` frames (step 1),
// at ring slots writeIndex, writeIndex + 1, ...  Only the analysis reads the
// input ring, so storing a frame's input ahead of its other steps changes
// nothing, as long as it stays within the ring's reach (count <= WINDOW_LENGTH).
template <class S>
static void StoreInputs(VoiceEngineState *state, const typename S::Sample *in, size_t count) {
    double *ring = state->inputRing + INPUT_MIRROR;  // ring[slot]
    size_t n = size_t(state->writeIndex);
    while (count > 0) {
        // The slots up to the end of the ring, then their mirror copies.
        const size_t run = count < RING_SIZE - n ? count : RING_SIZE - n;
        for (size_t i = 0; i < run; ++i) ring[n + i] = S::In(in[i]);
        const size_t mirrored = n > RING_SIZE - INPUT_MIRROR ? n : RING_SIZE - INPUT_MIRROR;
        if (n + run > mirrored)
            std::memcpy(ring + mirrored - RING_SIZE, ring + mirrored, (n + run - mirrored) * sizeof(double));
        in += run;
        count -= run;
        n = (n + run == RING_SIZE) ? 0 : n + run;
    }
}

// Steps 3 to 6 of `count` frames whose inputs are stored and in which no
// refresh falls.  When `work` is given, it advances by a piece after every
// frame, so that its independent arithmetic runs while the filter chain of
// the frame waits on its dependent subtractions.
template <class S>
static void SynthesizeFrames(VoiceEngineState *state, typename S::Sample *out, size_t count,
                             RefreshWork *work) {
    double a[LPC_ORDER + 1];  // coeffs, constant between refreshes
    for (int j = 0; j <= LPC_ORDER; ++j) a[j] = state->coeffs[j];
    const double pulse = std::sqrt(state->windowPower);
    int n = state->writeIndex;
    // The output one frame back, kept in a register: it feeds the first
    // subtraction of the next frame.
    double last = state->outputRing[OUTPUT_MIRROR + n - 1];
    // Frames until the next one whose framesDone is a multiple of the period.
    const uint64_t period = uint64_t(state->pulsePeriod);
    const uint64_t phase = state->framesDone % period;
    uint64_t untilPulse = phase == 0 ? 0 : period - phase;
    // The extremes of y, for peakLevel: two comparisons off the filter
    // chain's path.  NaN compares false and is passed over.
    double highest = 0.0, lowest = 0.0;

    for (size_t i = 0; i < count; ++i) {
        // 3. Excitation.
        double y = 0.0;
        if (untilPulse == 0) {
            y = pulse;
            untilPulse = period;
        }
        untilPulse -= 1;

        // 4. All-pole filter; past[OUTPUT_MIRROR - j] is the output j frames
        //    back, subtracted in the order j = 1 .. 28.
        const double *past = state->outputRing + n;
        y = y - last * a[1];
#pragma GCC unroll 32
        for (int j = 2; j <= LPC_ORDER; ++j) y = y - past[OUTPUT_MIRROR - j] * a[j];
        StoreMirrored<OUTPUT_MIRROR>(state->outputRing, n, y);
        last = y;

        // 5. Output conversion.
        out[i] = S::Out(y);
        highest = y > highest ? y : highest;
        lowest = y < lowest ? y : lowest;

        // The next piece of the analysis of the coming refresh.
        if (work != nullptr) AdvanceRefresh(work);

        // 6. Advance.
        n = (n + 1 == RING_SIZE) ? 0 : n + 1;
        state->writeIndex = n;
        state->framesDone += 1;
        state->sinceRefresh += 1;
    }
    const double high = highest * OUTPUT_SCALE, low = -(lowest * OUTPUT_SCALE);
    double peak = state->peakLevel;
    peak = high > peak ? high : peak;
    peak = low > peak ? low : peak;
    state->peakLevel = peak;
}

template <class S>
static void ProcessFramesOf(VoiceEngineState *state, const typename S::Sample *in,
                            typename S::Sample *out, size_t count) {
    size_t i = 0;
    while (i < count) {
        // Frames before the next refresh frame, and whether that frame is in
        // this block.  The first refresh falls on frame 512, then one every
        // 512 frames, always after the frame's own sample is stored.
        const size_t untilRefresh =
            state->sinceRefresh >= ANALYSIS_INTERVAL ? 0 : size_t(ANALYSIS_INTERVAL - state->sinceRefresh);
        if (untilRefresh >= count - i) {
            StoreInputs<S>(state, in + i, count - i);
            SynthesizeFrames<S>(state, out + i, count - i, nullptr);
            return;
        }

        // The refresh frame's input is at hand, and with it the whole window
        // of the refresh: store it, and run the refresh's analysis while the
        // frames before the refresh run through the filter.
        StoreInputs<S>(state, in + i, untilRefresh + 1);
        const int refreshSlot = int((state->writeIndex + untilRefresh) % RING_SIZE);
        RefreshWork work;
        StartRefresh(&work, state, refreshSlot);
        SynthesizeFrames<S>(state, out + i, untilRefresh, &work);

        // 2. Refresh point of the refresh frame, then its steps 3 to 6.
        FinishRefresh(state, &work);
        state->sinceRefresh = 0;
        SynthesizeFrames<S>(state, out + i + untilRefresh, 1, nullptr);
        i += untilRefresh + 1;
    }
}

void ProcessFrames(VoiceEngineState *state, const int16_t *in, int16_t *out, size_t count) {
    ProcessFramesOf<Int16Samples>(state, in, out, count);
}

void ProcessFramesFloat(VoiceEngineState *state, const float *in, float *out, size_t count) {
    ProcessFramesOf<FloatSamples>(state, in, out, count);
}

void ProcessFramesUnsaturated(VoiceEngineState *state, const float *in, float *out, size_t count) {
    ProcessFramesOf<UnsaturatedSamples>(state, in, out, count);
}

int16_t ProcessFrame(VoiceEngineState *state, int16_t sample) {
    int16_t out;
    ProcessFrames(state, &sample, &out, 1);
    return out;
}

}  // namespace quorbel
