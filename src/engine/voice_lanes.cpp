// SPDX-License-Identifier: MIT
// Several recordings through the voice engine at once: the steps of the
// lanes around their arithmetic (voice_lanes_kernel.h), the choice of its
// build, and recordings in memory handed to the lanes in turn.
#include "engine/voice_lanes.h"

#include <cmath>
#include <cstring>

#include "engine/voice_lanes_kernel.h"

#if defined(__FAST_MATH__)
#error "the engine's output is defined bit for bit; build without -ffast-math"
#endif

namespace quorbel {

#if defined(QUORBEL_LANES_AVX2)
// voice_lanes_avx2.cpp: the same arithmetic built with AVX2.
void RefreshLanesAvx2(VoiceLanes *lanes, const int32_t *refresh);
void SynthesizeLanesAvx2(VoiceLanes *lanes);
#endif

namespace {

bool ProcessorRunsAvx2() {
#if defined(QUORBEL_LANES_AVX2)
    // The compiler's check looks at the processor and at whether the system
    // saves the vector registers.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
}

// Two doubles a vector register (SSE2, NEON).
constexpr int PORTABLE_WIDTH = 2;

void RefreshLanesPortable(VoiceLanes *lanes, const int32_t *refresh) {
    switch (lanes->lanes) {
    case 1: RefreshLanes<1, PORTABLE_WIDTH>(lanes, refresh); break;
    case 2: RefreshLanes<2, PORTABLE_WIDTH>(lanes, refresh); break;
    case 4: RefreshLanes<4, PORTABLE_WIDTH>(lanes, refresh); break;
    default: RefreshLanes<8, PORTABLE_WIDTH>(lanes, refresh); break;
    }
}

void SynthesizeLanesPortable(VoiceLanes *lanes) {
    switch (lanes->lanes) {
    case 1: SynthesizeLanes<1, PORTABLE_WIDTH>(lanes); break;
    case 2: SynthesizeLanes<2, PORTABLE_WIDTH>(lanes); break;
    case 4: SynthesizeLanes<4, PORTABLE_WIDTH>(lanes); break;
    default: SynthesizeLanes<8, PORTABLE_WIDTH>(lanes); break;
    }
}

// Lane s's columns back to the engine's start values: filter and history
// zero, a[0] = 1, no pulse.  Its input rows need none: a lane's first
// refresh reads only its own recording's samples.
void ClearLane(VoiceLanes *lanes, int s) {
    const int k = lanes->lanes;
    for (int r = 0; r < LANE_OUTPUT_ROWS; ++r) lanes->output[r * k + s] = 0.0;
    lanes->coeffs[s] = 1.0;
    for (int j = 1; j <= LPC_ORDER; ++j) lanes->coeffs[j * k + s] = 0.0;
    lanes->pulse[s] = 0.0;
}

// The first frame of this block at which lane s's pulse falls (LANE_BLOCK
// or more: none), the next ones following every pulsePeriod frames.
int FirstPulse(const VoiceLanes *lanes, int s) {
    const uint64_t period = uint64_t(lanes->pulsePeriod[s]);
    const uint64_t phase = lanes->framesDone[s] % period;
    const uint64_t until = phase == 0 ? 0 : period - phase;
    return until < uint64_t(LANE_BLOCK) ? int(until) : LANE_BLOCK;
}

template <class S>
void StepLanesOf(VoiceLanes *lanes, const typename S::Sample *const *in, typename S::Sample *const *out,
                 const int32_t *count) {
    const int k = lanes->lanes;
    int32_t frames[LANES_MAX];
    int32_t refresh[LANES_MAX];
    for (int s = 0; s < k; ++s) {
        int32_t c = lanes->ended[s] != 0 ? 0 : count[s];
        c = c < 0 ? 0 : (c > LANE_BLOCK ? LANE_BLOCK : c);
        frames[s] = c;
        // A recording's blocks start on frames 0, 512, 1024, ...: its
        // refresh frames are the first frames of its blocks after the first.
        refresh[s] = c > 0 && lanes->framesDone[s] >= uint64_t(ANALYSIS_INTERVAL);
    }

    // 1. The inputs into their rows; zeros past the end of a short block.
    double *x = lanes->input + LANE_BLOCK * k;
    for (int s = 0; s < k; ++s) {
        const int c = frames[s];
        for (int i = 0; i < c; ++i) x[i * k + s] = S::In(in[s][i]);
        for (int i = c; i < LANE_BLOCK; ++i) x[i * k + s] = 0.0;
    }

    // 2. The refreshes due on the block's first frame.
    bool anyRefresh = false;
    for (int s = 0; s < k; ++s) anyRefresh = anyRefresh || refresh[s] != 0;
    const bool wide = lanes->wide != 0;
    if (anyRefresh) {
#if defined(QUORBEL_LANES_AVX2)
        if (wide) RefreshLanesAvx2(lanes, refresh);
        else
#endif
            RefreshLanesPortable(lanes, refresh);
    }

    // 3. The pulses of the lanes that run, at the heights just refreshed.
    for (int s = 0; s < k; ++s) {
        if (frames[s] == 0) continue;
        for (int i = FirstPulse(lanes, s); i < LANE_BLOCK; i += lanes->pulsePeriod[s])
            lanes->excitation[i * k + s] = lanes->pulse[s];
    }

    // 4. The filter of every lane.
#if defined(QUORBEL_LANES_AVX2)
    if (wide) SynthesizeLanesAvx2(lanes);
    else
#endif
        SynthesizeLanesPortable(lanes);
    (void)wide;

    // 5. The outputs, and each lane's peak as ProcessFrames keeps it: the
    // extremes of y over its frames, NaN passed over.  The extremes are
    // kept in PEAK_CHAINS chains over the frames in turn, so that no chain
    // waits for the one comparison before it; the largest of the chains'
    // is the largest of all (each starts at +0 and takes only values
    // strictly beyond it, so equal extremes are the same bits).
    constexpr int PEAK_CHAINS = 4;
    const double *y = lanes->output + LPC_ORDER * k;
    for (int s = 0; s < k; ++s) {
        const int c = frames[s];
        typename S::Sample *o = out[s];
        double highs[PEAK_CHAINS] = {}, lows[PEAK_CHAINS] = {};
        int i = 0;
        for (; i + PEAK_CHAINS <= c; i += PEAK_CHAINS) {
            for (int u = 0; u < PEAK_CHAINS; ++u) {
                const double v = y[(i + u) * k + s];
                o[i + u] = S::Out(v);
                highs[u] = v > highs[u] ? v : highs[u];
                lows[u] = v < lows[u] ? v : lows[u];
            }
        }
        for (; i < c; ++i) {
            const double v = y[i * k + s];
            o[i] = S::Out(v);
            highs[0] = v > highs[0] ? v : highs[0];
            lows[0] = v < lows[0] ? v : lows[0];
        }
        double highest = 0.0, lowest = 0.0;
        for (int u = 0; u < PEAK_CHAINS; ++u) {
            highest = highs[u] > highest ? highs[u] : highest;
            lowest = lows[u] < lowest ? lows[u] : lowest;
        }
        const double high = highest * OUTPUT_SCALE, low = -(lowest * OUTPUT_SCALE);
        double peak = lanes->peakLevel[s];
        peak = high > peak ? high : peak;
        peak = low > peak ? low : peak;
        lanes->peakLevel[s] = peak;
    }

    // 6. Advance: the pulses taken out again, this block's inputs and its
    // last 28 outputs moved to the front, the lanes that ran short ended.
    for (int s = 0; s < k; ++s) {
        if (frames[s] == 0) continue;
        for (int i = FirstPulse(lanes, s); i < LANE_BLOCK; i += lanes->pulsePeriod[s])
            lanes->excitation[i * k + s] = 0.0;
    }
    std::memcpy(lanes->input, lanes->input + LANE_BLOCK * k, sizeof(double) * LANE_BLOCK * k);
    std::memmove(lanes->output, lanes->output + LANE_BLOCK * k, sizeof(double) * LPC_ORDER * k);
    for (int s = 0; s < k; ++s) {
        lanes->framesDone[s] += uint64_t(frames[s]);
        if (frames[s] < LANE_BLOCK) {
            lanes->ended[s] = 1;
            ClearLane(lanes, s);
        }
    }
}

}  // namespace

int32_t LanesForProcessor() { return ProcessorRunsAvx2() ? 8 : 4; }

void ResetLanes(VoiceLanes *lanes, int32_t count, LaneKernel kernel) {
    std::memset(lanes, 0, sizeof *lanes);
    // The builds hold 1, 2, 4 or 8 lanes; other counts round up.
    int32_t k = 1;
    while (k < count && k < LANES_MAX) k *= 2;
    lanes->lanes = k;
    lanes->wide = kernel == LANE_KERNEL_BEST && ProcessorRunsAvx2() ? 1 : 0;
    for (int s = 0; s < k; ++s) {
        lanes->pulsePeriod[s] = PULSE_PERIOD;
        lanes->ended[s] = 1;
        ClearLane(lanes, s);
    }
}

void StartLane(VoiceLanes *lanes, int32_t lane) {
    if (lane < 0 || lane >= lanes->lanes) return;
    ClearLane(lanes, lane);
    lanes->framesDone[lane] = 0;
    lanes->pulsePeriod[lane] = PULSE_PERIOD;
    lanes->windowPower[lane] = 0.0;
    lanes->peakLevel[lane] = 0.0;
    lanes->ended[lane] = 0;
}

void SetLanePeriod(VoiceLanes *lanes, int32_t lane, int32_t frames) {
    if (lane < 0 || lane >= lanes->lanes) return;
    lanes->pulsePeriod[lane] = frames < 1 ? 1 : frames;
}

void LaneEngineState(const VoiceLanes *lanes, int32_t lane, VoiceEngineState *state) {
    ResetEngine(state);
    if (lane < 0 || lane >= lanes->lanes) return;
    const int k = lanes->lanes, s = lane;
    const uint64_t frames = lanes->framesDone[s];
    // The ring slots of the last LANE_BLOCK inputs (input rows 0..511 after
    // a step) and of the last LPC_ORDER outputs (output rows 0..27): all
    // that the next refresh and the filter read.  Frames before the
    // recording's start are the reset's zeros.
    const int n = int(frames % RING_SIZE);
    double *inputs = state->inputRing + INPUT_MIRROR, *outputs = state->outputRing + OUTPUT_MIRROR;
    for (int t = 1; t <= LANE_BLOCK && uint64_t(t) <= frames; ++t)
        inputs[(n - t + RING_SIZE) % RING_SIZE] = lanes->input[(LANE_BLOCK - t) * k + s];
    for (int t = 1; t <= LPC_ORDER && uint64_t(t) <= frames; ++t)
        outputs[(n - t + RING_SIZE) % RING_SIZE] = lanes->output[(LPC_ORDER - t) * k + s];
    for (int m = 0; m < INPUT_MIRROR; ++m) state->inputRing[m] = inputs[RING_SIZE - INPUT_MIRROR + m];
    for (int m = 0; m < OUTPUT_MIRROR; ++m) state->outputRing[m] = outputs[RING_SIZE - OUTPUT_MIRROR + m];
    state->writeIndex = n;
    state->framesDone = frames;
    // A block's last frame leaves sinceRefresh at 512 once a block is done:
    // the next frame refreshes.
    state->sinceRefresh = frames == 0 ? 0 : ANALYSIS_INTERVAL;
    state->pulsePeriod = lanes->pulsePeriod[s];
    for (int j = 0; j <= LPC_ORDER; ++j) state->coeffs[j] = lanes->coeffs[j * k + s];
    state->windowPower = lanes->windowPower[s];
    state->peakLevel = lanes->peakLevel[s];
}

void StepLanes(VoiceLanes *lanes, const int16_t *const *in, int16_t *const *out, const int32_t *count) {
    StepLanesOf<Int16Samples>(lanes, in, out, count);
}

void StepLanesFloat(VoiceLanes *lanes, const float *const *in, float *const *out, const int32_t *count) {
    StepLanesOf<FloatSamples>(lanes, in, out, count);
}

void RunRecordings(VoiceLanes *lanes, LaneRecording *recordings, size_t count) {
    const int k = lanes->lanes;
    for (int s = 0; s < k; ++s) lanes->ended[s] = 1;
    size_t next = 0;               // the next recording to take a lane
    size_t held[LANES_MAX];        // the recording each lane runs
    size_t done[LANES_MAX] = {};   // its frames done
    bool running[LANES_MAX] = {};
    for (;;) {
        bool any = false;
        const int16_t *in[LANES_MAX] = {};
        int16_t *out[LANES_MAX] = {};
        int32_t frames[LANES_MAX] = {};
        for (int s = 0; s < k; ++s) {
            if (!running[s]) {
                // Recordings without frames have nothing to run.
                while (next < count && recordings[next].frames == 0) recordings[next++].peakLevel = 0.0;
                if (next == count) continue;
                held[s] = next++;
                done[s] = 0;
                running[s] = true;
                StartLane(lanes, s);
                SetLanePeriod(lanes, s, recordings[held[s]].pulsePeriod);
            }
            const LaneRecording &r = recordings[held[s]];
            const size_t left = r.frames - done[s];
            frames[s] = int32_t(left < size_t(LANE_BLOCK) ? left : size_t(LANE_BLOCK));
            in[s] = r.in + done[s];
            out[s] = r.out + done[s];
            any = true;
        }
        if (!any) return;
        StepLanes(lanes, in, out, frames);
        for (int s = 0; s < k; ++s) {
            if (!running[s]) continue;
            done[s] += size_t(frames[s]);
            if (done[s] == recordings[held[s]].frames) {
                recordings[held[s]].peakLevel = lanes->peakLevel[s];
                running[s] = false;
                // A recording of whole blocks ends with its lane still open.
                lanes->ended[s] = 1;
                ClearLane(lanes, s);
            }
        }
    }
}

}  // namespace quorbel
