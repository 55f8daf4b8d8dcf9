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
}

int16_t ToOutputSample(double y) {
    const double v = y * OUTPUT_SCALE;
    if (!(v == v)) return 0;  // NaN: an unstable filter has blown up
    // Truncation toward zero maps [32767, 32768) to 32767 and (-32769, -32768]
    // to -32768, so comparing before the conversion saturates exactly.
    if (v >= 32767.0) return 32767;
    if (v <= -32768.0) return -32768;
    return static_cast<int16_t>(static_cast<int32_t>(v));
}

// Stores x at ring slot n of a mirrored ring (see voice_engine.h).
template <int MIRROR>
static inline void StoreMirrored(double *ring, int n, double x) {
    ring[MIRROR + n] = x;
    if (n >= RING_SIZE - MIRROR) ring[n - (RING_SIZE - MIRROR)] = x;
}

void ProcessFrames(VoiceEngineState *state, const int16_t *in, int16_t *out,
                   size_t count) {
    const double *a = state->coeffs;
    for (size_t i = 0; i < count; ++i) {
        const int n = state->writeIndex;

        // 1. Store the input.
        StoreMirrored<INPUT_MIRROR>(state->inputRing, n,
                                    static_cast<double>(in[i]) * INPUT_SCALE);

        // 2. Refresh point: the first refresh falls on frame 512, then every
        //    512 frames, always after the frame's own sample is stored.
        if (state->sinceRefresh >= ANALYSIS_INTERVAL) {
            RefreshCoefficients(state);
            state->sinceRefresh = 0;
        }
        state->sinceRefresh += 1;

        // 3. Excitation.
        double y = (state->framesDone % PULSE_PERIOD == 0)
                       ? std::sqrt(state->windowPower)
                       : 0.0;

        // 4. All-pole filter; past[OUTPUT_MIRROR - j] is the output j frames
        //    back, subtracted in the order j = 1 .. 28.
        const double *past = state->outputRing + n;
        for (int j = 1; j <= LPC_ORDER; ++j) y = y - past[OUTPUT_MIRROR - j] * a[j];
        StoreMirrored<OUTPUT_MIRROR>(state->outputRing, n, y);

        // 5. Output conversion.
        out[i] = ToOutputSample(y);

        // 6. Advance.
        state->writeIndex = (n + 1 == RING_SIZE) ? 0 : n + 1;
        state->framesDone += 1;
    }
}

int16_t ProcessFrame(VoiceEngineState *state, int16_t sample) {
    int16_t out;
    ProcessFrames(state, &sample, &out, 1);
    return out;
}

}  // namespace quorbel
