// SPDX-License-Identifier: MIT
#include "live/robot_voice.h"

#include <cmath>

namespace quorbel {

namespace {

// A control's value: the host's number clamped to [lo, hi], the default when
// the port is not connected or holds NaN.
float ControlValue(const float *port, float lo, float hi, float fallback) {
    if (port == nullptr) return fallback;
    const float v = *port;
    if (!(v == v)) return fallback;
    return v < lo ? lo : (v > hi ? hi : v);
}

// The pulse period to run at: the one set in frames, else the pitch port's
// (an unconnected port asks for the default).
int32_t PeriodFrames(const RobotVoice *voice) {
    if (voice->period > 0) return voice->period;
    return PitchPeriod(voice->pitch == nullptr ? PITCH_DEFAULT : *voice->pitch);
}

// v held within +-OUTPUT_LIMIT; infinities go to the limit.
float Bounded(float v) {
    return v < -OUTPUT_LIMIT ? -OUTPUT_LIMIT : (v > OUTPUT_LIMIT ? OUTPUT_LIMIT : v);
}

// A float sample the engine may take: infinities and NaN, which would stay
// in the filter's history until the next activation, come in as silence.
float FiniteSample(float s) {
    return std::isfinite(s) ? s : 0.0f;
}

// True when in[0..count-1] are all finite.  No early exit, so the loop
// vectorises.
bool AllFinite(const float *in, size_t count) {
    bool finite = true;
    for (size_t i = 0; i < count; ++i) finite &= std::isfinite(in[i]);
    return finite;
}

}  // namespace

// 128 * 2^(-pitch / 12) stays within 16..1024 for the clamped pitch (2^-3
// and 2^3 are exact); pitch 0 gives 128 exactly.
int32_t PitchPeriod(float semitones) {
    const double pitch = ControlValue(&semitones, PITCH_MIN, PITCH_MAX, PITCH_DEFAULT);
    const double frames = double(PULSE_PERIOD) * std::exp2(-pitch / 12.0);
    const int32_t period = static_cast<int32_t>(frames + 0.5);
    return period < PERIOD_MIN ? PERIOD_MIN : (period > PERIOD_MAX ? PERIOD_MAX : period);
}

void SetRobotVoicePeriod(RobotVoice *voice, int32_t frames) {
    voice->period = frames < 0 ? 1 : frames;
    SetPulsePeriod(&voice->engine, PeriodFrames(voice));
}

void ResetRobotVoice(RobotVoice *voice) {
    ResetEngine(&voice->engine);
    SetPulsePeriod(&voice->engine, PeriodFrames(voice));
}

void ConnectRobotVoicePort(RobotVoice *voice, size_t port, void *data) {
    switch (port) {
    case PORT_INPUT: voice->input = static_cast<const float *>(data); break;
    case PORT_OUTPUT: voice->output = static_cast<float *>(data); break;
    case PORT_PITCH: voice->pitch = static_cast<const float *>(data); break;
    case PORT_MIX: voice->mix = static_cast<const float *>(data); break;
    case PORT_GAIN: voice->gain = static_cast<const float *>(data); break;
    case PORT_LATENCY: voice->latency = static_cast<float *>(data); break;
    default: break;
    }
}

void RunRobotVoice(RobotVoice *voice, size_t frames) {
    if (voice->latency != nullptr) *voice->latency = 0.0f;
    SetPulsePeriod(&voice->engine, PeriodFrames(voice));
    if (frames == 0 || voice->input == nullptr || voice->output == nullptr) return;

    const float mix = ControlValue(voice->mix, MIX_MIN, MIX_MAX, MIX_DEFAULT);
    const float gainDb = ControlValue(voice->gain, GAIN_DB_MIN, GAIN_DB_MAX, GAIN_DB_DEFAULT);
    // Fully wet at unity gain the engine writes the output itself; a block
    // of finite samples then goes to it in one piece, so that it can overlap
    // each refresh's analysis with the frames before it that the block holds.
    const bool engineOnly = mix == 1.0f && gainDb == 0.0f;
    if (engineOnly && AllFinite(voice->input, frames)) {
        ProcessFramesFloat(&voice->engine, voice->input, voice->output, frames);
        return;
    }

    const float gain = engineOnly ? 1.0f : float(std::pow(10.0, double(gainDb) / 20.0));
    const float wetShare = gain * mix;
    const float dryShare = gain * (1.0f - mix);

    for (size_t done = 0; done < frames;) {
        const size_t left = frames - done;
        const size_t n = left < CHUNK_FRAMES ? left : CHUNK_FRAMES;
        const float *in = voice->input + done;
        float *out = voice->output + done;
        for (size_t i = 0; i < n; ++i) voice->dry[i] = FiniteSample(in[i]);
        if (engineOnly) {
            ProcessFramesFloat(&voice->engine, voice->dry, out, n);
        } else {
            ProcessFramesFloat(&voice->engine, voice->dry, voice->wet, n);
            for (size_t i = 0; i < n; ++i)
                out[i] = Bounded(wetShare * voice->wet[i] + dryShare * voice->dry[i]);
        }
        done += n;
    }
}

}  // namespace quorbel
