// SPDX-License-Identifier: MIT
#include "live/robot_voice.h"

#include <cmath>
#include <cstdlib>
#include <cstdio>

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

// v held at full scale, within [-1, 1].
float FullScale(float v) {
    return v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v);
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

// The controls of one run, read once at its start.
struct Controls {
    float gainDb;
    bool autoLevel;   // level auto: through the level stage
    bool engineOnly;  // level exact, mix 1 and gain 0 dB: the engine's output itself
    float gain;       // the gain as a factor
    float wetShare;   // gain x mix
    float dryShare;   // gain x (1 - mix)
};

bool AutoLevel(const RobotVoice *voice) {
    return ControlValue(voice->level, LEVEL_EXACT, LEVEL_AUTO, LEVEL_DEFAULT) >= 0.5f;
}

Controls ReadControls(RobotVoice *voice) {
    SetPulsePeriod(&voice->engine, PeriodFrames(voice));
    const float mix = ControlValue(voice->mix, MIX_MIN, MIX_MAX, MIX_DEFAULT);
    Controls c;
    c.gainDb = ControlValue(voice->gain, GAIN_DB_MIN, GAIN_DB_MAX, GAIN_DB_DEFAULT);
    c.autoLevel = AutoLevel(voice);
    c.engineOnly = !c.autoLevel && mix == 1.0f && c.gainDb == 0.0f;
    c.gain = c.engineOnly ? 1.0f : float(std::pow(10.0, double(c.gainDb) / 20.0));
    c.wetShare = c.gain * mix;
    c.dryShare = c.gain * (1.0f - mix);
    return c;
}

// Frames of the next chunk: at most `left` and CHUNK_FRAMES, ending just
// after a refresh frame (frame 512, 1024, ...) when it ends within the
// chunk's reach.
size_t ChunkFrames(const VoiceEngineState *engine, size_t left) {
    const size_t past = size_t((engine->framesDone + ANALYSIS_INTERVAL - 1) % ANALYSIS_INTERVAL);
    const size_t n = CHUNK_FRAMES - past;
    return left < n ? left : n;
}

void TallyPeak(RobotVoiceTally *tally, const float *level, size_t n);

// voice->dry[0..n-1] (finite) through the engine, the mix and the level into
// voice->wet[0..n-1].  Mixed, with gain or levelled, the engine's output is
// taken before its 16-bit saturation, so that a lower gain lowers what the
// engine would have held at full scale instead of a held copy of it; at
// level exact the tally's peak is that level's.  At level auto the output is
// the level stage's, LEVEL_LOOKAHEAD frames behind, at the loudness of the
// input the voice is made from (of two channels, the chosen one, as a
// plugin on that channel alone makes it).
void RunChunk(RobotVoice *voice, const Controls &c, size_t n) {
    if (c.engineOnly) {
        ProcessFramesFloat(&voice->engine, voice->dry, voice->wet, n);
        return;
    }
    ProcessFramesUnsaturated(&voice->engine, voice->dry, voice->wet, n);
    for (size_t i = 0; i < n; ++i)
        voice->wet[i] = Bounded(c.wetShare * voice->wet[i] + c.dryShare * voice->dry[i]);
    if (c.autoLevel) {
        RunLevelStage(&voice->stage, voice->dry, voice->wet, voice->wet, n, c.gain);
        return;
    }
    TallyPeak(&voice->tally, voice->wet, n);
    for (size_t i = 0; i < n; ++i) voice->wet[i] = FullScale(voice->wet[i]);
}

// The chunk's outputs voice->wet[0..n-1] that are written: all, but for
// those AlignRobotVoice still drops.  Returns the first one's index.
size_t FirstKept(RobotVoice *voice, size_t n) {
    const size_t drop = voice->dropFrames < n ? voice->dropFrames : n;
    voice->dropFrames -= uint32_t(drop);
    return drop;
}

// The input of two-channel frame i for the chosen channel.
float StereoInput(const float *in, size_t i, StereoChannel channel) {
    const float first = FiniteSample(in[2 * i]), second = FiniteSample(in[2 * i + 1]);
    if (channel == STEREO_SECOND) return second;
    if (channel == STEREO_MIX) return 0.5f * (first + second);
    return first;
}

int16_t StereoInput(const int16_t *in, size_t i, StereoChannel channel) {
    if (channel == STEREO_SECOND) return in[2 * i + 1];
    if (channel == STEREO_MIX) return int16_t((int32_t(in[2 * i]) + int32_t(in[2 * i + 1])) / 2);
    return in[2 * i];
}

// Adds the two channels' largest samples of frames in[0..frames-1] to the
// tally, at full scale 1.
void TallyChannels(RobotVoiceTally *tally, const int16_t *in, size_t frames) {
    int32_t peak[2] = {0, 0};
    for (size_t i = 0; i < frames; ++i) {
        for (int k = 0; k < 2; ++k) {
            const int32_t s = in[2 * i + k];
            const int32_t a = s < 0 ? -s : s;
            peak[k] = a > peak[k] ? a : peak[k];
        }
    }
    for (int k = 0; k < 2; ++k) {
        const float level = float(peak[k]) / 32768.0f;
        if (level > tally->channelPeak[k]) tally->channelPeak[k] = level;
    }
}

void TallyChannels(RobotVoiceTally *tally, const float *in, size_t frames) {
    for (size_t i = 0; i < frames; ++i) {
        for (int k = 0; k < 2; ++k) {
            const float a = std::fabs(FiniteSample(in[2 * i + k]));
            if (a > tally->channelPeak[k]) tally->channelPeak[k] = a;
        }
    }
}

// A float output at the 16-bit scale: v = o * 32768, exact.  It is at full
// scale where its 16-bit sample is held (v >= 32767 or v <= -32768).
bool AtFullScale(float o) {
    const float v = o * 32768.0f;
    return v >= 32767.0f || v <= -32768.0f;
}

// Truncated toward zero and held within [-32768, 32767]: every v of
// [32767, 32768) truncates to 32767 as well, so the bounds can come first
// (and the loops over it vectorise).  `o` is finite.
int16_t ToInt16(float o) {
    const float v = o * 32768.0f;
    const float held = v < -32768.0f ? -32768.0f : (v > 32767.0f ? 32767.0f : v);
    return int16_t(int32_t(held));
}

// Adds 16-bit outputs out[0..count-1] to the tally.
void TallyWritten(RobotVoiceTally *tally, const int16_t *out, size_t count) {
    uint64_t held = 0;
    for (size_t i = 0; i < count; ++i) held += (out[i] == 32767) | (out[i] == -32768);
    tally->samples += count;
    tally->atFullScale += held;
}

// Takes the largest |level[0..n-1]| into the tally's peak.
void TallyPeak(RobotVoiceTally *tally, const float *level, size_t n) {
    float peak = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        const float a = std::fabs(level[i]);
        peak = a > peak ? a : peak;
    }
    const double scaled = double(peak) * 32768.0;
    if (scaled > tally->peak) tally->peak = scaled;
}

// Adds float outputs out[0..n-1], each written `copies` times, to the tally.
void TallyWritten(RobotVoiceTally *tally, const float *out, size_t n, size_t copies) {
    uint64_t held = 0;
    for (size_t i = 0; i < n; ++i) held += AtFullScale(out[i]);
    tally->samples += copies * n;
    tally->atFullScale += copies * held;
}

// The engine's own peak, for runs whose output is the engine's, saturated.
void TallyEnginePeak(RobotVoice *voice) {
    if (voice->engine.peakLevel > voice->tally.peak) voice->tally.peak = voice->engine.peakLevel;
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

// The range is taken as it is printed: rate / 1024 and rate / 16 are exact
// (a power of two apart from the rate), and a pitch within them gives a
// period within 16..1024 (at either end exactly: rate / (rate / 1024) is
// 1024).
int32_t HertzPeriod(double hertz, double sampleRate) {
    if (!(hertz > 0.0 && sampleRate > 0.0 && std::isfinite(hertz) && std::isfinite(sampleRate))) return 0;
    double lowest, highest;
    HertzRange(sampleRate, &lowest, &highest);
    if (!(hertz >= lowest && hertz <= highest)) return 0;
    const double frames = std::floor(sampleRate / hertz + 0.5);
    return static_cast<int32_t>(frames < PERIOD_MIN ? PERIOD_MIN : frames > PERIOD_MAX ? PERIOD_MAX : frames);
}

void HertzRange(double sampleRate, double *lowest, double *highest) {
    *lowest = sampleRate / PERIOD_MAX;
    *highest = sampleRate / PERIOD_MIN;
}

namespace {

// out: `value` in the fewest significant digits that read back as it (so
// "7.8125", "0.0009765625"): a bound printed is a bound taken.
void FormatExactly(char *out, size_t size, double value) {
    for (int digits = 6; digits <= 17; ++digits) {
        std::snprintf(out, size, "%.*g", digits, value);
        if (std::strtod(out, nullptr) == value) return;
    }
}

}  // namespace

void FormatHertzRange(char *out, size_t size, double pitchHz, double sampleRate) {
    double lowest, highest;
    HertzRange(sampleRate, &lowest, &highest);
    char low[32], high[32];
    FormatExactly(low, sizeof low, lowest);
    FormatExactly(high, sizeof high, highest);
    std::snprintf(out, size, "must be %s..%s Hz at %g Hz (rate / %d to rate / %d: a pulse every %d..%d frames), not %g",
                  low, high, sampleRate, int(PERIOD_MAX), int(PERIOD_MIN), int(PERIOD_MIN), int(PERIOD_MAX), pitchHz);
}

void SetRobotVoicePeriod(RobotVoice *voice, int32_t frames) {
    voice->period = frames < 0 ? 1 : frames;
    SetPulsePeriod(&voice->engine, PeriodFrames(voice));
}

void ResetRobotVoice(RobotVoice *voice) {
    ResetEngine(&voice->engine);
    SetPulsePeriod(&voice->engine, PeriodFrames(voice));
    voice->tally = RobotVoiceTally{};
    ResetLevelStage(&voice->stage);
    voice->dropFrames = 0;
    voice->feed = nullptr;
}

uint32_t RobotVoiceLatency(const RobotVoice *voice) {
    return AutoLevel(voice) ? uint32_t(LEVEL_LOOKAHEAD) : 0;
}

void AlignRobotVoice(RobotVoice *voice) {
    voice->dropFrames = RobotVoiceLatency(voice);
}

void ConnectRobotVoicePort(RobotVoice *voice, size_t port, void *data) {
    switch (port) {
    case PORT_INPUT: voice->input = static_cast<const float *>(data); break;
    case PORT_OUTPUT: voice->output = static_cast<float *>(data); break;
    case PORT_PITCH: voice->pitch = static_cast<const float *>(data); break;
    case PORT_MIX: voice->mix = static_cast<const float *>(data); break;
    case PORT_GAIN: voice->gain = static_cast<const float *>(data); break;
    case PORT_LATENCY: voice->latency = static_cast<float *>(data); break;
    case PORT_LEVEL: voice->level = static_cast<const float *>(data); break;
    default: break;
    }
}

void RunRobotVoice(RobotVoice *voice, size_t frames) {
    const Controls c = ReadControls(voice);
    if (voice->latency != nullptr) *voice->latency = c.autoLevel ? float(LEVEL_LOOKAHEAD) : 0.0f;
    if (frames == 0 || voice->input == nullptr || voice->output == nullptr) return;

    // Fully wet at unity gain the engine writes the output itself; a block
    // of finite samples then goes to it in one piece, so that it can overlap
    // each refresh's analysis with the frames before it that the block holds.
    if (c.engineOnly && AllFinite(voice->input, frames)) {
        ProcessFramesFloat(&voice->engine, voice->input, voice->output, frames);
        return;
    }
    for (size_t done = 0; done < frames;) {
        const size_t n = ChunkFrames(&voice->engine, frames - done);
        const float *in = voice->input + done;
        for (size_t i = 0; i < n; ++i) voice->dry[i] = FiniteSample(in[i]);
        RunChunk(voice, c, n);
        float *out = voice->output + done;
        for (size_t i = 0; i < n; ++i) out[i] = voice->wet[i];
        done += n;
    }
}

size_t RunRobotVoiceInt16(RobotVoice *voice, const int16_t *in, int16_t *out, size_t frames, uint16_t channels) {
    const Controls c = ReadControls(voice);
    const bool stereo = channels == 2;
    const size_t total = stereo ? frames : frames * channels;  // engine frames
    const size_t copies = stereo ? 2 : 1;
    if (stereo) TallyChannels(&voice->tally, in, frames);
    if (!stereo && frames > 0) voice->tally.otherThanTwo = true;

    // The engine's 16-bit steps: the library's own samples.
    if (c.engineOnly && !stereo) {
        if (voice->feed != nullptr) {
            voice->feed->run(voice->feed->context, &voice->engine, in, out, total);
        } else {
            ProcessFrames(&voice->engine, in, out, total);
        }
        TallyWritten(&voice->tally, out, total);
        TallyEnginePeak(voice);
        return total;
    }
    // The same with a feed, the chosen channel's frames a feed's buffer at
    // a time.
    if (c.engineOnly && voice->feed != nullptr) {
        const EngineFeed *feed = voice->feed;
        for (size_t done = 0; done < total;) {
            const size_t n = total - done < feed->capacity ? total - done : feed->capacity;
            const int16_t *src = in + 2 * done;
            for (size_t i = 0; i < n; ++i) feed->frames[i] = StereoInput(src, i, voice->channel);
            feed->run(feed->context, &voice->engine, feed->frames, feed->frames, n);
            int16_t *dst = out + 2 * done;
            for (size_t i = 0; i < n; ++i) dst[2 * i] = dst[2 * i + 1] = feed->frames[i];
            TallyWritten(&voice->tally, dst, 2 * n);
            done += n;
        }
        TallyEnginePeak(voice);
        return 2 * total;
    }
    size_t written = 0;  // engine frames written, at most those read
    for (size_t done = 0; done < total;) {
        const size_t n = ChunkFrames(&voice->engine, total - done);
        const int16_t *src = stereo ? in + 2 * done : in + done;
        size_t first = 0;
        if (c.engineOnly) {
            for (size_t i = 0; i < n; ++i) voice->words[i] = StereoInput(src, i, voice->channel);
            ProcessFrames(&voice->engine, voice->words, voice->words, n);
        } else {
            if (stereo) {
                for (size_t i = 0; i < n; ++i) voice->dry[i] = float(StereoInput(src, i, voice->channel)) / 32768.0f;
            } else {
                for (size_t i = 0; i < n; ++i) voice->dry[i] = float(src[i]) / 32768.0f;
            }
            RunChunk(voice, c, n);
            first = FirstKept(voice, n);
            for (size_t i = first; i < n; ++i) voice->words[i] = ToInt16(voice->wet[i]);
        }
        const size_t kept = n - first;
        int16_t *dst = out + copies * written;
        const int16_t *w = voice->words + first;
        if (stereo) {
            for (size_t i = 0; i < kept; ++i) dst[2 * i] = dst[2 * i + 1] = w[i];
        } else {
            for (size_t i = 0; i < kept; ++i) dst[i] = w[i];
        }
        TallyWritten(&voice->tally, dst, copies * kept);
        written += kept;
        done += n;
    }
    if (c.engineOnly) TallyEnginePeak(voice);
    return copies * written;
}

size_t RunRobotVoiceFloat(RobotVoice *voice, const float *in, float *out, size_t frames, uint16_t channels) {
    const Controls c = ReadControls(voice);
    const bool stereo = channels == 2;
    const size_t total = stereo ? frames : frames * channels;
    const size_t copies = stereo ? 2 : 1;
    if (stereo) TallyChannels(&voice->tally, in, frames);
    if (!stereo && frames > 0) voice->tally.otherThanTwo = true;
    if (c.engineOnly && !stereo && AllFinite(in, total)) {
        ProcessFramesFloat(&voice->engine, in, out, total);
        TallyWritten(&voice->tally, out, total, 1);
        TallyEnginePeak(voice);
        return total;
    }
    size_t written = 0;
    for (size_t done = 0; done < total;) {
        const size_t n = ChunkFrames(&voice->engine, total - done);
        if (stereo) {
            for (size_t i = 0; i < n; ++i) voice->dry[i] = StereoInput(in + 2 * done, i, voice->channel);
        } else {
            for (size_t i = 0; i < n; ++i) voice->dry[i] = FiniteSample(in[done + i]);
        }
        RunChunk(voice, c, n);
        const size_t first = FirstKept(voice, n), kept = n - first;
        const float *w = voice->wet + first;
        float *dst = out + copies * written;
        if (stereo) {
            for (size_t i = 0; i < kept; ++i) dst[2 * i] = dst[2 * i + 1] = w[i];
        } else {
            for (size_t i = 0; i < kept; ++i) dst[i] = w[i];
        }
        TallyWritten(&voice->tally, w, kept, copies);
        written += kept;
        done += n;
    }
    if (c.engineOnly) TallyEnginePeak(voice);
    return copies * written;
}

namespace {

// The level stage's held outputs into voice->wet[0..]: LEVEL_LOOKAHEAD
// frames of silence in, those AlignRobotVoice still drops left out.
// Returns the index of the first kept; the last is LEVEL_LOOKAHEAD - 1.
size_t FlushHeld(RobotVoice *voice) {
    if (!AutoLevel(voice)) {
        voice->dropFrames = 0;
        return LEVEL_LOOKAHEAD;
    }
    FlushLevelStage(&voice->stage, voice->wet, LEVEL_LOOKAHEAD);
    return FirstKept(voice, LEVEL_LOOKAHEAD);
}

}  // namespace

size_t FinishRobotVoiceInt16(RobotVoice *voice, int16_t *out, uint16_t channels, bool lastFrameOnce) {
    const size_t first = FlushHeld(voice), kept = LEVEL_LOOKAHEAD - first;
    if (kept == 0) return 0;
    size_t samples = kept;
    if (channels == 2) {
        for (size_t i = 0; i < kept; ++i) out[2 * i] = out[2 * i + 1] = ToInt16(voice->wet[first + i]);
        samples = 2 * kept - (lastFrameOnce ? 1 : 0);
    } else {
        for (size_t i = 0; i < kept; ++i) out[i] = ToInt16(voice->wet[first + i]);
    }
    TallyWritten(&voice->tally, out, samples);
    return samples;
}

size_t FinishRobotVoiceFloat(RobotVoice *voice, float *out, uint16_t channels) {
    const size_t first = FlushHeld(voice), kept = LEVEL_LOOKAHEAD - first;
    const size_t copies = channels == 2 ? 2 : 1;
    const float *w = voice->wet + first;
    for (size_t i = 0; i < kept; ++i)
        for (size_t k = 0; k < copies; ++k) out[copies * i + k] = w[i];
    TallyWritten(&voice->tally, w, kept, copies);
    return copies * kept;
}

namespace {

size_t RunStep(void *context, int16_t *samples, size_t frames, uint16_t channels) {
    return RunRobotVoiceInt16(static_cast<RobotVoice *>(context), samples, samples, frames, channels);
}

size_t FinishStep(void *context, int16_t *samples, uint16_t channels, bool lastFrameOnce) {
    return FinishRobotVoiceInt16(static_cast<RobotVoice *>(context), samples, channels, lastFrameOnce);
}

}  // namespace

FrameStep RobotVoiceStep(RobotVoice *voice) {
    AlignRobotVoice(voice);
    FrameStep step = RobotVoiceStreamStep(voice);
    step.finish = RobotVoiceLatency(voice) > 0 ? FinishStep : nullptr;
    return step;
}

FrameStep RobotVoiceStreamStep(RobotVoice *voice) {
    FrameStep step;
    step.run = RunStep;
    step.finish = nullptr;
    step.context = voice;
    step.engine = &voice->engine;
    step.wholeIntervals = false;
    return step;
}

double GainBelowFullScale(const RobotVoice *voice) {
    const double gainDb = ControlValue(voice->gain, GAIN_DB_MIN, GAIN_DB_MAX, GAIN_DB_DEFAULT);
    const double peak = voice->tally.peak;
    if (!(peak > 0.0)) return gainDb;
    // Every output is proportional to the gain: at gainDb + 20 log10(32767 /
    // peak) the loudest would reach full scale; a tenth of a dB lower stays
    // below it.
    const double headroom = 20.0 * std::log10(32767.0 / peak);
    return std::floor((gainDb + headroom) * 10.0 - 1e-6) / 10.0;
}

bool ChosenChannelSilent(const RobotVoice *voice, StereoChannel *other) {
    if (voice->channel == STEREO_MIX) return false;
    const int chosen = voice->channel == STEREO_SECOND ? 1 : 0;
    const float *peak = voice->tally.channelPeak;
    if (!(peak[chosen] <= SILENT_CHANNEL_PEAK && peak[1 - chosen] > SILENT_CHANNEL_PEAK)) return false;
    if (other != nullptr) *other = chosen == 0 ? STEREO_SECOND : STEREO_FIRST;
    return true;
}

bool StartRobotVoice(RobotVoice *voice, const LiveControls *controls, double sampleRate) {
    voice->pitch = &controls->pitch;  // the control ports, read-only
    voice->mix = &controls->mix;
    voice->gain = &controls->gain;
    voice->level = &controls->level;
    voice->channel = controls->channel;
    const int32_t period = controls->pitchHz > 0.0 ? HertzPeriod(controls->pitchHz, sampleRate) : controls->period;
    SetRobotVoicePeriod(voice, period);
    ResetRobotVoice(voice);
    return controls->pitchHz <= 0.0 || period != 0;
}

LiveReport ReportRobotVoice(const RobotVoice *voice) {
    LiveReport report;
    report.samples = voice->tally.samples;
    report.atFullScale = voice->tally.atFullScale;
    report.gainBelowFullScale = GainBelowFullScale(voice);
    report.soundOn = STEREO_FIRST;
    report.chosenSilent = ChosenChannelSilent(voice, &report.soundOn);
    report.channelUnused = voice->channel != STEREO_FIRST && voice->tally.otherThanTwo;
    return report;
}

namespace {

// The engine frames of a job: two channels give one per frame.
size_t EngineFrames(const VoiceJob &job) { return job.channels == 2 ? job.frames : job.frames * job.channels; }

// Runs a job whose controls leave it to no lane, alone, in chunks between
// looks at *stop; false when stopped.  A whole signal: aligned with its
// input (AlignRobotVoice).
bool RunJobAlone(RobotVoice *voice, VoiceJob *job, const volatile sig_atomic_t *stop) {
    const size_t width = job->channels == 2 ? 2 : job->channels;  // samples per frame
    AlignRobotVoice(voice);
    size_t written = 0;
    for (size_t done = 0; done < job->frames;) {
        if (stop != nullptr && *stop != 0) return false;
        const size_t n = job->frames - done < CHUNK_FRAMES ? job->frames - done : CHUNK_FRAMES;
        written += RunRobotVoiceInt16(voice, job->in + done * width, job->out + written, n, job->channels);
        done += n;
    }
    if (job->frames == 0) RunRobotVoiceInt16(voice, job->in, job->out, 0, job->channels);
    if (job->frames > 0) FinishRobotVoiceInt16(voice, job->out + written, job->channels, false);
    job->report = ReportRobotVoice(voice);
    return true;
}

}  // namespace

bool RunRobotVoicesInt16(RobotVoiceLanes *set, int32_t lanes, VoiceJob *jobs, size_t count,
                         const volatile sig_atomic_t *stop) {
    ResetLanes(&set->lanes, lanes);
    const int k = set->lanes.lanes;
    size_t next = 0;              // the next job to start
    size_t held[LANES_MAX] = {};  // each lane's job
    size_t done[LANES_MAX] = {};  // its engine frames done
    bool busy[LANES_MAX] = {};
    for (;;) {
        if (stop != nullptr && *stop != 0) return false;
        const int16_t *in[LANES_MAX] = {};
        int16_t *out[LANES_MAX] = {};
        int32_t frames[LANES_MAX] = {};
        bool any = false;
        for (int s = 0; s < k; ++s) {
            RobotVoice *voice = &set->voices[s];
            while (!busy[s] && next < count) {
                VoiceJob *job = &jobs[next++];
                job->started = StartRobotVoice(voice, job->controls, job->sampleRate);
                if (!job->started) continue;
                if (!ReadControls(voice).engineOnly) {
                    if (!RunJobAlone(voice, job, stop)) return false;
                    continue;
                }
                held[s] = size_t(job - jobs);
                done[s] = 0;
                busy[s] = true;
                if (job->channels != 2 && job->frames > 0) voice->tally.otherThanTwo = true;
                StartLane(&set->lanes, s);
                SetLanePeriod(&set->lanes, s, voice->engine.pulsePeriod);
            }
            if (!busy[s]) continue;
            const VoiceJob &job = jobs[held[s]];
            const size_t left = EngineFrames(job) - done[s];
            const size_t n = left < size_t(LANE_BLOCK) ? left : size_t(LANE_BLOCK);
            frames[s] = int32_t(n);
            if (job.channels == 2) {
                // The chosen channel's samples, as RunRobotVoiceInt16 takes them.
                const int16_t *src = job.in + 2 * done[s];
                TallyChannels(&voice->tally, src, n);
                for (size_t i = 0; i < n; ++i) set->frames[s][i] = StereoInput(src, i, voice->channel);
                in[s] = set->frames[s];
                out[s] = set->frames[s];
            } else {
                in[s] = job.in + done[s];
                out[s] = job.out + done[s];
            }
            any = true;
        }
        if (!any) return true;
        StepLanes(&set->lanes, in, out, frames);
        for (int s = 0; s < k; ++s) {
            if (!busy[s]) continue;
            RobotVoice *voice = &set->voices[s];
            VoiceJob *job = &jobs[held[s]];
            const size_t n = size_t(frames[s]);
            if (job->channels == 2) {
                int16_t *dst = job->out + 2 * done[s];
                for (size_t i = 0; i < n; ++i) dst[2 * i] = dst[2 * i + 1] = set->frames[s][i];
                TallyWritten(&voice->tally, dst, 2 * n);
            } else {
                TallyWritten(&voice->tally, job->out + done[s], n);
            }
            done[s] += n;
            if (done[s] == EngineFrames(*job)) {
                voice->engine.peakLevel = set->lanes.peakLevel[s];
                TallyEnginePeak(voice);
                job->report = ReportRobotVoice(voice);
                busy[s] = false;
            }
        }
    }
}

}  // namespace quorbel
