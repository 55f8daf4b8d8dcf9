// SPDX-License-Identifier: MIT
// The media code's one-file entry, ConvertFile, called in this process: the
// bytes and the reports of `quorbel INPUT OUTPUT`, nothing printed without
// reports, a stop flag that leaves nothing, one failure record per kind of
// failure, and calls on several threads at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.h"
#include "convert/convert_file.h"
#include "convert/convert_many.h"
#include "engine/voice_lanes.h"
#include "tool_inputs.h"
#include "quorbel.h"

namespace {

namespace fs = std::filesystem;
using namespace cli_support;

const char *const TOOL = QUORBEL_TOOL_PATH;
const char *const SAMPLE = QUORBEL_SAMPLE_PATH;  // mono, 22050 Hz
constexpr bool HAVE_FFMPEG = QUORBEL_TOOL_HAS_FFMPEG;

class ConvertFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quorbel-convert-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// The tool's own run of `input` into `output`; its standard output in *out.
int RunTool(const fs::path &input, const fs::path &output, std::string *out) {
    const fs::path text = output.string() + ".stdout";
    // The time limit only guards against a hang.
    const std::string command = "timeout 120 " + std::string(EMULATOR) + " " + ShellQuote(TOOL) + " " + ShellQuote(input) + " " +
                                ShellQuote(output) + " > " + ShellQuote(text) + " 2>/dev/null";
    const int status = std::system(command.c_str());
    *out = ReadText(text);
    fs::remove(text);
    return status;
}

// ConvertFile with standard output caught in a file; its text in *out.
int ConvertCatching(const fs::path &input, const fs::path &output, const quorbel::ConvertOptions &options,
                    quorbel::ConvertError *error, std::string *out) {
    const fs::path text = output.string() + ".caught";
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int file = open(text.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(file, STDOUT_FILENO);
    close(file);
    const int result = quorbel::ConvertFile(input.c_str(), output.c_str(), options, error);
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    *out = ReadText(text);
    fs::remove(text);
    return result;
}

// A 24-bit PCM WAVE of the sample's first samples: not canonical, so it is
// decoded.
fs::path Make24BitWave(const fs::path &dir) {
    const Samples samples = WavSamples(ReadFile(SAMPLE));
    const size_t count = samples.size() < 40000 ? samples.size() : 40000;
    Bytes wav;
    const uint32_t dataBytes = uint32_t(3 * count);
    const char riff[] = "RIFF";
    wav.insert(wav.end(), riff, riff + 4);
    PutLE(&wav, 36 + dataBytes, 4);
    const char fmt[] = "WAVEfmt ";
    wav.insert(wav.end(), fmt, fmt + 8);
    PutLE(&wav, 16, 4);
    PutLE(&wav, 1, 2);          // PCM
    PutLE(&wav, 1, 2);          // mono
    PutLE(&wav, 22050, 4);
    PutLE(&wav, 22050 * 3, 4);  // byte rate
    PutLE(&wav, 3, 2);          // block alignment
    PutLE(&wav, 24, 2);
    const char data[] = "data";
    wav.insert(wav.end(), data, data + 4);
    PutLE(&wav, dataBytes, 4);
    for (size_t i = 0; i < count; ++i) PutLE(&wav, uint64_t(uint32_t(int32_t(samples[i]) * 256)), 3);
    const fs::path path = dir / "deep.wav";
    WriteFile(path, wav);
    return path;
}

TEST_F(ConvertFileTest, GivesTheToolsBytesAndReports) {
    struct Case {
        const char *output;
        bool decoded;  // from the 24-bit input
    };
    const Case cases[] = {{"same.wav", false}, {"from-deep.wav", true}, {"coded.flac", false},
                          {"coded.mp3", true}, {"coded.m4a", false},     {"coded.aiff", true}};
    const fs::path deep = Make24BitWave(dir_);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.output);
        const bool canonical = std::string(c.output) == "same.wav";
        if (!canonical && !HAVE_FFMPEG) continue;
        const fs::path input = c.decoded ? deep : fs::path(SAMPLE);
        std::string toolText, callText;
        ASSERT_EQ(RunTool(input, dir_ / ("tool-" + std::string(c.output)), &toolText), 0);
        quorbel::ConvertError error;
        EXPECT_EQ(ConvertCatching(input, dir_ / c.output, quorbel::ConvertOptions(), &error, &callText), QUORBEL_OK);
        EXPECT_EQ(error.message, "");
        EXPECT_EQ(callText, toolText);
        // The output report's first line names the output's format.
        std::string named = fs::path(c.output).extension().string().substr(1);
        for (char &ch : named) ch = char(std::toupper(static_cast<unsigned char>(ch)));
        if (named == "WAV") named = "WAVE";
        EXPECT_NE(callText.find("\nOutput " + named + " data is\n"), std::string::npos) << callText;
        EXPECT_EQ(ReadFile(dir_ / c.output), ReadFile(dir_ / ("tool-" + std::string(c.output))));
    }
}

TEST_F(ConvertFileTest, WithoutReportsPrintsNothing) {
    quorbel::ConvertOptions options;
    options.reports = false;
    // AAC's encoder logs its statistics as it closes unless told not to.
    const char *outputs[] = {"quiet.wav", "quiet.flac", "quiet.m4a"};
    for (const char *output : outputs) {
        if (std::string(output) != "quiet.wav" && !HAVE_FFMPEG) continue;
        quorbel::ConvertError error;
        std::string text;
        const fs::path errors = dir_ / "stderr";
        std::fflush(stderr);
        const int saved = dup(STDERR_FILENO);
        const int file = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(file, STDERR_FILENO);
        close(file);
        const int result = ConvertCatching(SAMPLE, dir_ / output, options, &error, &text);
        std::fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        EXPECT_EQ(result, QUORBEL_OK) << output;
        EXPECT_EQ(text, "") << output;
        EXPECT_EQ(ReadText(errors), "") << output;
        EXPECT_TRUE(fs::exists(dir_ / output));
    }
}

TEST_F(ConvertFileTest, FormatOptionNamesTheOutputsFormat) {
    if (!HAVE_FFMPEG) GTEST_SKIP() << "built without FFmpeg";
    quorbel::ConvertOptions options;
    options.reports = false;
    options.format = "flac";
    quorbel::ConvertError error;
    ASSERT_EQ(quorbel::ConvertFile(SAMPLE, (dir_ / "robot.bin").c_str(), options, &error), QUORBEL_OK) << error.message;
    const Bytes out = ReadFile(dir_ / "robot.bin");
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 4), "fLaC");
}

TEST_F(ConvertFileTest, StopFlagEndsTheCallWithNothingWritten) {
    static volatile sig_atomic_t stop = 1;
    quorbel::ConvertOptions options;
    options.reports = false;
    options.stop = &stop;
    const fs::path deep = Make24BitWave(dir_);
    struct Case {
        fs::path input;
        const char *output;
    };
    const Case cases[] = {{SAMPLE, "stopped.wav"}, {SAMPLE, "stopped.flac"}, {deep, "stopped-deep.wav"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.output);
        if (std::string(c.output) != "stopped.wav" && !HAVE_FFMPEG) continue;
        quorbel::ConvertError error;
        EXPECT_EQ(quorbel::ConvertFile(c.input.c_str(), (dir_ / c.output).c_str(), options, &error),
                  quorbel::CONVERT_ERR_STOPPED);
        EXPECT_EQ(error.result, quorbel::CONVERT_ERR_STOPPED);
        EXPECT_FALSE(error.message.empty());
        EXPECT_FALSE(fs::exists(dir_ / c.output));
    }
    // Nothing but the input made here is left in the folder.
    size_t entries = 0;
    for (const auto &entry : fs::directory_iterator(dir_)) entries += entry.path() != deep;
    EXPECT_EQ(entries, 0u);
}

TEST_F(ConvertFileTest, EachFailureHasItsResultErrnoLineAndFile) {
    WriteFile(dir_ / "notes.txt", Bytes(5000, 'a'));
    Bytes zeroRate = ReadFile(SAMPLE);
    zeroRate.resize(44 + 1000);
    for (int i = 0; i < 4; ++i) zeroRate[24 + i] = 0;
    WriteFile(dir_ / "zero-rate.wav", zeroRate);
    const std::string missing = (dir_ / "missing.wav").string(), notes = (dir_ / "notes.txt").string(),
                      zero = (dir_ / "zero-rate.wav").string(), unknown = (dir_ / "out.xyz").string();
    struct Case {
        std::string input, output;
        int result;
        int why;
        std::string message;  // the start of the line
        std::string file;
    };
    const Case cases[] = {
        {missing, (dir_ / "a.wav").string(), QUORBEL_ERR_INPUT_OPEN, ENOENT, "cannot open input '" + missing + "': ",
         missing},
        {SAMPLE, unknown, quorbel::CONVERT_ERR_FORMAT, 0, "cannot write '" + unknown + "': ", unknown},
        {zero, (dir_ / "b.wav").string(), quorbel::CONVERT_ERR_LAYOUT, 0, "'" + zero + "' declares a sample rate of 0",
         zero},
        {notes, (dir_ / "c.wav").string(), quorbel::CONVERT_ERR_NOT_AUDIO, 0, "'" + notes + "' is not", notes},
        {SAMPLE, (dir_ / "no-such-folder" / "d.wav").string(), QUORBEL_ERR_OUTPUT_OPEN, ENOENT,
         "cannot create output '", (dir_ / "no-such-folder" / "d.wav").string()},
    };
    quorbel::ConvertOptions options;
    options.reports = false;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input + " -> " + c.output);
        quorbel::ConvertError error;
        EXPECT_EQ(quorbel::ConvertFile(c.input.c_str(), c.output.c_str(), options, &error), c.result);
        EXPECT_EQ(error.result, c.result);
        EXPECT_EQ(error.why, c.why);
        EXPECT_EQ(error.message.compare(0, c.message.size(), c.message), 0) << error.message;
        EXPECT_EQ(error.message.find('\n'), std::string::npos);
        EXPECT_EQ(error.file, c.file);
    }
}

// The calls share the process: its umask stays as it was, and every new
// output gets its mode from it.
TEST_F(ConvertFileTest, CallsOnSeveralThreadsGiveTheBytesOfOneCall) {
    const bool coded = HAVE_FFMPEG;
    const fs::path deep = Make24BitWave(dir_);
    quorbel::ConvertOptions options;
    options.reports = false;
    // One call alone for each kind of input and output, then eight at once.
    const fs::path input[] = {SAMPLE, coded ? deep : fs::path(SAMPLE)};
    const char *ext[] = {"wav", coded ? "flac" : "wav"};
    Bytes expected[2];
    for (int k = 0; k < 2; ++k) {
        quorbel::ConvertError error;
        const fs::path out = dir_ / ("alone." + std::string(ext[k]));
        ASSERT_EQ(quorbel::ConvertFile(input[k].c_str(), out.c_str(), options, &error), QUORBEL_OK) << error.message;
        expected[k] = ReadFile(out);
    }
    constexpr int THREADS = 8;
    const mode_t savedMask = umask(027);
    int results[THREADS];
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            quorbel::ConvertError error;
            const fs::path out = dir_ / ("thread" + std::to_string(t) + "." + ext[t % 2]);
            results[t] = quorbel::ConvertFile(input[t % 2].c_str(), out.c_str(), options, &error);
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(umask(savedMask), mode_t(027));
    for (int t = 0; t < THREADS; ++t) {
        const fs::path out = dir_ / ("thread" + std::to_string(t) + "." + ext[t % 2]);
        EXPECT_EQ(results[t], QUORBEL_OK) << t;
        EXPECT_EQ(ReadFile(out), expected[t % 2]) << t;
        struct stat st;
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, mode_t(0640)) << t;
    }
}

// `samples` (`channels` interleaved at `rate`) encoded as `name` in `dir`
// (its extension the format), unchanged by the voice (mix 0).
fs::path Encoded(const fs::path &dir, const std::string &name, const Samples &samples, int channels, int rate) {
    const fs::path wav = dir / ("source-" + name + ".wav"), path = dir / name;
    WriteFile(wav.string(), CanonicalWav(samples, channels, rate));
    quorbel::ConvertOptions options;
    options.reports = false;
    options.controls.mix = 0.0f;
    quorbel::ConvertError error;
    EXPECT_EQ(quorbel::ConvertFile(wav.c_str(), path.c_str(), options, &error), QUORBEL_OK) << error.message;
    fs::remove(wav);
    return path;
}

// Several files at once (ConvertFiles, the engine's lanes under the library's
// call and under the sample loop of decoded inputs and encoded outputs):
// each output, failure record and tally is ConvertFile's for that file
// alone, for files whose frames end anywhere in a block, that the header
// pads, that end on a lone sample, that are decoded (FLAC, AIFF, 24-bit
// WAVE) or refused, into WAVE and FLAC, at the default controls, at a pulse
// period of their own and with a mix (no lane); a stop flag leaves nothing.
TEST_F(ConvertFileTest, SeveralAtOnceAreEachAsAlone) {
    std::vector<std::pair<std::string, Bytes>> inputs;
    for (size_t frames : {0, 1, 511, 512, 513, 2000, 16384, 16385, 40000})
        inputs.push_back({"mono-" + std::to_string(frames) + ".wav", CanonicalWav(SpeechSamples(frames), 1, 22050)});
    inputs.push_back({"stereo.wav", CanonicalWav(Interleave(SpeechSamples(17000)), 2, 44100)});
    inputs.push_back({"three.wav", CanonicalWav(SpeechSamples(9001), 3, 8000)});
    const Samples speech = SpeechSamples(6000);
    inputs.push_back({"padded.wav", RawWav(1, 22050, 2 * 20000, Pcm16(speech))});
    Bytes lone = Pcm16(Interleave(SpeechSamples(3000)));
    lone.push_back(0x34), lone.push_back(0x12);
    inputs.push_back({"lone.wav", RawWav(2, 22050, uint32_t(lone.size()), lone)});
    inputs.push_back({"notes.wav", Bytes(100, 'x')});
    // Decoded inputs, each into the output named after it ("a.flac.wav": a
    // FLAC input's WAVE output), and a canonical input into FLAC.
    if (HAVE_FFMPEG) {
        inputs.push_back({"24bit.wav", ReadFile(Make24BitWave(dir_))});
        inputs.push_back({"speech.flac.wav", ReadFile(Encoded(dir_, "speech.flac", SpeechSamples(30001), 1, 22050))});
        inputs.push_back({"stereo.flac", ReadFile(Encoded(dir_, "stereo.flac", Interleave(SpeechSamples(12345)), 2, 48000))});
        inputs.push_back({"short.flac.wav", ReadFile(Encoded(dir_, "short.flac", SpeechSamples(700), 1, 16000))});
        inputs.push_back({"speech.aiff.wav", ReadFile(Encoded(dir_, "speech.aiff", SpeechSamples(20000), 1, 8000))});
        inputs.push_back({"canonical.wav.flac", CanonicalWav(SpeechSamples(25000), 1, 22050)});
    }
    std::vector<fs::path> in, out;
    for (const auto &input : inputs) {
        const std::string &name = input.first;
        const size_t second = name.find('.') != name.rfind('.') ? name.rfind('.') : std::string::npos;
        in.push_back(dir_ / ("in-" + name.substr(0, second)));
        out.push_back(dir_ / ("robot-" + name));
        WriteFile(in.back().string(), input.second);
    }
    struct Controls {
        const char *name;
        int32_t period;
        float mix;
    };
    for (const Controls &c : {Controls{"defaults", 0, 1.0f}, Controls{"period 77", 77, 1.0f}, Controls{"mix", 0, 0.5f}}) {
        SCOPED_TRACE(c.name);
        quorbel::ConvertOptions options;
        options.reports = false;
        options.controls.period = c.period;
        options.controls.mix = c.mix;
        std::vector<quorbel::ConvertError> alone(in.size());
        std::vector<Bytes> written(in.size());
        for (size_t j = 0; j < in.size(); ++j) {
            quorbel::ConvertFile(in[j].c_str(), out[j].c_str(), options, &alone[j]);
            if (fs::exists(out[j])) written[j] = ReadFile(out[j]), fs::remove(out[j]);
        }
        std::vector<quorbel::ConvertJob> jobs;
        for (size_t j = 0; j < in.size(); ++j) jobs.push_back({in[j].c_str(), out[j].c_str(), {}});
        quorbel::ConvertFiles(jobs.data(), jobs.size(), options, quorbel::LanesForProcessor());
        for (size_t j = 0; j < in.size(); ++j) {
            SCOPED_TRACE(inputs[j].first);
            const quorbel::ConvertError &e = jobs[j].error, &a = alone[j];
            EXPECT_EQ(e.result, a.result);
            EXPECT_EQ(e.message, a.message);
            EXPECT_EQ(e.warning, a.warning);
            EXPECT_EQ(e.live.samples, a.live.samples);
            EXPECT_EQ(e.live.atFullScale, a.live.atFullScale);
            EXPECT_EQ(e.live.gainBelowFullScale, a.live.gainBelowFullScale);
            EXPECT_EQ(fs::exists(out[j]), !written[j].empty() || a.result == QUORBEL_OK);
            if (fs::exists(out[j])) {
                EXPECT_TRUE(ReadFile(out[j]) == written[j]);
            }
            fs::remove(out[j]);
        }
    }

    volatile sig_atomic_t stop = 1;
    quorbel::ConvertOptions options;
    options.reports = false;
    options.stop = &stop;
    std::vector<quorbel::ConvertJob> jobs;
    for (size_t j = 0; j + 1 < in.size(); ++j) jobs.push_back({in[j].c_str(), out[j].c_str(), {}});
    quorbel::ConvertFiles(jobs.data(), jobs.size(), options, quorbel::LanesForProcessor());
    for (size_t j = 0; j < jobs.size(); ++j) {
        if (inputs[j].first == "notes.wav") continue;
        EXPECT_EQ(jobs[j].error.result, quorbel::CONVERT_ERR_STOPPED) << inputs[j].first;
        EXPECT_FALSE(fs::exists(out[j])) << inputs[j].first;
    }
}

// The bytes this process has read (rchar of /proc/self/io), or -1.
long long BytesReadSoFar() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = -1;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return -1;
}

// Each input is opened once and read once: a canonical WAVE handed to the
// library's call through the descriptor already open on it, and an M4A
// whose index follows its samples not read again from its samples after
// its index.
TEST_F(ConvertFileTest, ReadsEachInputOnce) {
    if (BytesReadSoFar() < 0) GTEST_SKIP() << "no /proc/self/io here";
    quorbel::ConvertOptions options;
    options.reports = false;
    // Copies of the test's own: the sample is read by other tests at once.
    const fs::path talk = dir_ / "talk.wav", memo = dir_ / "memo.m4a";
    WriteFile(talk, ReadFile(SAMPLE));
    quorbel::ConvertError error;
    if (HAVE_FFMPEG) {
        ASSERT_EQ(quorbel::ConvertFile(SAMPLE, memo.c_str(), options, &error), QUORBEL_OK) << error.message;
    }
    struct Case {
        fs::path input;
        const char *output;
        bool coded;
    };
    const Case cases[] = {{talk, "robot.wav", false}, {talk, "robot.flac", true}, {memo, "robot.m4a", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.output);
        if (c.coded && !HAVE_FFMPEG) continue;
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        // Reads are watched too: two opens in a row would be one event.
        ASSERT_GE(inotify_add_watch(watch, c.input.c_str(), IN_OPEN | IN_ACCESS), 0);
        const long long before = BytesReadSoFar();
        ASSERT_EQ(quorbel::ConvertFile(c.input.c_str(), (dir_ / c.output).c_str(), options, &error), QUORBEL_OK)
            << error.message;
        const long long read = BytesReadSoFar() - before;
        int opens = 0;
        alignas(inotify_event) char events[4096];
        for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const inotify_event *event = reinterpret_cast<const inotify_event *>(events + at);
                opens += (event->mask & IN_OPEN) != 0;
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        close(watch);
        const long long size = static_cast<long long>(fs::file_size(c.input));
        EXPECT_EQ(opens, 1);
        EXPECT_LE(read, size + size / 10) << read << " bytes read of " << size;
    }
}

}  // namespace
