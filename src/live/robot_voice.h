/* SPDX-License-Identifier: MIT */
// The robot voice as a live effect: one engine per instance, with the
// controls both plugin standards expose, serving float blocks and 16-bit
// blocks alike.  The LV2 and LADSPA plugins are this instance behind their
// standards' entry points, on float blocks; the Python module and the
// WebAssembly build run it on their float samples.  16-bit blocks
// (RunRobotVoiceInt16, and RobotVoiceStep as the sample loop's step) are
// the tool's files and streams and the Python module's int16 arrays: at
// the default controls they give the library's own samples.
//
// Ports, in this order in both the LV2 and the LADSPA plugin:
//   0 in       audio input, float samples at the library's level: a 16-bit
//              sample s is s / 32768
//   1 out      audio output, the engine's float output (voice_engine.h)
//   2 pitch    the robot's pitch in semitones from the library's, -36..+36,
//              0 by default: one pulse every round(128 * 2^(-pitch / 12))
//              frames (16..1024) whatever the sample rate, as the library
//              counts; +12 is an octave up (64 frames), -12 one down (256)
//   3 mix      0..1, 1 by default: the share of the robot voice in the
//              output, the rest being the input as it came in
//   4 gain     output gain in dB, -24..+24, 0 by default
//   5 latency  output: the frames of delay the effect adds: 0 at level
//              exact, LEVEL_LOOKAHEAD (31) at level auto
//   6 level    0 exact (the default): the effect's own level, held at full
//              scale; 1 auto: the voice at its input's loudness (raised or
//              lowered by the gain), its peaks kept under -1 dBFS by a
//              look-ahead limiter (level_stage.h); values are rounded to
//              the nearer of the two
//
// Every default is a value each standard states exactly (LADSPA's
// DEFAULT_0 and DEFAULT_1 hints; LV2's literals), so every host starts at
// the library's settings.  At the defaults the output is the engine's float
// output itself: mix 1 and gain 0 dB take no arithmetic at all.
//
// Mixed or with gain, the gain and the mix are applied to the engine's output
// before its saturation, and the result is then held at full scale (within
// [-1, 1]), so that the output changes smoothly with every control and never
// passes full scale, whatever the input (up to FLT_MAX).
#ifndef QUORBEL_LIVE_ROBOT_VOICE_H
#define QUORBEL_LIVE_ROBOT_VOICE_H

#include <cstddef>
#include <cstdint>

#include "effect/sample_loop.h"
#include "engine/voice_engine.h"
#include "engine/voice_lanes.h"
#include "live/level_stage.h"

namespace quorbel {

enum RobotVoicePort : uint32_t {
    PORT_INPUT = 0,
    PORT_OUTPUT = 1,
    PORT_PITCH = 2,
    PORT_MIX = 3,
    PORT_GAIN = 4,
    PORT_LATENCY = 5,
    PORT_LEVEL = 6,
    PORT_COUNT = 7
};

// The pitch control spans three octaves each way of the library's pulse
// period: periods 1024 (47 Hz at 48 kHz) to 16 (3 kHz at 48 kHz).
constexpr int32_t PITCH_OCTAVES = 3;
constexpr float PITCH_MIN = -12.0f * PITCH_OCTAVES;
constexpr float PITCH_MAX = 12.0f * PITCH_OCTAVES;
constexpr float PITCH_DEFAULT = 0.0f;  // the library's period
constexpr int32_t PERIOD_MIN = PULSE_PERIOD >> PITCH_OCTAVES;
constexpr int32_t PERIOD_MAX = PULSE_PERIOD << PITCH_OCTAVES;
constexpr float MIX_MIN = 0.0f;
constexpr float MIX_MAX = 1.0f;
constexpr float MIX_DEFAULT = 1.0f;
constexpr float GAIN_DB_MIN = -24.0f;
constexpr float GAIN_DB_MAX = 24.0f;
constexpr float GAIN_DB_DEFAULT = 0.0f;
constexpr float LEVEL_EXACT = 0.0f;  // the level control's two values
constexpr float LEVEL_AUTO = 1.0f;
constexpr float LEVEL_DEFAULT = LEVEL_EXACT;

// The mixed voice's bound before it is held at full scale or levelled: far
// above anything the engine and the gain make of an input within full
// scale, so that only the dry share of inputs far beyond it meets it.
constexpr float OUTPUT_LIMIT = 16777216.0f;  // 2^24

static_assert(PERIOD_MIN == 16 && PERIOD_MAX == 1024, "the period's range");

// Frames the input is taken in at a time when it is mixed, holds non-finite
// samples or comes interleaved, so that a block whose input and output are
// the same buffer still has its dry input for the mix.  Chunks end just
// after the engine's refresh frames, so that each refresh finds the frames
// before it in its own chunk (voice_engine.h).
constexpr size_t CHUNK_FRAMES = 2 * ANALYSIS_INTERVAL;

// The two-channel rule of front ends that take interleaved samples: the
// channel the voice is made from, its output written to both channels.
// STEREO_FIRST is the library's rule.  STEREO_MIX takes the mean of the
// two: exact for float samples, truncated toward zero for 16-bit samples,
// so that it is the voice of a mono file holding that mean.
enum StereoChannel : uint8_t {
    STEREO_FIRST = 0,
    STEREO_SECOND = 1,
    STEREO_MIX = 2
};

// A channel the voice was not made from holds sound while the chosen one is
// silent when the chosen one's largest sample is at most this (-60 dBFS)
// and the other's above it.
constexpr float SILENT_CHANNEL_PEAK = 1.0f / 1024.0f;

// What the interleaved runs met, for the warnings of the front ends: the
// output held at full scale (and the gain that would have kept it below),
// and, for two channels, the level of each.  Levels are at the 16-bit
// scale: 32767 is full scale.
struct RobotVoiceTally {
    uint64_t samples;        // output samples written
    uint64_t atFullScale;    // of them, at full scale (16-bit: 32767 or
                             // -32768; float: the levels that become those)
    double peak;             // the largest |level| before it was held
    float channelPeak[2];    // two channels: each one's largest |input|, 1 full scale
    bool otherThanTwo;       // a run of frames had another channel count than 2
};

// A front end's own way to run a voice's 16-bit engine frames, in place of
// ProcessFrames, when the controls leave the output the engine's (mix 1,
// gain 0 dB): `run` gives out[0..count-1] (in and out may alias) and leaves
// the engine's framesDone and peakLevel as ProcessFrames(engine, in, out,
// count) would; `frames` (room for `capacity` frames, at least one) takes a
// two-channel run's chosen channel.
struct EngineFeed {
    void (*run)(void *context, VoiceEngineState *engine, const int16_t *in, int16_t *out, size_t count);
    void *context;
    int16_t *frames;
    size_t capacity;
};

// One instance: the engine, the port buffers and a fixed scratch area.
// Plain data, all zero before ResetRobotVoice: a plugin host's instantiate
// allocates it once, a front end may keep it anywhere.
struct RobotVoice {
    VoiceEngineState engine;
    const float *input;    // [0..frames-1] of each run
    float *output;         // [0..frames-1] of each run; may be `input`
    const float *pitch;    // control values, read at the start of each run;
    const float *mix;      // a port the host left unconnected reads as its
    const float *gain;     // default
    const float *level;
    float *latency;        // written on each run when connected
    int32_t period;        // SetRobotVoicePeriod's period; 0: the pitch port's
    StereoChannel channel; // interleaved runs of two channels
    RobotVoiceTally tally; // interleaved runs since the reset
    LevelStage stage;      // level auto
    uint32_t dropFrames;   // AlignRobotVoice: stage outputs still to drop
    const EngineFeed *feed;  // 16-bit runs' engine frames, when set (after
                             // the reset, which clears it)
    float dry[CHUNK_FRAMES];    // the chunk's input, non-finite samples as 0
    float wet[CHUNK_FRAMES];    // the chunk's output
    int16_t words[CHUNK_FRAMES];  // a 16-bit chunk's input, then its output
};

// Instantiate and activate: the engine from the start, as a fresh call of
// the library starts it (the first 512 frames are silent); the tally empty.
void ResetRobotVoice(RobotVoice *voice);

// Connects port `port` (a RobotVoicePort) to `data`; other numbers are
// ignored.
void ConnectRobotVoicePort(RobotVoice *voice, size_t port, void *data);

// The pulse period in whole frames that a pitch of `semitones` asks for:
// round(128 * 2^(-semitones / 12)), the pitch clamped to its range first, so
// 16..1024; NaN asks for the default, 128.
int32_t PitchPeriod(float semitones);

// The pulse period in whole frames that a pitch of `hertz` asks for at
// `sampleRate`: round(sampleRate / hertz), or 0 when `hertz` is outside
// HertzRange or either number is not positive and finite.
int32_t HertzPeriod(double hertz, double sampleRate);

// The pitches in hertz HertzPeriod takes at `sampleRate`, both ends
// included: *lowest = sampleRate / PERIOD_MAX to *highest = sampleRate /
// PERIOD_MIN, exact.
void HertzRange(double sampleRate, double *lowest, double *highest);

// out: [0..size-1] what a pitch of `pitchHz` that HertzPeriod refuses at
// `sampleRate` must be, for the front ends' refusals, each of which puts
// its own name for the control before it: "must be 7.8125..500 Hz at 8000
// Hz (rate / 1024 to rate / 16: a pulse every 16..1024 frames), not 600";
// the ends are printed so that they read back as themselves.
void FormatHertzRange(char *out, size_t size, double pitchHz, double sampleRate);

// Sets the pulse period to `frames` (at least 1) from the next frame on, in
// place of the pitch port's, for front ends that take a period in frames;
// 0 hands the period back to the pitch port.  A reset keeps it.
void SetRobotVoicePeriod(RobotVoice *voice, int32_t frames);

// Processes `frames` frames from the connected buffers.  Real-time safe:
// nothing is allocated, locked, opened, printed or waited for.  Any split of
// a stream into runs gives the same output.  At level auto the output is
// RobotVoiceLatency frames behind the input.
void RunRobotVoice(RobotVoice *voice, size_t frames);

// The frames of delay at the level the control asks for: 0 exact,
// LEVEL_LOOKAHEAD auto.
uint32_t RobotVoiceLatency(const RobotVoice *voice);

// --- Interleaved samples: the front ends over files and arrays --------------
// in, out: [0..frames * channels - 1], `channels` interleaved (in and out
// may be the same buffer).  Two channels: the voice of voice->channel,
// written to both; any other count: every sample in turn, as one signal.
// The ports' controls apply as in RunRobotVoice; input and output go
// elsewhere (the audio ports are left as they are).  Each run adds to the
// tally of what it writes, and returns how many samples it wrote: all of
// them, but for the look-ahead's first ones after AlignRobotVoice.

// For a front end that sees the whole stream: from a reset, at level auto,
// the runs leave out the look-ahead's first outputs (silence) and the
// Finish call writes its last ones, so that the output is aligned with the
// input and as long as it.  Nothing changes at level exact.
void AlignRobotVoice(RobotVoice *voice);

// 16-bit samples: at mix 1 and gain 0 dB, the engine's 16-bit steps
// themselves, so the library's samples; otherwise the float output of
// RunRobotVoice for s / 32768, at the 16-bit scale, truncated toward zero
// and held within [-32768, 32767].
size_t RunRobotVoiceInt16(RobotVoice *voice, const int16_t *in, int16_t *out, size_t frames, uint16_t channels);

// Float samples at the library's level (s / 32768), non-finite ones taken
// as silence: the float output of RunRobotVoice.
size_t RunRobotVoiceFloat(RobotVoice *voice, const float *in, float *out, size_t frames, uint16_t channels);

// After AlignRobotVoice, at the end of the input: out[0..] the outputs still
// held by the look-ahead (at most LEVEL_LOOKAHEAD frames, in the layout of
// the runs); with `lastFrameOnce`, two channels, the last frame's second
// sample is left out (an input that ended in the first sample of a frame).
// Returns the samples written.
size_t FinishRobotVoiceInt16(RobotVoice *voice, int16_t *out, uint16_t channels, bool lastFrameOnce);
size_t FinishRobotVoiceFloat(RobotVoice *voice, float *out, uint16_t channels);

// --- The controls of a front end's files and streams -------------------------

// The controls as a user gives them, for every file of a run: the ports'
// values, or the pitch in hertz, and the stereo channel.  The defaults are
// the library's effect.
struct LiveControls {
    float pitch = PITCH_DEFAULT;    // semitones, PITCH_MIN..PITCH_MAX
    float mix = MIX_DEFAULT;        // MIX_MIN..MIX_MAX
    float gain = GAIN_DB_DEFAULT;   // dB, GAIN_DB_MIN..GAIN_DB_MAX
    double pitchHz = 0.0;           // > 0: one pulse every round(rate / pitchHz)
                                    // frames, in place of `pitch`
    int32_t period = 0;             // > 0 (without pitchHz): one pulse every
                                    // `period` frames, in place of `pitch`
    StereoChannel channel = STEREO_FIRST;
    float level = LEVEL_DEFAULT;    // LEVEL_EXACT or LEVEL_AUTO
};

// Connects the voice's control ports to *controls (which must outlive its
// runs) and resets it for an input at `sampleRate`.  False, the voice left
// at the default period, when the pitch in hertz has no period in range at
// that rate (HertzRange gives the hertz it takes).
bool StartRobotVoice(RobotVoice *voice, const LiveControls *controls, double sampleRate);

// What the runs since the reset met, for the warnings of the front ends.
struct LiveReport {
    uint64_t samples;           // output samples written
    uint64_t atFullScale;       // of them, at full scale
    double gainBelowFullScale;  // GainBelowFullScale: the gain, in dB, that
                                // would have kept them below it
    bool chosenSilent;          // two channels: the chosen one was silent while
    StereoChannel soundOn;      // this one was not (ChosenChannelSilent)
    bool channelUnused;         // a channel other than the first was chosen for
                                // an input of another count than two channels,
                                // which the choice does not touch
};

LiveReport ReportRobotVoice(const RobotVoice *voice);

// The voice as the sample loop's step (RunRobotVoiceInt16 in place), for
// front ends that run a file's frames through the controls with the
// library's rules of what is read and written; aligned (AlignRobotVoice).
FrameStep RobotVoiceStep(RobotVoice *voice);

// The same step for a stream that goes on from run to run (a block of a
// live stream at a time): not aligned, so that at level auto its output is
// RobotVoiceLatency frames behind, as a plugin's is, and without a finish.
FrameStep RobotVoiceStreamStep(RobotVoice *voice);

// The gain in dB, to 0.1 dB below, at which the loudest output of the
// tally would have stayed below full scale with the controls as they are;
// meaningful when tally.atFullScale > 0.
double GainBelowFullScale(const RobotVoice *voice);

// For two channels: true when the chosen channel (first or second) was
// silent while the other was not (SILENT_CHANNEL_PEAK), the other then
// being in *other.
bool ChosenChannelSilent(const RobotVoice *voice, StereoChannel *other);

// --- Several recordings at once: the lanes under the controls -------------

// One recording in memory for RunRobotVoicesInt16: interleaved 16-bit
// samples as RunRobotVoiceInt16 takes them, with its own controls.
struct VoiceJob {
    const LiveControls *controls;  // as StartRobotVoice takes them
    double sampleRate;             // for controls->pitchHz
    const int16_t *in;             // [0..frames * channels - 1]
    int16_t *out;                  // [0..frames * channels - 1]; may be `in`
    size_t frames;
    uint16_t channels;
    bool started;                  // written: false when the pitch in hertz had
                                   // no period at the rate (nothing was run)
    LiveReport report;             // written: ReportRobotVoice at its end
};

// The working state of RunRobotVoicesInt16, about 390 KB: the lanes, and
// one voice per lane for the controls and the tally of the recording it runs.
struct RobotVoiceLanes {
    VoiceLanes lanes;
    RobotVoice voices[LANES_MAX];
    int16_t frames[LANES_MAX][LANE_BLOCK];  // a lane's engine frames of two channels
};

// Runs jobs[0..count-1], each from a fresh start, with `lanes` lanes (at
// most LANES_MAX; LanesForProcessor() for the processor's best): a job whose
// controls leave the output the engine's (mix 1, gain 0 dB) takes a lane
// and runs beside the others, any other runs alone.  Each job's output and
// report are those of RunRobotVoiceInt16 on it alone after
// StartRobotVoice.  Looks at *stop (when given) between steps; false when
// it was found set, the jobs not reported unfinished.
bool RunRobotVoicesInt16(RobotVoiceLanes *set, int32_t lanes, VoiceJob *jobs, size_t count,
                         const volatile sig_atomic_t *stop);

}  // namespace quorbel

#endif  // QUORBEL_LIVE_ROBOT_VOICE_H
