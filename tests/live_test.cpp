// SPDX-License-Identifier: MIT
// The live instance over the engine: what its controls set, against the
// engine's own float output.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#ifdef QUORBEL_HAVE_EBUR128
#include <ebur128.h>
#endif

#include "engine_output.h"
#include "effect/sample_loop.h"
#include "live/robot_voice.h"
#include "quorbel.h"
#include "recordings.h"

namespace {

using engine_output::EngineOutput;
using recordings::AsFloats;
using recordings::Speech;

TEST(LiveInstance, APeriodSetInFramesOverridesThePitchPort) {
    static quorbel::RobotVoice voice;
    float pitch = 12.0f;
    quorbel::ConnectRobotVoicePort(&voice, quorbel::PORT_PITCH, &pitch);
    quorbel::ResetRobotVoice(&voice);
    EXPECT_EQ(voice.engine.pulsePeriod, 64);
    quorbel::SetRobotVoicePeriod(&voice, 100);
    EXPECT_EQ(voice.engine.pulsePeriod, 100);
    quorbel::ResetRobotVoice(&voice);
    quorbel::RunRobotVoice(&voice, 0);
    EXPECT_EQ(voice.engine.pulsePeriod, 100);
    quorbel::SetRobotVoicePeriod(&voice, 0);
    EXPECT_EQ(voice.engine.pulsePeriod, 64);

    // At the period set, the output is the engine's own at that period.
    const std::vector<float> in = AsFloats(Speech(22050).input);
    std::vector<float> out(in.size());
    quorbel::SetRobotVoicePeriod(&voice, 333);
    quorbel::ResetRobotVoice(&voice);
    voice.input = in.data();
    voice.output = out.data();
    quorbel::RunRobotVoice(&voice, in.size());
    EXPECT_EQ(out, EngineOutput(in, 333));
}

// --- The level ---------------------------------------------------------------

using quorbel::LEVEL_LOOKAHEAD;
using quorbel::LiveControls;
using quorbel::RobotVoice;

LiveControls AtLevel(float level, float gain = 0.0f, float mix = 1.0f) {
    LiveControls c;
    c.level = level;
    c.gain = gain;
    c.mix = mix;
    return c;
}

// What a loudness meter says of 16-bit samples, `channels` interleaved.
struct Level {
    double loudness;  // integrated, LUFS (ITU-R BS.1770)
    double peakDb;    // sample peak, dBFS
    size_t held;      // samples at full scale (32767 or -32768)
};

#ifdef QUORBEL_HAVE_EBUR128
Level Measure(const std::vector<int16_t> &samples, unsigned channels, unsigned rate) {
    ebur128_state *meter = ebur128_init(channels, rate, EBUR128_MODE_I | EBUR128_MODE_SAMPLE_PEAK);
    EXPECT_NE(meter, nullptr);
    Level level{};
    if (meter == nullptr) return level;
    ebur128_add_frames_short(meter, samples.data(), samples.size() / channels);
    ebur128_loudness_global(meter, &level.loudness);
    double peak = 0.0;
    for (unsigned c = 0; c < channels; ++c) {
        double p = 0.0;
        ebur128_sample_peak(meter, c, &p);
        peak = p > peak ? p : peak;
    }
    ebur128_destroy(&meter);
    level.peakDb = 20.0 * std::log10(peak);
    for (int16_t s : samples) level.held += s == 32767 || s == -32768;
    return level;
}
#endif

// `in` through a voice at `controls` as a front end that sees the whole
// stream runs it: aligned, in runs whose lengths cycle through `split`.  The
// voice reads `controls` until its next start.
std::vector<int16_t> RunAligned(RobotVoice *voice, const std::vector<int16_t> &in, uint16_t channels,
                                const LiveControls &controls, unsigned rate, const std::vector<size_t> &split = {4096}) {
    quorbel::StartRobotVoice(voice, &controls, rate);
    quorbel::AlignRobotVoice(voice);
    std::vector<int16_t> out(in.size() + 2 * LEVEL_LOOKAHEAD, 0x5555);
    const size_t frames = in.size() / channels;
    size_t written = 0;
    for (size_t done = 0, k = 0; done < frames; ++k) {
        const size_t n = std::min(split[k % split.size()], frames - done);
        written += quorbel::RunRobotVoiceInt16(voice, in.data() + done * channels, out.data() + written, n, channels);
        done += n;
    }
    written += quorbel::FinishRobotVoiceInt16(voice, out.data() + written, channels, false);
    out.resize(written);
    return out;
}

std::vector<int16_t> Scaled(const std::vector<int16_t> &in, double factor) {
    std::vector<int16_t> out(in.size());
    for (size_t i = 0; i < in.size(); ++i) out[i] = int16_t(std::lround(in[i] * factor));
    return out;
}

// The speech at its loudest without clipping in the first channel, a little
// quieter in the second.
std::vector<int16_t> LoudStereo(const std::vector<int16_t> &speech) {
    int peak = 1;
    for (int16_t s : speech) peak = std::max(peak, std::abs(int(s)));
    const std::vector<int16_t> loud = Scaled(speech, 32767.0 / peak);
    std::vector<int16_t> out(2 * speech.size());
    for (size_t i = 0; i < speech.size(); ++i) {
        out[2 * i] = loud[i];
        out[2 * i + 1] = int16_t(loud[i] * 9 / 10);
    }
    return out;
}

// At level auto the voice has its input's loudness within 2 LU, its sample
// peak at or below -1 dBFS and no sample at full scale, at every rate, for
// speech, a quiet memo and a loud stereo file; it is aligned with its input
// and as long as it.  At level exact the same inputs clip at most rates.
TEST(LiveLevel, AutoKeepsTheLoudnessAndStaysBelowFullScaleAtEveryRate) {
#ifndef QUORBEL_HAVE_EBUR128
    GTEST_SKIP() << "no loudness meter for this build's target (libebur128)";
#else
    static RobotVoice voice;
    const LiveControls levelled = AtLevel(1);
    for (unsigned rate : {8000u, 22050u, 44100u, 48000u, 96000u}) {
        const std::vector<int16_t> &speech = Speech(int(rate)).input;
        const struct {
            const char *name;
            std::vector<int16_t> samples;
            uint16_t channels;
        } inputs[] = {
            {"speech", speech, 1},
            {"quiet memo", Scaled(speech, 0.05), 1},
            {"loud stereo", LoudStereo(speech), 2},
        };
        for (const auto &input : inputs) {
            const std::string what = std::string(input.name) + " at " + std::to_string(rate) + " Hz";
            const Level before = Measure(input.samples, input.channels, rate);
            const std::vector<int16_t> out = RunAligned(&voice, input.samples, input.channels, levelled, rate);
            ASSERT_EQ(out.size(), input.samples.size()) << what;
            const Level after = Measure(out, input.channels, rate);
            EXPECT_NEAR(after.loudness, before.loudness, 2.0) << what;
            EXPECT_LE(after.peakDb, -1.0) << what;
            EXPECT_EQ(after.held, 0u) << what;
            EXPECT_EQ(quorbel::ReportRobotVoice(&voice).atFullScale, 0u) << what;
            EXPECT_EQ(quorbel::ReportRobotVoice(&voice).samples, out.size()) << what;
        }
    }
#endif
}

// The look-ahead is no delay in a whole stream: the aligned output is the
// streamed one (a plugin's, LEVEL_LOOKAHEAD frames late) moved back, and
// no split into runs changes it.
TEST(LiveLevel, AlignedOutputIsTheStreamedOneWithoutItsDelay) {
    static RobotVoice voice;
    const std::vector<int16_t> &speech = Speech(48000).input;
    const std::vector<int16_t> whole = RunAligned(&voice, speech, 1, AtLevel(1, -3.0f, 0.8f), 48000);
    EXPECT_EQ(RunAligned(&voice, speech, 1, AtLevel(1, -3.0f, 0.8f), 48000, {1, 17, 333, 31, 5000}), whole);

    const std::vector<float> in = AsFloats(speech);
    std::vector<float> streamed(in.size());
    const LiveControls controls = AtLevel(1, -3.0f, 0.8f);
    quorbel::StartRobotVoice(&voice, &controls, 48000);
    float latency = -1.0f;
    quorbel::ConnectRobotVoicePort(&voice, quorbel::PORT_LATENCY, &latency);
    voice.input = in.data();
    voice.output = streamed.data();
    quorbel::RunRobotVoice(&voice, in.size());
    EXPECT_EQ(latency, float(LEVEL_LOOKAHEAD));
    size_t bad = 0, first = 0;
    // The last frames' look-ahead sees the input's end in one and more
    // input in the other.
    for (size_t i = 0; i + 2 * LEVEL_LOOKAHEAD < in.size(); ++i) {
        const float v = streamed[i + LEVEL_LOOKAHEAD] * 32768.0f;
        const int16_t s = v >= 32767.0f ? 32767 : (v <= -32768.0f ? -32768 : int16_t(v));
        if (s != whole[i] && bad++ == 0) first = i;
    }
    EXPECT_EQ(bad, 0u) << "first at frame " << first;
    for (size_t i = 0; i < LEVEL_LOOKAHEAD; ++i) ASSERT_EQ(streamed[i], 0.0f);
}

// A file's frames through the sample loop with the voice as its step: at
// level auto, a two-channel input ending in a lone first sample gives as
// many words as at level exact, the last frame written once.
TEST(LiveLevel, SampleLoopWritesEveryFrameOnceAtLevelAuto) {
    static RobotVoice voice;
    const std::vector<int16_t> stereo = LoudStereo(Speech(22050).input);
    std::vector<int16_t> odd(stereo.begin(), stereo.begin() + 2 * 3001 + 1);  // 3001 frames and a lone word
    struct Memory {
        const std::vector<int16_t> *in;
        size_t read;
        std::vector<int16_t> out;
    };
    const auto read = [](void *c, int16_t *words, size_t count) {
        Memory *m = static_cast<Memory *>(c);
        const size_t n = std::min(count, m->in->size() - m->read);
        std::copy(m->in->begin() + long(m->read), m->in->begin() + long(m->read + n), words);
        m->read += n;
        return n;
    };
    const auto failed = [](void *) { return false; };
    const auto write = [](void *c, const int16_t *words, size_t count) {
        Memory *m = static_cast<Memory *>(c);
        m->out.insert(m->out.end(), words, words + count);
        return true;
    };
    quorbel::WavInfo info{};
    info.channels = 2;
    quorbel::SampleBlocks *blocks = quorbel::NewSampleBlocks();
    ASSERT_NE(blocks, nullptr);
    for (float level : {0.0f, 1.0f}) {
        const LiveControls controls = AtLevel(level);
        quorbel::StartRobotVoice(&voice, &controls, 22050);
        Memory m{&odd, 0, {}};
        const quorbel::FrameStep step = quorbel::RobotVoiceStep(&voice);
        ASSERT_EQ(quorbel::RunSampleLoopWords({&m, read, failed}, {&m, write}, info, step.engine, blocks,
                                              quorbel::SAMPLE_BLOCK_FRAMES_MIN, nullptr, &step),
                  QUORBEL_OK);
        EXPECT_EQ(m.out.size(), odd.size()) << "level " << level;
        EXPECT_EQ(quorbel::ReportRobotVoice(&voice).samples, odd.size()) << "level " << level;
        if (level == 0.0f) continue;
        // The lone word is the voice of a frame holding it in both channels.
        std::vector<int16_t> whole(odd);
        whole.push_back(odd.back());
        std::vector<int16_t> expected = RunAligned(&voice, whole, 2, controls, 22050);
        expected.pop_back();
        EXPECT_EQ(m.out, expected);
    }
    quorbel::FreeSampleBlocks(blocks);
}

// Gain and mix apply to the unsaturated voice, which is then held at full
// scale: a tenth of a dB less gain is a tenth of a dB less level, not the
// unsaturated voice's +24 dB.
TEST(LiveLevel, ExactOutputChangesSmoothlyWithTheGain) {
    static RobotVoice voice;
    const std::vector<int16_t> &speech = Speech(48000).input;
    const std::vector<int16_t> unity = RunAligned(&voice, speech, 1, AtLevel(0), 48000);
    const std::vector<int16_t> lower = RunAligned(&voice, speech, 1, AtLevel(0, -0.1f), 48000);
    ASSERT_EQ(unity.size(), lower.size());
    double a = 0.0, b = 0.0;
    for (size_t i = 0; i < unity.size(); ++i) {
        a += double(unity[i]) * unity[i];
        b += double(lower[i]) * lower[i];
    }
    EXPECT_NEAR(10.0 * std::log10(b / a), -0.1, 0.1);
}

// --- What the runs tell the front ends' warnings -------------------------------

// Full scale is 32767: a dry sample at 32767 is held there, and the gain
// that keeps it below is a tenth of a dB lower, not the same.
TEST(LiveTally, GainBelowFullScaleIsMeasuredAgainst32767) {
    static RobotVoice voice;
    const std::vector<int16_t> in = {1000, 32767, -20000, 5};
    std::vector<int16_t> out(in.size());
    const LiveControls dry = AtLevel(0, 0.0f, 0.0f);
    quorbel::StartRobotVoice(&voice, &dry, 22050);
    quorbel::RunRobotVoiceInt16(&voice, in.data(), out.data(), in.size(), 1);
    const quorbel::LiveReport report = quorbel::ReportRobotVoice(&voice);
    EXPECT_EQ(report.atFullScale, 1u);
    EXPECT_DOUBLE_EQ(report.gainBelowFullScale, -0.1);
}

// The suggested gain, followed, leaves nothing at full scale, from below
// and above unity; a gain beyond the range is what the front ends call
// out of reach.
TEST(LiveTally, TheSuggestedGainWorksWhenFollowed) {
    static RobotVoice voice;
    for (int rate : {22050, 48000}) {
        const std::vector<int16_t> &speech = Speech(rate).input;
        for (float gain : {24.0f, 6.0f, 0.0f, -6.0f}) {
            const LiveControls given = AtLevel(0, gain);
            RunAligned(&voice, speech, 1, given, unsigned(rate));
            const quorbel::LiveReport first = quorbel::ReportRobotVoice(&voice);
            if (first.atFullScale == 0) continue;
            const std::string what = std::to_string(rate) + " Hz at " + std::to_string(gain) + " dB";
            EXPECT_LT(first.gainBelowFullScale, gain) << what;
            if (first.gainBelowFullScale < quorbel::GAIN_DB_MIN) continue;
            const LiveControls followed = AtLevel(0, float(first.gainBelowFullScale));
            RunAligned(&voice, speech, 1, followed, unsigned(rate));
            EXPECT_EQ(quorbel::ReportRobotVoice(&voice).atFullScale, 0u)
                << what << ", then at " << first.gainBelowFullScale;
        }
    }
}

// A chosen channel is silent when its largest sample either way is below
// -60 dBFS: a channel of only negative samples is sound, in 16-bit and
// float frames alike.
TEST(LiveTally, NegativeSamplesAreSoundForTheSilentChannelRule) {
    static RobotVoice voice;
    const LiveControls controls = AtLevel(0);
    std::vector<int16_t> words(2 * 600);
    for (size_t i = 0; i < 600; ++i) words[2 * i + 1] = -5000;  // the second channel only, below zero
    std::vector<int16_t> out(words.size());
    quorbel::StartRobotVoice(&voice, &controls, 22050);
    quorbel::RunRobotVoiceInt16(&voice, words.data(), out.data(), 600, 2);
    quorbel::LiveReport report = quorbel::ReportRobotVoice(&voice);
    EXPECT_TRUE(report.chosenSilent);
    EXPECT_EQ(report.soundOn, quorbel::STEREO_SECOND);

    std::vector<float> floats(words.size()), fout(words.size());
    for (size_t i = 0; i < 600; ++i) floats[2 * i] = -0.2f;  // now the first one
    LiveControls second = controls;
    second.channel = quorbel::STEREO_SECOND;
    quorbel::StartRobotVoice(&voice, &second, 22050);
    quorbel::RunRobotVoiceFloat(&voice, floats.data(), fout.data(), 600, 2);
    report = quorbel::ReportRobotVoice(&voice);
    EXPECT_TRUE(report.chosenSilent);
    EXPECT_EQ(report.soundOn, quorbel::STEREO_FIRST);
}

// Two-channel outputs are counted by the sample, both copies of a frame,
// 16-bit and float alike.
TEST(LiveTally, TwoChannelClippingIsCountedPerSample) {
    static RobotVoice voice;
    const std::vector<int16_t> stereo = LoudStereo(Speech(22050).input);
    const LiveControls controls = AtLevel(0, 12.0f);
    std::vector<float> in = AsFloats(stereo), out(in.size());
    quorbel::StartRobotVoice(&voice, &controls, 22050);
    quorbel::RunRobotVoiceFloat(&voice, in.data(), out.data(), in.size() / 2, 2);
    uint64_t held = 0;
    for (float v : out) held += v * 32768.0f >= 32767.0f || v * 32768.0f <= -32768.0f;
    ASSERT_GT(held, 0u);
    EXPECT_EQ(quorbel::ReportRobotVoice(&voice).atFullScale, held);
    EXPECT_EQ(quorbel::ReportRobotVoice(&voice).samples, out.size());

    std::vector<int16_t> words(stereo.size());
    quorbel::StartRobotVoice(&voice, &controls, 22050);
    quorbel::RunRobotVoiceInt16(&voice, stereo.data(), words.data(), stereo.size() / 2, 2);
    held = 0;
    for (int16_t s : words) held += s == 32767 || s == -32768;
    EXPECT_EQ(quorbel::ReportRobotVoice(&voice).atFullScale, held);
}

}  // namespace
