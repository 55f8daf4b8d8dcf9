// SPDX-License-Identifier: MIT
// The plugins' controls on the command line: --pitch, --mix and --gain
// against the LV2 plugin run by lilv (lv2apply), for single files, pipes
// and batches; --pitch-hz at each file's rate; --channel; the refusals; the
// warnings for clipping and for a silent chosen channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli_support.h"
#include "tool_inputs.h"

namespace {

using namespace cli_support;

class Controls : public ToolTest {
protected:
    // The LV2 plugin on `samples` (mono, at `rate`) with lv2apply's
    // arguments `controls` ("-c gain -6 ..."): its floats, through a 32-bit
    // float WAVE file each way, so that nothing is rounded.
    std::vector<float> Lv2(const Samples &samples, int rate, const std::string &controls) {
        WriteFile(Path("lv2-in.wav"), CanonicalWav(samples, 1, rate));
        const ToolRun run = Sh("sox -D lv2-in.wav -e floating-point -b 32 lv2-f.wav && LV2_PATH=" +
                               std::string(QUORBEL_LV2_DIR) + " lv2apply -i lv2-f.wav -o lv2-out.wav " + controls +
                               " urn:quorbel:robot-voice && sox lv2-out.wav -t f32 lv2-out.raw");
        EXPECT_EQ(run.status, 0) << run.err;
        const Bytes raw = ReadFile(Path("lv2-out.raw"));
        std::vector<float> out(raw.size() / 4);
        for (size_t i = 0; i < out.size(); ++i) {
            const uint32_t bits = GetLE(raw, 4 * i, 4);
            std::memcpy(&out[i], &bits, 4);
        }
        return out;
    }
};

// The speech sample (22050 Hz) taken to `rate` by linear interpolation.
Samples SpeechAt(int rate) {
    const Samples speech = WavSamples(ReadFile(SAMPLE));
    if (rate == 22050) return speech;
    Samples out(size_t(double(speech.size()) * rate / 22050));
    for (size_t i = 0; i < out.size(); ++i) {
        const double t = double(i) * 22050 / rate;
        const size_t k = size_t(t);
        const double a = speech[k], b = speech[k + 1 < speech.size() ? k + 1 : k];
        out[i] = int16_t(std::lround(a + (b - a) * (t - double(k))));
    }
    return out;
}

Samples Interleaved(const Samples &first, const Samples &second) {
    Samples out;
    for (size_t i = 0; i < first.size(); ++i) {
        out.push_back(first[i]);
        out.push_back(second[i]);
    }
    return out;
}

// The largest distance, in 16-bit steps, of the tool's samples (each frame's
// `channels` of them) from the plugin's floats held within 16 bits; with a
// `delay`, the plugin's `delay` frames later, up to where the plugin's
// look-ahead meets the input's end.
double Distance(const Samples &tool, int channels, const std::vector<float> &plugin, size_t delay = 0) {
    if (tool.size() != plugin.size() * size_t(channels)) return HUGE_VAL;
    double worst = 0;
    const size_t compared = tool.size() - 2 * delay * size_t(channels);
    for (size_t i = 0; i < compared; ++i) {
        double level = double(plugin[i / size_t(channels) + delay]) * 32768.0;
        level = level < -32768 ? -32768 : level > 32767 ? 32767 : level;
        worst = std::fmax(worst, std::fabs(tool[i] - level));
    }
    return worst;
}

// One table of control sets over mono, stereo and 48 kHz speech: the file,
// the pipe and the batch each within one 16-bit step of the plugin (and the
// same bytes as each other).
TEST_F(Controls, EveryControlSetIsThePluginsWithinOneStep) {
    if (std::string(QUORBEL_LV2_DIR).empty()) GTEST_SKIP() << "the LV2 plugin is not built, or is sanitized";
    if (!HaveProgram("lv2apply") || !HaveProgram("sox")) FAIL() << "lv2apply and sox are needed (scripts/install-deps)";
    struct Set {
        const char *tool;  // the tool's options
        const char *lv2;   // lv2apply's controls
        size_t delay = 0;  // the plugin's latency
    };
    const Set sets[] = {
        {"", ""},
        {"--pitch 12", "-c pitch 12"},
        {"--pitch -7", "-c pitch -7"},
        {"--mix 0", "-c mix 0"},
        {"--mix 0.5", "-c mix 0.5"},
        {"--gain -6", "-c gain -6"},
        {"--gain 6", "-c gain 6"},
        {"--gain -0.1", "-c gain -0.1"},
        {"--level exact", ""},
        {"--level auto", "-c level 1", 31},
        {"--level auto --mix 0.5 --gain -6", "-c level 1 -c mix 0.5 -c gain -6", 31},
    };
    const Samples speech = SpeechAt(22050);
    Samples other(speech.size());
    for (size_t i = 0; i < other.size(); ++i) other[i] = int16_t(speech[other.size() - 1 - i] / 3);
    struct Input {
        const char *name;
        int channels, rate;
        Samples samples, first;
    };
    const Input inputs[] = {
        {"mono", 1, 22050, speech, speech},
        {"stereo", 2, 22050, Interleaved(speech, other), speech},
        {"48k", 1, 48000, SpeechAt(48000), SpeechAt(48000)},
    };
    for (const Input &in : inputs) {
        WriteFile(Path("in.wav"), CanonicalWav(in.samples, in.channels, in.rate));
        for (const Set &set : sets) {
            SCOPED_TRACE(std::string(in.name) + " " + set.tool);
            const std::vector<float> plugin = Lv2(in.first, in.rate, set.lv2);
            const std::string options = std::string("-q ") + set.tool;
            ASSERT_EQ(Sh("q " + options + " in.wav file.wav").status, 0);
            ASSERT_EQ(Sh("cat in.wav | q " + options + " - - > piped.wav").status, 0);
            ASSERT_EQ(Sh("q " + options + " -o batch in.wav").status, 0);
            const Bytes file = ReadFile(Path("file.wav"));
            EXPECT_LE(Distance(WavSamples(file), in.channels, plugin, set.delay), 1.0);
            EXPECT_TRUE(ReadFile(Path("piped.wav")) == file) << "the pipe";
            EXPECT_TRUE(ReadFile(Path("batch/in.wav")) == file) << "the batch";
            if (HAVE_FFMPEG) {
                // Decoded and encoded: the same samples.
                ASSERT_EQ(Sh("sox in.wav in.flac && q " + options + " in.flac decoded.wav && q " + options +
                             " in.wav encoded.flac && sox encoded.flac -t wav -b 16 encoded.wav")
                              .status,
                          0);
                EXPECT_TRUE(WavSamples(ReadFile(Path("decoded.wav"))) == WavSamples(file)) << "from FLAC";
                EXPECT_TRUE(WavSamples(ReadFile(Path("encoded.wav"))) == WavSamples(file)) << "into FLAC";
            }
        }
    }
}

// --pitch-hz is one pulse every round(rate / HZ) frames at each file's own
// rate, the pitch in semitones that asks for that period giving the same.
TEST_F(Controls, PitchInHertzAtEachFilesRate) {
    for (const int rate : {16000, 44100}) {
        SCOPED_TRACE(rate);
        WriteFile(Path("in.wav"), CanonicalWav(SpeechAt(rate), 1, rate));
        const int period = int(std::lround(rate / 150.0));
        const std::string pitch = std::to_string(12.0 * std::log2(128.0 / period));
        ASSERT_EQ(Sh("q -q --pitch-hz 150 in.wav hz.wav && q -q --pitch " + pitch + " in.wav st.wav").status, 0);
        EXPECT_TRUE(ReadFile(Path("hz.wav")) == ReadFile(Path("st.wav")));
        ASSERT_EQ(Sh("q -q in.wav plain.wav").status, 0);
        EXPECT_FALSE(ReadFile(Path("hz.wav")) == ReadFile(Path("plain.wav")));
    }
    // A pitch that has no period in range at a file's rate: that file fails,
    // named with the hertz its rate takes.
    WriteFile(Path("phone.wav"), CanonicalWav(SpeechAt(8000), 1, 8000));
    const ToolRun r = Sh("q -q --pitch-hz 600 phone.wav out.wav");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quorbel: 'phone.wav': --pitch-hz must be 7.8125..500 Hz at 8000 Hz (rate / 1024 to rate / 16: "
                     "a pulse every 16..1024 frames), not 600\n");
    EXPECT_FALSE(fs::exists(Path("out.wav")));
}

// The range --pitch-hz prints is the range it takes, ends included, at any
// rate: rate / 1024 to rate / 16, to the last digit.
TEST_F(Controls, PitchInHertzTakesExactlyTheRangeItPrints) {
    const struct {
        int rate;
        const char *hertz;
        const char *range;  // the refusal's range, or null: taken
    } cases[] = {
        {8000, "7.8125", nullptr},
        {8000, "500", nullptr},
        {8000, "7.81", "7.8125..500 Hz at 8000 Hz"},
        {8000, "510", "7.8125..500 Hz at 8000 Hz"},
        {22050, "21.533203125", nullptr},
        {22050, "21.5332", "21.533203125..1378.125 Hz at 22050 Hz"},
        {1, "0.0625", nullptr},
        {1, "0.07", "0.0009765625..0.0625 Hz at 1 Hz"},
        {1, "0.0009", "0.0009765625..0.0625 Hz at 1 Hz"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, --pitch-hz " + c.hertz);
        WriteFile(Path("in.wav"), CanonicalWav(SpeechSamples(3000), 1, c.rate));
        const ToolRun r = Sh(std::string("q -q --pitch-hz ") + c.hertz + " in.wav out.wav");
        if (c.range == nullptr) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, std::string("quorbel: 'in.wav': --pitch-hz must be ") + c.range +
                                 " (rate / 1024 to rate / 16: a pulse every 16..1024 frames), not " + c.hertz + "\n");
        }
        fs::remove(Path("out.wav"));
    }
}

// --channel second and mix give, in both channels, the tool's output for a
// mono file of that channel (the mean truncated toward zero).
TEST_F(Controls, ChannelSecondAndMixAreTheVoiceOfThatChannel) {
    const Samples first = SpeechAt(22050);
    Samples second(first.size()), mean(first.size());
    for (size_t i = 0; i < first.size(); ++i) {
        second[i] = int16_t((i * 7919 % 4001) - 2000 + first[first.size() - 1 - i] / 2);
        mean[i] = int16_t((int32_t(first[i]) + int32_t(second[i])) / 2);
    }
    WriteFile(Path("stereo.wav"), CanonicalWav(Interleaved(first, second), 2, 22050));
    const struct {
        const char *channel;
        const Samples &mono;
    } cases[] = {{"first", first}, {"second", second}, {"mix", mean}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.channel);
        WriteFile(Path("mono.wav"), CanonicalWav(c.mono, 1, 22050));
        ASSERT_EQ(Sh(std::string("q -q --gain -3 mono.wav m.wav && q -q --gain -3 --channel ") + c.channel +
                     " stereo.wav s.wav")
                      .status,
                  0);
        const Samples mono = WavSamples(ReadFile(Path("m.wav")));
        EXPECT_TRUE(WavSamples(ReadFile(Path("s.wav"))) == Interleaved(mono, mono));
    }
}

// --channel chooses between two channels; on an input of another count it
// is said to do nothing, and the output is that of the input without it.
TEST_F(Controls, ChannelOfAnInputWithoutTwoChannelsIsSaid) {
    for (const int channels : {1, 3}) {
        SCOPED_TRACE(channels);
        WriteFile(Path("in.wav"), CanonicalWav(SpeechSamples(6000), channels, 22050));
        ASSERT_EQ(Sh("q -q in.wav plain.wav").status, 0);
        const ToolRun r = Sh("q -q --channel second in.wav out.wav");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "quorbel: warning: 'in.wav' is not two channels: --channel takes the voice from one channel "
                         "of a stereo input only, and this input was processed as without it\n");
        EXPECT_TRUE(ReadFile(Path("out.wav")) == ReadFile(Path("plain.wav")));
    }
}

// A value out of range is refused with its range before any file is read
// (the inputs named here do not exist: the tool never looks).
TEST_F(Controls, OutOfRangeIsAUsageError) {
    const struct {
        const char *option;
        const char *line;
    } cases[] = {
        {"--pitch 36.5", "--pitch needs semitones from -36 to +36, not '36.5'"},
        {"--pitch nan", "--pitch needs semitones from -36 to +36, not 'nan'"},
        {"--mix 1.01", "--mix needs the robot voice's share from 0 to 1, not '1.01'"},
        {"--gain -25", "--gain needs decibels from -24 to +24, not '-25'"},
        {"--gain 3dB", "--gain needs decibels from -24 to +24, not '3dB'"},
        {"--pitch-hz 0", "--pitch-hz needs a finite number of hertz above 0, not '0'"},
        {"--pitch-hz 1e999", "--pitch-hz needs a finite number of hertz above 0, not '1e999'"},
        {"--pitch-hz inf", "--pitch-hz needs a finite number of hertz above 0, not 'inf'"},
        {"--channel left", "--channel needs first, second or mix, not 'left'"},
        {"--pitch 2 --pitch-hz 100", "--pitch and --pitch-hz both set the pitch: give one"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.option);
        for (const char *operands : {" missing.wav out.wav", " -o out missing.wav"}) {
            const ToolRun r = Sh(std::string("q ") + c.option + operands);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err.substr(0, r.err.find('\n')), std::string("quorbel: ") + c.line);
        }
    }
    EXPECT_EQ(Others({}), std::vector<std::string>());
}

// Clipping is said once per file, with the count, the share and the --gain
// that keeps every sample below full scale; that gain says nothing.  A
// stereo file whose first channel is silent and whose second is not is said
// too; a quiet 16 kHz file says nothing.
TEST_F(Controls, ClippingAndASilentChannelAreSaid) {
    WriteFile(Path("speech.wav"), ReadFile(SAMPLE));
    ToolRun r = Sh("q -q speech.wav out.wav");
    ASSERT_EQ(r.status, 0);
    const Samples out = WavSamples(ReadFile(Path("out.wav")));
    size_t held = 0;
    for (int16_t s : out) held += s == 32767 || s == -32768;
    ASSERT_GT(held, 0u);
    const std::string start = "quorbel: warning: 'speech.wav': " + std::to_string(held) + " of " +
                              std::to_string(out.size()) + " samples (";
    ASSERT_EQ(r.err.rfind(start, 0), 0u) << r.err;
    EXPECT_EQ(CountLines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find(" or --level auto would have kept them below it\n"), std::string::npos) << r.err;
    const size_t at = r.err.find("--gain ");
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string gain = r.err.substr(at + 7, r.err.find(' ', at + 7) - at - 7);
    EXPECT_LT(std::atof(gain.c_str()), 0.0);
    r = Sh("q -q --gain " + gain + " speech.wav quieter.wav");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Sh("q -q --level auto speech.wav auto.wav").err, "");
    // The same through a pipe, and in a batch with -v.
    EXPECT_NE(Sh("cat speech.wav | q -q - - > /dev/null").err.find("warning: standard input: "), std::string::npos);
    EXPECT_NE(Sh("q -v -o batch speech.wav").err.find("warning: 'speech.wav': "), std::string::npos);

    // Where no gain in range keeps the voice below full scale (loud speech,
    // a pulse every 16 frames at 96 kHz), the warning says so and names the
    // level that does.
    Samples loud = SpeechAt(96000);
    for (int16_t &v : loud) v = int16_t(std::max(-32768.0, std::min(32767.0, v * 1.5)));
    WriteFile(Path("speech96.wav"), CanonicalWav(loud, 1, 96000));
    r = Sh("q -q --pitch 36 speech96.wav loud.wav");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find(" were held at full scale; even --gain -24 would not have kept them below it; "
                         "--level auto would\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(Sh("q -q --pitch 36 --level auto speech96.wav loud.wav").err, "");

    const Samples voice = SpeechAt(16000);
    Samples quiet(voice.size()), interview;
    for (size_t i = 0; i < voice.size(); ++i) {
        quiet[i] = int16_t(voice[i] / 4);
        interview.push_back(0);
        interview.push_back(quiet[i]);
    }
    WriteFile(Path("quiet.wav"), CanonicalWav(quiet, 1, 16000));
    r = Sh("q -q quiet.wav q.wav");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    WriteFile(Path("interview.wav"), CanonicalWav(interview, 2, 16000));
    r = Sh("q -q interview.wav i.wav");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "quorbel: warning: 'interview.wav': the first channel is silent and the second is not; "
                     "--channel second takes the voice from the second\n");
    EXPECT_EQ(Sh("q -q --channel second interview.wav i.wav").err, "");
    EXPECT_EQ(Sh("q -q --channel mix interview.wav i.wav").err, "");
}

// A batch says its clipping in one line, then its failures, which end its
// output: per file only with -v, and -q leaves that line and the failures.
TEST_F(Controls, ABatchSumsUpItsClippingBeforeItsFailures) {
    WriteFile(Path("speech.wav"), ReadFile(SAMPLE));
    WriteFile(Path("speech48.wav"), CanonicalWav(SpeechAt(48000), 1, 48000));
    WriteFile(Path("bad.wav"), Bytes{'R', 'I', 'F', 'F'});
    const std::string inputs = " speech.wav missing.wav speech48.wav bad.wav";
    const auto lines = [](const std::string &text) {
        std::vector<std::string> out;
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find('\n', at);
            out.push_back(text.substr(at, end - at));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return out;
    };
    const std::string summary = "quorbel: 2 of 2 outputs had samples held at full scale (up to ";
    const std::string summaryEnd = "): --level auto keeps them below it";
    for (const char *options : {"", "-q", "-v"}) {
        SCOPED_TRACE(options);
        const ToolRun r = Sh(std::string("q -j 1 ") + options + " -o out" + inputs);
        EXPECT_EQ(r.status, 1);
        const std::vector<std::string> said = lines(r.err);
        const size_t perFile = std::string(options) == "-v" ? 2 : 0;
        ASSERT_EQ(said.size(), perFile + 3) << r.err;
        for (size_t i = 0; i < perFile; ++i) EXPECT_EQ(said[i].rfind("quorbel: warning: 'speech", 0), 0u) << r.err;
        EXPECT_EQ(said[perFile].rfind(summary, 0), 0u) << r.err;
        EXPECT_EQ(said[perFile].substr(said[perFile].size() - summaryEnd.size()), summaryEnd) << r.err;
        EXPECT_NE(said[perFile + 1].find("'missing.wav'"), std::string::npos) << r.err;
        EXPECT_NE(said[perFile + 2].find("'bad.wav'"), std::string::npos) << r.err;
    }
    // The share is the largest of the outputs', as a single file says it.
    const std::string single = Sh("q -q speech48.wav one.wav").err;
    const std::string batch = Sh("q -q -o out" + inputs).err;
    const size_t share = single.find(" samples (") + 10;
    EXPECT_NE(batch.find("(up to " + single.substr(share, single.find(')', share) - share) + ")"), std::string::npos)
        << single << batch;
    // A share too small to say is said of each, not "up to less than".
    EXPECT_NE(Sh("q -q -o small speech.wav").err.find(
                  "1 of 1 outputs had samples held at full scale (each less than 0.01 %)"),
              std::string::npos);
    // Nothing held, nothing to sum up: the failures alone.
    const ToolRun r = Sh("q -q --level auto -o out" + inputs);
    EXPECT_EQ(lines(r.err).size(), 2u) << r.err;
}

// --resume keeps an output only when it was made at the level asked for.
TEST_F(Controls, ResumeTellsTheLevelsApart) {
    WriteFile(Path("speech.wav"), ReadFile(SAMPLE));
    ASSERT_EQ(Sh("q -q -o out speech.wav").status, 0);
    const Bytes exact = ReadFile(Path("out/speech.wav"));
    ToolRun r = Sh("q -q --resume --level auto -o out speech.wav");
    EXPECT_EQ(WithoutClipping(r.err), "quorbel: 1 of 1 files written, 0 kept, 0 failed, 0 not started\n");
    EXPECT_FALSE(ReadFile(Path("out/speech.wav")) == exact);
    r = Sh("q -q --resume --level auto -o out speech.wav");
    EXPECT_EQ(WithoutClipping(r.err), "quorbel: 0 of 1 files written, 1 kept, 0 failed, 0 not started\n");
    r = Sh("q -q --resume -o out speech.wav");
    EXPECT_EQ(WithoutClipping(r.err), "quorbel: 1 of 1 files written, 0 kept, 0 failed, 0 not started\n");
    EXPECT_TRUE(ReadFile(Path("out/speech.wav")) == exact);
}

}  // namespace
