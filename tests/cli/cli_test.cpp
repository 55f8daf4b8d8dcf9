// SPDX-License-Identifier: MIT
// The quorbel command-line tool, run as a user runs it: the built binary on
// real files in a scratch folder, its exit status, standard output and
// standard error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.h"
#include "quorbel.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using namespace cli_support;

const char *const TOOL = QUORBEL_TOOL_PATH;
const char *const EMULATOR = QUORBEL_TOOL_EMULATOR;  // words before TOOL in a cross build, else ""
const char *const SAMPLE = QUORBEL_SAMPLE_PATH;
const char *const README = QUORBEL_README_PATH;
constexpr bool HAVE_FFMPEG = QUORBEL_TOOL_HAS_FFMPEG;
const char INSTALL_HINT[] = "apt-get install libavformat-dev";

// ---------------------------------------------------------------- files ---

void Put(Bytes *b, const char *tag) {
    for (int i = 0; i < 4; ++i) b->push_back(uint8_t(tag[i]));
}
void PutChunk(Bytes *b, const char *tag, const Bytes &body) {
    Put(b, tag);
    PutLE(b, body.size(), 4);
    b->insert(b->end(), body.begin(), body.end());
    if (body.size() % 2 == 1) b->push_back(0);  // chunks are padded to even sizes
}

// The first `count` samples of the committed speech sample (mono, 22050 Hz).
Samples SpeechSamples(size_t count) {
    const Bytes wav = ReadFile(SAMPLE);
    Samples s;
    for (size_t i = 0; i < count && 44 + 2 * i + 1 < wav.size(); ++i)
        s.push_back(int16_t(uint16_t(wav[44 + 2 * i] | wav[45 + 2 * i] << 8)));
    return s;
}

// The format description of a WAVE file.
struct Format {
    int channels;
    int rate;
    int tag;   // 1 PCM, 3 IEEE float
    int bits;  // per sample
};

Bytes FmtBody(const Format &f, bool extensible) {
    Bytes b;
    const int bytes = f.bits / 8;
    PutLE(&b, extensible ? 0xFFFE : f.tag, 2);
    PutLE(&b, f.channels, 2);
    PutLE(&b, f.rate, 4);
    PutLE(&b, uint64_t(f.rate) * f.channels * bytes, 4);
    PutLE(&b, f.channels * bytes, 2);
    PutLE(&b, f.bits, 2);
    if (extensible) {
        PutLE(&b, 22, 2);                          // size of the extension
        PutLE(&b, f.bits, 2);                      // valid bits
        PutLE(&b, f.channels == 2 ? 3 : 4, 4);     // channel mask: FL|FR, or FC
        PutLE(&b, f.tag, 2);                       // sub-format GUID: tag, then the fixed tail
        const uint8_t tail[] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        b.insert(b.end(), tail, tail + sizeof tail);
    }
    return b;
}

// A RIFF/WAVE file of the given chunks.
Bytes Riff(const std::vector<std::pair<const char *, Bytes>> &chunks) {
    Bytes body;
    Put(&body, "WAVE");
    for (const auto &c : chunks) PutChunk(&body, c.first, c.second);
    Bytes file;
    Put(&file, "RIFF");
    PutLE(&file, body.size(), 4);
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

Bytes Pcm16(const Samples &s) {
    Bytes b;
    for (int16_t v : s) PutLE(&b, uint16_t(v), 2);
    return b;
}

Bytes CanonicalWav(const Samples &s, int channels, int rate) {
    return Riff({{"fmt ", FmtBody({channels, rate, 1, 16}, false)}, {"data", Pcm16(s)}});
}

Bytes Text(const char *s) { return Bytes(s, s + std::strlen(s)); }

Bytes Cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A canonical 44-byte header with these fields as they are (byte rate and
// block alignment wrap as 32 and 16 bits), then `body`.
Bytes RawWav(uint32_t channels, uint32_t rate, uint32_t dataSize, const Bytes &body, uint32_t riffSize = 0) {
    Bytes b;
    Put(&b, "RIFF");
    PutLE(&b, riffSize != 0 ? riffSize : uint32_t(dataSize + 36), 4);
    Put(&b, "WAVE");
    Put(&b, "fmt ");
    PutLE(&b, 16, 4);
    PutLE(&b, 1, 2);
    PutLE(&b, channels, 2);
    PutLE(&b, rate, 4);
    PutLE(&b, uint32_t(channels * rate * 2), 4);
    PutLE(&b, uint16_t(channels * 2), 2);
    PutLE(&b, 16, 2);
    Put(&b, "data");
    PutLE(&b, dataSize, 4);
    return Cat(b, body);
}

// Whether `w` is a 16-bit PCM WAVE file any reader takes: the canonical
// header, RIFF and data sizes that match the file, whole frames, a sample
// rate the format holds, block alignment and byte rate that agree.
::testing::AssertionResult WellFormed(const Bytes &w) {
    if (w.size() < 44) return ::testing::AssertionFailure() << "shorter than its header: " << w.size();
    const uint32_t channels = GetLE(w, 22, 2), rate = GetLE(w, 24, 4), data = GetLE(w, 40, 4);
    if (std::memcmp(w.data(), "RIFF", 4) != 0 || std::memcmp(w.data() + 8, "WAVEfmt ", 8) != 0 ||
        GetLE(w, 16, 4) != 16 || GetLE(w, 20, 2) != 1 || GetLE(w, 34, 2) != 16 ||
        std::memcmp(w.data() + 36, "data", 4) != 0)
        return ::testing::AssertionFailure() << "not the canonical 16-bit PCM header";
    if (GetLE(w, 4, 4) != w.size() - 8) return ::testing::AssertionFailure() << "RIFF size " << GetLE(w, 4, 4) << " in a file of " << w.size();
    if (data != w.size() - 44) return ::testing::AssertionFailure() << "data size " << data << " in a file of " << w.size();
    if (channels == 0 || data % (2 * channels) != 0) return ::testing::AssertionFailure() << "not whole frames of " << channels;
    if (rate == 0 || rate > 0x7FFFFFFF) return ::testing::AssertionFailure() << "sample rate " << rate;
    if (GetLE(w, 32, 2) != 2 * channels || GetLE(w, 28, 4) != 2 * channels * rate)
        return ::testing::AssertionFailure() << "block alignment or byte rate disagree";
    return ::testing::AssertionSuccess();
}

// ------------------------------------------------------------- running ---

struct ToolRun {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

// The time a run may take before it is killed and fails with a message: a
// fault that makes the tool hang (on a pipe, say) fails fast, not at ctest's
// limit.  Tests that read a pipe give a shorter one of their own.
constexpr int RUN_LIMIT_SECONDS = WAIT_LIMIT_SECONDS;
constexpr int PIPE_LIMIT_SECONDS = WAIT_LIMIT_SECONDS;

// Runs argv[0] with its standard output and error in files of `scratch`,
// and TMPDIR set to `tmpdir` when given; killed after `limit` seconds.
ToolRun Execute(const std::vector<std::string> &argv, const fs::path &scratch, const std::string &tmpdir = "",
                int limit = RUN_LIMIT_SECONDS) {
    const fs::path outPath = scratch / ".stdout", errPath = scratch / ".stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char **e = environ; *e != nullptr; ++e)
        if (tmpdir.empty() || std::strncmp(*e, "TMPDIR=", 7) != 0) envStrings.push_back(*e);
    if (!tmpdir.empty()) envStrings.push_back("TMPDIR=" + tmpdir);
    std::vector<char *> env;
    for (std::string &e : envStrings) env.push_back(&e[0]);
    env.push_back(nullptr);
    pid_t pid;
    ToolRun run;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        run.err = std::string("cannot start ") + args[0] + ": " + std::strerror(rc);
        return run;
    }
    int status = 0;
    bool timedOut = false;
    if (EMULATOR[0] != '\0') limit *= 5;  // an emulated tool runs slower
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    run.status = WIFEXITED(status) && !timedOut ? WEXITSTATUS(status) : -1;
    run.out = ReadText(outPath);
    run.err = ReadText(errPath);
    if (timedOut) {
        ADD_FAILURE() << argv.back() << ": still running after " << limit << " s; killed";
        run.err += "[killed after " + std::to_string(limit) + " s]\n";
    }
    fs::remove(outPath);
    fs::remove(errPath);
    return run;
}

std::vector<std::string> EmulatorWords() {
    std::vector<std::string> words;
    std::string word;
    for (const char *p = EMULATOR;; ++p) {
        if (*p == ' ' || *p == '\0') {
            if (!word.empty()) words.push_back(word);
            word.clear();
            if (*p == '\0') break;
        } else {
            word += *p;
        }
    }
    return words;
}

class Cli : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quorbel-cli-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        tmp = dir / "tmp";
        fs::create_directory(tmp);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // Runs the tool with TMPDIR in the scratch folder.
    ToolRun Tool(std::vector<std::string> args) {
        args.insert(args.begin(), TOOL);
        const std::vector<std::string> emulator = EmulatorWords();
        args.insert(args.begin(), emulator.begin(), emulator.end());
        return Execute(args, dir, tmp.string());
    }
    fs::path Path(const std::string &name) const { return dir / name; }

    // Runs a shell script in which the command q is the tool (through the
    // emulator in a cross build), with TMPDIR in the scratch folder.
    ToolRun Shell(const std::string &script, int limit = RUN_LIMIT_SECONDS) {
        std::string tool;
        for (const std::string &w : EmulatorWords()) tool += ShellQuote(w) + " ";
        tool += ShellQuote(TOOL);
        return Execute({"sh", "-c", "q() { " + tool + " \"$@\"; }\n" + script}, dir, tmp.string(), limit);
    }
    // A scratch path as a shell word.
    std::string Sh(const std::string &name) const { return ShellQuote(Path(name).string()); }

    // Names in the scratch folder other than those given.
    std::vector<std::string> Others(const std::vector<std::string> &known) const {
        std::vector<std::string> other;
        for (const auto &e : fs::directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            if (name != "tmp" && std::find(known.begin(), known.end(), name) == known.end()) other.push_back(name);
        }
        return other;
    }

    // The tool's output for a canonical file of these samples, with its report.
    Bytes Reference(const Samples &s, int channels, int rate, std::string *report) {
        const fs::path in = Path("reference-in.wav"), out = Path("reference-out.wav");
        WriteFile(in, CanonicalWav(s, channels, rate));
        const ToolRun r = Tool({in.string(), out.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        if (report != nullptr) *report = r.out;
        const Bytes result = ReadFile(out);
        fs::remove(in);
        fs::remove(out);
        return result;
    }

    fs::path dir;
    fs::path tmp;  // TMPDIR of the tool: must be empty after every run
};

// ---------------------------------------------------- layouts and formats ---

// An input file made from samples, and the 16-bit samples that its decoding
// gives (the samples a canonical file must hold for the same output).
struct Variant {
    const char *name;
    const char *file;  // file name in the scratch folder
    int channels;
    std::function<Bytes(const Samples &, Samples *expected)> make;  // file bytes; fills *expected
    const char *sox;  // when set: made by sox from the canonical file with these options
};

Bytes SameSamples(const Samples &s, Samples *expected) {
    *expected = s;
    return {};
}

std::vector<Variant> Variants() {
    return {
        {"list_chunk_before_data", "list.wav", 1,
         [](const Samples &s, Samples *e) {
             *e = s;
             Bytes info = Text("INFO");
             PutChunk(&info, "ISFT", Text("Lavf60.3.100"));
             return Riff({{"fmt ", FmtBody({1, 22050, 1, 16}, false)}, {"LIST", info}, {"data", Pcm16(s)}});
         },
         nullptr},
        {"extensible_format", "extensible.wav", 1,
         [](const Samples &s, Samples *e) {
             *e = s;
             return Riff({{"fmt ", FmtBody({1, 22050, 1, 16}, true)}, {"data", Pcm16(s)}});
         },
         nullptr},
        {"extensible_stereo", "extensible2.wav", 2,
         [](const Samples &s, Samples *e) {
             *e = s;
             return Riff({{"fmt ", FmtBody({2, 22050, 1, 16}, true)}, {"data", Pcm16(s)}});
         },
         nullptr},
        {"junk_fact_and_bext_chunks", "chunks.wav", 1,
         [](const Samples &s, Samples *e) {
             *e = s;
             Bytes fact;
             PutLE(&fact, s.size(), 4);
             return Riff({{"JUNK", Bytes(28, 0)},
                          {"fmt ", FmtBody({1, 22050, 1, 16}, false)},
                          {"fact", fact},
                          {"bext", Bytes(602, 0x20)},
                          {"junk", Text("odd")},
                          {"data", Pcm16(s)}});
         },
         nullptr},
        {"fmt_chunk_of_18_bytes", "fmt18.wav", 1,
         [](const Samples &s, Samples *e) {
             *e = s;
             Bytes fmt = FmtBody({1, 22050, 1, 16}, false);
             PutLE(&fmt, 0, 2);  // cbSize
             return Riff({{"fmt ", fmt}, {"data", Pcm16(s)}});
         },
         nullptr},
        {"pcm_8_bit", "u8.wav", 1,
         [](const Samples &s, Samples *e) {
             Bytes data;
             e->clear();
             for (int16_t v : s) {
                 const uint8_t u = uint8_t((v >> 8) + 128);  // 8-bit WAVE is unsigned
                 data.push_back(u);
                 e->push_back(int16_t((u - 128) * 256));
             }
             return Riff({{"fmt ", FmtBody({1, 22050, 1, 8}, false)}, {"data", data}});
         },
         nullptr},
        {"pcm_24_bit_low_byte_dropped", "s24.wav", 1,
         [](const Samples &s, Samples *e) {
             *e = s;
             Bytes data;
             for (size_t i = 0; i < s.size(); ++i)
                 PutLE(&data, uint32_t(int32_t(s[i]) * 256 + int32_t((i * 37) & 0xFF)), 3);
             return Riff({{"fmt ", FmtBody({1, 22050, 1, 24}, true)}, {"data", data}});
         },
         nullptr},
        {"pcm_32_bit_low_word_dropped", "s32.wav", 1,
         [](const Samples &s, Samples *e) {
             *e = s;
             Bytes data;
             for (size_t i = 0; i < s.size(); ++i)
                 PutLE(&data, uint32_t(int32_t(s[i]) * 65536 + int32_t((i * 7919) & 0xFFFF)), 4);
             return Riff({{"fmt ", FmtBody({1, 22050, 1, 32}, false)}, {"data", data}});
         },
         nullptr},
        // Floats: v / 32768 gives back v exactly; beyond full scale is clipped; NaN is silence.
        {"float_32_bit_clipped", "f32.wav", 1,
         [](const Samples &s, Samples *e) {
             *e = s;
             Bytes data;
             const float special[] = {1.0f, 1.5f, -1.0f, -2.0f, 1e30f, std::numeric_limits<float>::quiet_NaN()};
             const int16_t become[] = {32767, 32767, -32768, -32768, 32767, 0};
             for (size_t i = 0; i < s.size(); ++i) {
                 float f = float(s[i]) / 32768.0f;
                 if (i >= 3000 && i < 3000 + 6) f = special[i - 3000], (*e)[i] = become[i - 3000];
                 uint32_t bits;
                 std::memcpy(&bits, &f, 4);
                 PutLE(&data, bits, 4);
             }
             Bytes fact;
             PutLE(&fact, s.size(), 4);
             return Riff({{"fmt ", FmtBody({1, 22050, 3, 32}, false)}, {"fact", fact}, {"data", data}});
         },
         nullptr},
        {"float_64_bit", "f64.wav", 1,
         [](const Samples &s, Samples *e) {
             *e = s;
             Bytes data;
             for (size_t i = 0; i < s.size(); ++i) {
                 double d = double(s[i]) / 32768.0;
                 if (i == 100) d = 3.0, (*e)[i] = 32767;
                 uint64_t bits;
                 std::memcpy(&bits, &d, 8);
                 PutLE(&data, bits, 8);
             }
             return Riff({{"fmt ", FmtBody({1, 22050, 3, 64}, false)}, {"data", data}});
         },
         nullptr},
        {"list_chunk_and_unknown_length_as_ffmpeg_writes_to_a_pipe", "ffmpeg.wav", 1,
         [](const Samples &s, Samples *e) {
             *e = s;
             Bytes info = Text("INFO");
             PutChunk(&info, "ISFT", Text("Lavf60.3.100"));
             Bytes file = Riff({{"fmt ", FmtBody({1, 22050, 1, 16}, false)}, {"LIST", info}, {"data", Pcm16(s)}});
             const size_t data = size_t(std::search(file.begin(), file.end(), "data", "data" + 4) - file.begin());
             for (size_t at : {size_t(4), data + 4}) std::fill(file.begin() + long(at), file.begin() + long(at) + 4, 0xFF);
             return file;
         },
         nullptr},
        {"aiff_big_endian", "speech.aiff", 1, SameSamples, ""},
        {"au", "speech.au", 1, SameSamples, ""},
        {"flac", "speech.flac", 1, SameSamples, ""},
        {"flac_stereo", "speech2.flac", 2, SameSamples, ""},
    };
}

// Stereo test signal: the speech on the left, the speech reversed and halved on the right.
Samples Interleave(const Samples &mono) {
    Samples s;
    for (size_t i = 0; i < mono.size(); ++i) {
        s.push_back(mono[i]);
        s.push_back(int16_t(mono[mono.size() - 1 - i] / 2));
    }
    return s;
}

TEST_F(Cli, EveryLayoutAndFormatGivesTheCanonicalFilesOutput) {
    const Samples mono = SpeechSamples(22050);
    const bool haveSox = HaveProgram("sox");
    for (const Variant &v : Variants()) {
        SCOPED_TRACE(v.name);
        const Samples source = v.channels == 2 ? Interleave(mono) : mono;
        Samples expected;
        const fs::path in = Path(v.file), out = Path(std::string(v.file) + ".out.wav");
        Bytes bytes = v.make(source, &expected);
        if (v.sox != nullptr) {
            if (!haveSox) {
                ADD_FAILURE() << "sox is needed to make " << v.file << " (scripts/install-deps installs it)";
                continue;
            }
            const fs::path canonical = Path("sox-source.wav");
            WriteFile(canonical, CanonicalWav(source, v.channels, 22050));
            const ToolRun made = Execute({"sox", canonical.string(), in.string()}, dir);
            ASSERT_EQ(made.status, 0) << made.err;
        } else {
            WriteFile(in, bytes);
        }

        const ToolRun r = Tool({in.string(), out.string()});
        if (!HAVE_FFMPEG) {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(INSTALL_HINT), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(out));
            continue;
        }
        std::string report;
        const Bytes reference = Reference(expected, v.channels, 22050, &report);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, report);
        EXPECT_TRUE(ReadFile(out) == reference) << "output differs from the canonical file's";
        EXPECT_TRUE(fs::is_empty(tmp)) << "temporary files left in TMPDIR";
    }
}

// One call of the library from `in` to `out`; *report gets what it prints.
int LibraryCall(const fs::path &in, const fs::path &out, std::string *report) {
    std::wstring wideIn, wideOut;
    for (char c : in.string()) wideIn += wchar_t(c);
    for (char c : out.string()) wideOut += wchar_t(c);
    const fs::path text = out.string() + ".report";
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO), file = open(text.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(file, STDOUT_FILENO);
    const int result = Quorbel(wideIn.c_str(), wideOut.c_str());
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved), close(file);
    *report = ReadText(text);
    fs::remove(text);
    return result;
}

// A plain file goes to the library as it is: the tool writes the bytes of
// a call, and prints its reports.
TEST_F(Cli, WritesWhatTheLibraryWrites) {
    const Samples mono = SpeechSamples(7000);
    const std::pair<int, Samples> shapes[] = {{1, mono}, {2, Interleave(SpeechSamples(3500))}, {3, SpeechSamples(6999)}};
    for (const auto &shape : shapes) {
        SCOPED_TRACE(shape.first);
        WriteFile(Path("in.wav"), CanonicalWav(shape.second, shape.first, 16000));
        std::string report;
        ASSERT_EQ(LibraryCall(Path("in.wav"), Path("library.wav"), &report), QUORBEL_OK);
        const ToolRun r = Tool({Path("in.wav").string(), Path("tool.wav").string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, report);
        EXPECT_TRUE(ReadFile(Path("tool.wav")) == ReadFile(Path("library.wav")));
    }
    // A full device is a failure of the output, in one line.
    const ToolRun full = Tool({"-q", Path("in.wav").string(), "/dev/full"});
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "quorbel: cannot write output '/dev/full' (from '" + Path("in.wav").string() +
                            "'): No space left on device\n");
}

TEST_F(Cli, UnreadableInputIsRefusedWithoutOutput) {
    struct Case {
        const char *name;
        Bytes bytes;
        const char *reason;  // expected in the message
    };
    const Bytes header = CanonicalWav(Samples(10, 0), 1, 8000);
    const Case cases[] = {
        {"text.wav", Text("this is not audio\n"), HAVE_FFMPEG ? "not an audio file" : INSTALL_HINT},
        {"empty.wav", Bytes(), "is empty"},
        {"short.wav", Bytes(header.begin(), header.begin() + 30), "shorter than the 44-byte header"},
        // Twelve bytes that look like an MP3 frame: libmpg123 has its say,
        // which stays off the terminal.
        {"frame.mp3", {0xFF, 0xFF, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0},
         HAVE_FFMPEG ? "not an audio file quorbel can read" : INSTALL_HINT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(Path(c.name), c.bytes);
        const ToolRun r = Tool({Path(c.name).string(), Path("out.wav").string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(CountLines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(c.name), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(Path("out.wav")));
        EXPECT_TRUE(fs::is_empty(tmp));
    }
    const ToolRun missing = Tool({Path("missing.wav").string(), Path("out.wav").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("cannot open input"), std::string::npos) << missing.err;
    EXPECT_NE(missing.err.find("No such file or directory"), std::string::npos) << missing.err;
    const ToolRun folder = Tool({dir.string(), Path("out.wav").string()});
    EXPECT_EQ(folder.status, 1);
    EXPECT_NE(folder.err.find("Is a directory"), std::string::npos) << folder.err;
}

TEST_F(Cli, ConvertedInputWorksInPlace) {
    if (!HAVE_FFMPEG) GTEST_SKIP() << "built without FFmpeg's libraries";
    const Samples s = SpeechSamples(5000);
    WriteFile(Path("same.wav"), Riff({{"fmt ", FmtBody({1, 22050, 1, 16}, true)}, {"data", Pcm16(s)}}));
    const ToolRun r = Tool({Path("same.wav").string(), Path("same.wav").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(Path("same.wav")) == Reference(s, 1, 22050, nullptr));
}

TEST_F(Cli, FailureAfterConversionLeavesNoTemporaryFile) {
    if (!HAVE_FFMPEG) GTEST_SKIP() << "built without FFmpeg's libraries";
    WriteFile(Path("in.wav"), Riff({{"fmt ", FmtBody({1, 22050, 1, 16}, true)}, {"data", Pcm16(SpeechSamples(3000))}}));
    const std::string output = Path("no-such-folder/out.wav").string();
    const ToolRun r = Tool({Path("in.wav").string(), output});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("quorbel: cannot create output '" + output + "': No such file or directory\n", 0), 0u)
        << r.err;
    EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(Cli, QuietKeepsStandardOutputEmpty) {
    WriteFile(Path("in.wav"), CanonicalWav(SpeechSamples(3000), 1, 22050));
    const ToolRun r = Tool({"-q", Path("in.wav").string(), Path("out.wav").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(fs::exists(Path("out.wav")));
}

// ------------------------------------------------------ canonical headers ---

// Whatever a canonical header declares, the output's sizes match the file:
// only the data is audio, a stream of unknown length ends where it ends,
// and a short file is padded in whole frames up to its declared length.
TEST_F(Cli, EveryCanonicalHeaderGivesAWellFormedOutput) {
    const Samples mono = SpeechSamples(6000);
    const Samples stereo = Interleave(SpeechSamples(3000));  // 3000 frames
    const Samples three = SpeechSamples(6000);               // 2000 frames of 3 channels
    const auto first = [](const Samples &s, size_t n) { return Samples(s.begin(), s.begin() + long(n)); };
    const auto padded = [](Samples s, size_t n) {
        s.resize(n, 0);
        return s;
    };
    Bytes list = Text("INFO");
    PutChunk(&list, "ISFT", Text("Lavf60.3.100"));
    Bytes listChunk;
    PutChunk(&listChunk, "LIST", list);
    Bytes id3Chunk;
    PutChunk(&id3Chunk, "id3 ", Bytes(30, 0x49));
    struct Case {
        const char *name;
        int channels;
        Bytes file;
        Samples expected;  // the samples of a plain file with the same output
    };
    const Case cases[] = {
        {"exact", 1, RawWav(1, 22050, 12000, Pcm16(mono)), mono},
        {"list_chunk_after_data", 1, Cat(RawWav(1, 22050, 12000, Pcm16(mono)), listChunk), mono},
        {"id3_chunk_after_data", 2, Cat(RawWav(2, 22050, 12000, Pcm16(stereo)), id3Chunk), stereo},
        {"bytes_after_data", 1, Cat(RawWav(1, 22050, 12000, Pcm16(mono)), Bytes(20, 0x11)), mono},
        {"odd_last_byte", 1, Cat(RawWav(1, 22050, 12001, Pcm16(mono)), Bytes(1, 0x7F)), mono},
        {"length_ffffffff_as_ffmpeg_writes_to_a_pipe", 1, RawWav(1, 22050, 0xFFFFFFFFu, Pcm16(mono), 0xFFFFFFFFu), mono},
        {"length_7ffff000_as_sox_writes", 1, RawWav(1, 22050, 0x7FFFF000u, Pcm16(mono), 0x7FFFF024u), mono},
        {"length_7fffffff", 1, RawWav(1, 22050, 0x7FFFFFFFu, Pcm16(mono)), mono},
        {"unknown_length_ending_in_half_a_frame", 2,
         Cat(RawWav(2, 22050, 0xFFFFFFFFu, Pcm16(stereo)), Bytes{0x01, 0x02}), stereo},
        {"short_mono_padded", 1, RawWav(1, 22050, 24000, Pcm16(mono)), padded(mono, 12000)},
        {"short_stereo_ending_in_half_a_frame", 2, RawWav(2, 22050, 12000, Pcm16(first(stereo, 4001))),
         padded(first(stereo, 4001), 6000)},
        {"short_three_channels", 3, RawWav(3, 22050, 12000, Pcm16(first(three, 3001))), padded(first(three, 3001), 6000)},
        {"stereo_data_size_not_whole_frames", 2, Cat(RawWav(2, 22050, 12002, Pcm16(stereo)), Bytes{0x01, 0x02}), stereo},
        {"data_size_0_before_bytes", 1, RawWav(1, 22050, 0, Pcm16(mono)), Samples()},
    };
    const bool haveSox = HaveProgram("sox");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path in = Path(std::string(c.name) + ".wav"), out = Path("out.wav");
        WriteFile(in, c.file);
        const ToolRun r = Tool({"-q", in.string(), out.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const Bytes result = ReadFile(out);
        EXPECT_TRUE(WellFormed(result));
        EXPECT_EQ(result.size(), 44 + 2 * c.expected.size());
        EXPECT_TRUE(result == Reference(c.expected, c.channels, 22050, nullptr)) << "not the plain file's output";
        if (haveSox) {
            const ToolRun info = Execute({"sox", "--i", "-s", out.string()}, dir);
            EXPECT_EQ(info.status, 0) << info.err;
            EXPECT_EQ(info.out, std::to_string(c.expected.size() / size_t(c.channels)) + "\n") << info.err;
        }
        EXPECT_TRUE(fs::is_empty(tmp));
        fs::remove(in);
    }
}

TEST_F(Cli, HeadersTheFormatCannotHoldAreRefusedNamingTheField) {
    const Bytes body = Pcm16(SpeechSamples(1000));
    struct Case {
        const char *name;
        Bytes file;
        const char *field;  // in the message
    };
    const Case cases[] = {
        {"rate_0.wav", RawWav(1, 0, 2000, body), "sample rate of 0 Hz"},
        {"rate_2_31.wav", RawWav(1, 0x80000000u, 2000, body), "sample rate of 2147483648 Hz"},
        {"channels_0.wav", RawWav(0, 8000, 2000, body), "0 channels"},
        {"channels_32768.wav", RawWav(32768, 8000, 65536, body), "32768 channels"},
        {"byte_rate_wraps.wav", RawWav(3, 0x40000000u, 2000, body), "byte rate"},
        {"output_over_4_gib.wav", RawWav(1, 8000, 0xFFFFFFF0u, body),
         " would give 4294967280 bytes of samples; a WAVE file holds less than 4 GiB (4294967259 bytes)\n"},
        // A stream's length marker over 2^32 + 2 bytes of samples (a sparse file).
        {"unknown_length_over_4_gib.wav", RawWav(1, 8000, 0xFFFFFFFFu, {}),
         " would give 4294967298 bytes of samples; a WAVE file holds less than 4 GiB (4294967259 bytes)\n"},
    };
    const Bytes old = Text("an older output");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(Path(c.name), c.file);
        if (c.file.size() == 44) fs::resize_file(Path(c.name), 44 + (uint64_t(1) << 32) + 2);
        WriteFile(Path("out.wav"), old);
        // The file-size limit (2 MiB) keeps a header taken by mistake from
        // filling the disk.
        const ToolRun r = Shell("ulimit -f 4096; q " + Sh(c.name) + " " + Sh("out.wav"));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(CountLines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(c.name), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.field), std::string::npos) << r.err;
        EXPECT_TRUE(ReadFile(Path("out.wav")) == old);
        EXPECT_EQ(Others({c.name, "out.wav"}), std::vector<std::string>());
        EXPECT_TRUE(fs::is_empty(tmp));
        fs::remove(Path(c.name));
    }
}

// -------------------------------------------------- compressed inputs ---

TEST_F(Cli, ShortDecodeIsSaidAndWhatDecodedIsProcessed) {
    if (!HAVE_FFMPEG) GTEST_SKIP() << "built without FFmpeg's libraries";
    if (!HaveProgram("sox")) GTEST_SKIP() << "sox is needed to make a FLAC file (scripts/install-deps installs it)";
    WriteFile(Path("speech.wav"), CanonicalWav(SpeechSamples(60000), 1, 22050));
    ASSERT_EQ(Execute({"sox", Path("speech.wav").string(), Path("whole.flac").string()}, dir).status, 0);
    const Bytes flac = ReadFile(Path("whole.flac"));
    WriteFile(Path("cut.flac"), Bytes(flac.begin(), flac.begin() + long(flac.size() / 2)));
    const ToolRun r = Tool({"-q", Path("cut.flac").string(), Path("out.wav").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(CountLines(r.err), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("quorbel: warning: '" + Path("cut.flac").string() + "' decodes to ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("of the 60000 frames"), std::string::npos) << r.err;
    const Bytes out = ReadFile(Path("out.wav"));
    EXPECT_TRUE(WellFormed(out));
    const size_t frames = (out.size() - 44) / 2;
    EXPECT_GT(frames, 0u);
    EXPECT_LT(frames, 60000u);
    EXPECT_NE(r.err.find("decodes to " + std::to_string(frames) + " of"), std::string::npos) << r.err;
    EXPECT_TRUE(out == Reference(SpeechSamples(frames), 1, 22050, nullptr));
}

// ------------------------------------------------------ file-size limit ---

// Under a file-size limit the tool fails cleanly, on the direct path (the
// effect's output) and on the conversion path (the tool's own copy).
TEST_F(Cli, FileSizeLimitFailsCleanly) {
    WriteFile(Path("long.wav"), CanonicalWav(SpeechSamples(200000), 1, 22050));
    std::vector<std::pair<std::string, std::string>> inputs = {{"long.wav", "cannot write output"}};
    if (HAVE_FFMPEG) {
        WriteFile(Path("long-ext.wav"),
                  Riff({{"fmt ", FmtBody({1, 22050, 1, 16}, true)}, {"data", Pcm16(SpeechSamples(200000))}}));
        inputs.push_back({"long-ext.wav", "cannot write output"});
    }
    for (const auto &input : inputs) {
        SCOPED_TRACE(input.first);
        // 200 blocks of 512 bytes: 100 KiB, a quarter of the output.
        const ToolRun r = Shell("ulimit -f 200; q -q " + Sh(input.first) + " " + Sh("out.wav"));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(CountLines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(input.second), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(input.first), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
        EXPECT_EQ(Others({"long.wav", "long-ext.wav"}), std::vector<std::string>());
        EXPECT_TRUE(fs::is_empty(tmp));
    }
}

// ----------------------------------------------------- standard streams ---

TEST_F(Cli, StandardStreamsCarryTheAudioAndNeverTheReports) {
    const Samples s = SpeechSamples(9000);
    WriteFile(Path("in.wav"), CanonicalWav(s, 1, 22050));
    std::string report;
    const Bytes expected = Reference(s, 1, 22050, &report);
    struct Case {
        const char *name;
        std::string script;  // writes the audio to "audio"
        bool reportOnStdout;  // else on standard error
        bool quiet;
    };
    const std::string in = Sh("in.wav"), audio = Sh("audio");
    std::vector<Case> cases = {
        {"stdin_pipe_to_file", "cat " + in + " | q - " + audio, true, false},
        {"file_to_stdout_pipe", "q " + in + " - | cat > " + audio, false, false},
        {"quiet_to_dev_stdout_file", "q -q " + in + " /dev/stdout > " + audio, false, true},
        {"dev_fd_names", "cat " + in + " | q /dev/fd/0 /dev/fd/1 | cat > " + audio, false, false},
        {"proc_names_regular_files", "q /proc/self/fd/0 /proc/self/fd/1 < " + in + " > " + audio, false, false},
        {"dev_stdin_to_stdout_appended", ": > " + audio + "; q /dev/stdin - < " + in + " >> " + audio, false, false},
    };
    if (HAVE_FFMPEG) {
        WriteFile(Path("ext.wav"), Riff({{"fmt ", FmtBody({1, 22050, 1, 16}, true)}, {"data", Pcm16(s)}}));
        cases.push_back({"converted_from_stdin_pipe_into_a_file", "cat " + Sh("ext.wav") + " | q - - > " + audio, false, false});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun r = Shell(c.script, PIPE_LIMIT_SECONDS);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(ReadFile(Path("audio")) == expected) << "audio differs";
        EXPECT_EQ(r.out, c.reportOnStdout ? report : "");
        EXPECT_EQ(r.err, c.reportOnStdout || c.quiet ? "" : report);
        EXPECT_TRUE(fs::is_empty(tmp));
        fs::remove(Path("audio"));
    }

    // A stream of unknown length: the samples that are there.  Saved in a
    // file, the output has the true sizes; on a pipe it keeps the input's
    // fields, as the effect writes them (0xFFFFFFFF mono: 2^31 - 1 frames).
    WriteFile(Path("stream.wav"), RawWav(1, 22050, 0xFFFFFFFFu, Pcm16(s), 0xFFFFFFFFu));
    const ToolRun saved = Shell("cat " + Sh("stream.wav") + " | q -q - - > " + audio, PIPE_LIMIT_SECONDS);
    EXPECT_EQ(saved.status, 0) << saved.err;
    EXPECT_TRUE(ReadFile(Path("audio")) == expected);
    const ToolRun piped = Shell("cat " + Sh("stream.wav") + " | q -q - - | cat > " + audio, PIPE_LIMIT_SECONDS);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_TRUE(ReadFile(Path("audio")) == RawWav(1, 22050, 0xFFFFFFFEu, Bytes(expected.begin() + 44, expected.end())));
}

TEST_F(Cli, BadUsesOfStandardStreamsAreRefused) {
    WriteFile(Path("in.wav"), CanonicalWav(SpeechSamples(1000), 1, 8000));
    struct Case {
        const char *name;
        std::string script;
        int status;
        const char *reason;
    };
    const std::string in = Sh("in.wav"), out = Sh("out");
    const Case cases[] = {
        {"stdin_in_a_batch", "q -o " + out + " " + in + " - < " + in, 2, "one file only"},
        {"dev_stdin_in_a_batch", "q -o " + out + " /dev/stdin < " + in, 2, "one file only"},
        {"stdout_as_folder", "q -o - " + in + " > /dev/null", 2, "-o needs a folder"},
        {"writing_standard_input", "q " + in + " /dev/stdin", 2, "standard input, which cannot be written"},
        {"reading_standard_output", "q /dev/stdout " + out, 2, "standard output, which cannot be read"},
        {"stream_shorter_than_its_header", "printf 'RIFF\\044\\0\\0\\0WAVEfmt ' | q - " + out, 1,
         "standard input is shorter than the 44-byte header"},
        {"empty_stream", "q - " + out + " < /dev/null", 1, "standard input is empty"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun r = Shell(c.script, PIPE_LIMIT_SECONDS);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("quorbel: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(Others({"in.wav"}), std::vector<std::string>());
        EXPECT_TRUE(fs::is_empty(tmp));
    }

    // Audio neither to nor from a terminal; script gives the tool one.
    if (!HaveProgram("script")) GTEST_SKIP() << "script (util-linux) is not installed";
    const std::string tool = std::string(EMULATOR) + " " + ShellQuote(TOOL);
    const ToolRun toTerminal = Execute({"script", "-qec", tool + " " + in + " -", "/dev/null"}, dir);
    EXPECT_EQ(toTerminal.status, 1);
    EXPECT_NE(toTerminal.out.find("standard output is a terminal"), std::string::npos) << toTerminal.out;
    EXPECT_EQ(toTerminal.out.find("RIFF"), std::string::npos) << "audio written to the terminal";
    const ToolRun fromTerminal = Execute({"script", "-qec", tool + " - " + out, "/dev/null"}, dir);
    EXPECT_EQ(fromTerminal.status, 1);
    EXPECT_NE(fromTerminal.out.find("standard input is a terminal"), std::string::npos) << fromTerminal.out;
    EXPECT_EQ(Others({"in.wav"}), std::vector<std::string>());

    // A terminal named as OUTPUT, whatever the name: one line, no audio.
    fs::create_directory(Path("batch"));
    fs::create_symlink("/dev/tty", Path("tty.wav"));
    fs::create_symlink("/dev/tty", Path("batch/in.wav"));
    const std::string namedTerminals[] = {
        tool + " " + in + " /dev/tty",
        tool + " " + in + " \"$(tty)\"",
        tool + " " + in + " /dev/fd/2",
        tool + " " + in + " " + Sh("tty.wav"),
        tool + " -o " + Sh("batch") + " " + in,
    };
    for (const std::string &command : namedTerminals) {
        SCOPED_TRACE(command);
        const ToolRun r = Execute({"script", "-qec", command, "/dev/null"}, dir);
        EXPECT_EQ(r.status, 1);
        const size_t line = r.out.find("is a terminal; not writing audio there");
        EXPECT_NE(line, std::string::npos) << r.out;
        EXPECT_EQ(line, r.out.rfind("is a terminal")) << "more than one line: " << r.out;
        EXPECT_EQ(r.out.find("RIFF"), std::string::npos) << "audio written to the terminal";
        EXPECT_EQ(Others({"in.wav", "tty.wav", "batch"}), std::vector<std::string>());
    }
}

// A reader that stops early (head) is no failure: the tool ends without a
// word, as SIGPIPE's default action ends a program (a shell shows 141),
// and leaves nothing behind, whether it streams, writes a file's output or
// writes a converted copy's.
TEST_F(Cli, ReaderThatClosesEarlyEndsTheToolQuietly) {
    const Samples s = SpeechSamples(200000);  // far more than a pipe holds
    WriteFile(Path("in.wav"), CanonicalWav(s, 1, 22050));
    std::vector<std::pair<const char *, std::string>> cases = {
        {"stream", "cat " + Sh("in.wav") + " | q - -"},
        {"file", "q " + Sh("in.wav") + " -"},
        {"file_with_reports", "q " + Sh("in.wav") + " /dev/stdout"},
        {"stream_into_a_copy", "q - - < " + Sh("in.wav")},
    };
    if (HAVE_FFMPEG) {
        WriteFile(Path("ext.wav"), Riff({{"fmt ", FmtBody({1, 22050, 1, 16}, true)}, {"data", Pcm16(s)}}));
        cases.push_back({"converted", "q " + Sh("ext.wav") + " -"});
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        const ToolRun r = Shell("{ " + c.second + " 2> " + Sh("err") + "; echo $? > " + Sh("status") +
                                "; } | head -c 1000 > " + Sh("head"), PIPE_LIMIT_SECONDS);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadText(Path("status")), std::to_string(128 + SIGPIPE) + "\n");
        const std::string err = ReadText(Path("err"));
        EXPECT_EQ(err.find("quorbel:"), std::string::npos) << err;
        EXPECT_EQ(ReadFile(Path("head")).size(), 1000u);
        EXPECT_EQ(Others({"in.wav", "ext.wav", "err", "status", "head"}), std::vector<std::string>());
        EXPECT_TRUE(fs::is_empty(tmp));
    }
}

// ---------------------------------------------------------- file names ---

// Linux file names are bytes: names from a Latin-1 archive are not UTF-8.
TEST_F(Cli, NamesThatAreNotUtf8) {
    const std::string cafe = "caf\xE9", dest = "d\xE9st";
    const Samples s = SpeechSamples(5000);
    const Bytes expected = Reference(s, 1, 22050, nullptr);
    WriteFile(Path(cafe + ".wav"), CanonicalWav(s, 1, 22050));
    // A new output, then the same replaced (keeping its mode), then a batch
    // into a folder whose name is not UTF-8 either.
    const ToolRun created = Tool({"-q", Path(cafe + ".wav").string(), Path("robot-" + cafe + ".wav").string()});
    EXPECT_EQ(created.status, 0) << created.err;
    EXPECT_TRUE(ReadFile(Path("robot-" + cafe + ".wav")) == expected);
    fs::permissions(Path("robot-" + cafe + ".wav"), fs::perms(0640));
    WriteFile(Path("robot-" + cafe + ".wav"), Text("older"));
    const ToolRun replaced = Tool({"-q", Path(cafe + ".wav").string(), Path("robot-" + cafe + ".wav").string()});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_TRUE(ReadFile(Path("robot-" + cafe + ".wav")) == expected);
    EXPECT_EQ(fs::status(Path("robot-" + cafe + ".wav")).permissions() & fs::perms::all, fs::perms(0640));
    const ToolRun batch = Tool({"-q", "-o", Path(dest).string(), Path(cafe + ".wav").string()});
    EXPECT_EQ(batch.status, 0) << batch.err;
    EXPECT_TRUE(ReadFile(Path(dest) / (cafe + ".wav")) == expected);
    EXPECT_EQ(Others({cafe + ".wav", "robot-" + cafe + ".wav", dest}), std::vector<std::string>());

    // Messages name such a file readably, the byte escaped.
    const ToolRun missing = Tool({Path("miss" + cafe + ".wav").string(), Path("out.wav").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "quorbel: cannot open input '" + Path("misscaf").string() +
                               "\\xE9.wav': No such file or directory\n");
    const ToolRun noFolder = Tool({Path(cafe + ".wav").string(), Path("no" + dest + "/x.wav").string()});
    EXPECT_EQ(noFolder.status, 1);
    EXPECT_NE(noFolder.err.find("'" + Path("nod").string() + "\\xE9st/x.wav'"), std::string::npos) << noFolder.err;
    EXPECT_TRUE(fs::is_empty(tmp));

    // An overlong sequence (C1 81, 'A' in two bytes) names its own file, not
    // the one named with 'A': the tool reads and writes the file it was
    // given, and says which by its bytes.
    const std::string overlong = "x\xC1\x81";
    const Samples other = SpeechSamples(3000);
    WriteFile(Path(overlong + ".wav"), CanonicalWav(s, 1, 22050));
    WriteFile(Path("xA.wav"), CanonicalWav(other, 1, 22050));
    WriteFile(Path("robot-xA.wav"), Text("older"));
    const ToolRun given = Tool({"-q", Path(overlong + ".wav").string(), Path("robot-" + overlong + ".wav").string()});
    EXPECT_EQ(given.status, 0) << given.err;
    EXPECT_TRUE(ReadFile(Path("robot-" + overlong + ".wav")) == expected);
    EXPECT_TRUE(ReadFile(Path("robot-xA.wav")) == Text("older"));
    WriteFile(Path(overlong + ".wav"), Text("RIFF and nothing else"));
    const ToolRun refused = Tool({Path(overlong + ".wav").string(), Path("out.wav").string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(CountLines(refused.err), 1u) << refused.err;
    EXPECT_EQ(refused.err.rfind("quorbel: '" + Path("x").string() + "\\xC1\\x81.wav' ", 0), 0u) << refused.err;
    EXPECT_FALSE(fs::exists(Path("out.wav")));
}

// ------------------------------------------------------------- signals ---

// Starts the tool in a process group of its own; returns its pid.  It gets
// the signals as an interactive shell gives them, whatever this process was
// given: SIGINT, SIGTERM, SIGHUP and SIGPIPE at their default actions and
// none blocked, except `ignored` (a signal, or 0), which it is started with
// ignored, as nohup starts a command with SIGHUP.
pid_t SpawnTool(const std::vector<std::string> &toolArgs, const fs::path &out, const fs::path &err,
                const std::string &tmpdir, int ignored = 0) {
    std::vector<std::string> argv = EmulatorWords();
    argv.push_back(TOOL);
    argv.insert(argv.end(), toolArgs.begin(), toolArgs.end());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigemptyset(&none);
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        if (s != ignored) sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    std::vector<char *> args;
    for (std::string &a : argv) args.push_back(&a[0]);
    args.push_back(nullptr);
    setenv("TMPDIR", tmpdir.c_str(), 1);
    struct sigaction ignore = {}, before = {};
    ignore.sa_handler = SIG_IGN;
    if (ignored != 0) sigaction(ignored, &ignore, &before);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ) != 0) pid = -1;
    if (ignored != 0) sigaction(ignored, &before, nullptr);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return pid;
}

// The tool is ready for a stop signal once it has blocked its stop signals
// to read them from its signalfd.  Under an emulator /proc shows
// the emulator's mask, not the program's: there, a worker started says it
// (the tool blocks them before it starts one).
bool ReadyToStop(pid_t tool) { return BlocksStopSignals(tool) || !ChildrenOf(tool).empty(); }

// The workers of `tool` that hold `input` open.
std::vector<pid_t> WorkersOn(pid_t tool, const fs::path &input) {
    std::vector<pid_t> workers;
    for (const pid_t w : ChildrenOf(tool))
        if (HasOpen(w, input)) workers.push_back(w);
    return workers;
}

// Ctrl-C sends SIGINT to the whole process group: a batch starts no new
// file, its workers stop, finished outputs stay whole, nothing else is
// left, and one line says how far it got.  SIGTERM to a single call leaves
// its older output as it was.  The slow inputs declare 1.75 GiB of samples
// over a short body: the effect pads them for a long while.
TEST_F(Cli, InterruptionLeavesFinishedOutputsAndNothingElse) {
    const Samples s = SpeechSamples(20000);
    const Bytes slow = RawWav(1, 22050, 0x70000000u, Pcm16(s));
    fs::create_directory(Path("in"));
    std::vector<std::string> args = {"-q", "-j", "2", "-o", Path("out").string()};
    const char *const names[] = {"fast.wav", "fast-ext.wav", "slow1.wav", "slow2.wav", "slow3.wav", "slow4.wav"};
    for (const char *name : names) {
        const std::string path = Path(std::string("in/") + name).string();
        const bool extensible = std::strcmp(name, "fast-ext.wav") == 0 && HAVE_FFMPEG;
        WriteFile(path, name[0] == 's' ? slow
                        : extensible   ? Riff({{"fmt ", FmtBody({1, 22050, 1, 16}, true)}, {"data", Pcm16(s)}})
                                       : CanonicalWav(s, 1, 22050));
        args.push_back(path);
    }
    const Bytes expected = Reference(s, 1, 22050, nullptr);
    const pid_t batch = SpawnTool(args, Path(".out"), Path(".err"), tmp.string());
    ASSERT_GT(batch, 0);
    // Both fast files done, and the two slow ones after them running.
    std::vector<pid_t> slowWorkers;
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<pid_t> one = WorkersOn(batch, Path("in/slow1.wav")), two = WorkersOn(batch, Path("in/slow2.wav"));
        if (one.empty() || two.empty()) return false;
        slowWorkers = {one[0], two[0]};
        return true;
    }));
    ASSERT_TRUE(fs::exists(Path("out/fast.wav")) && fs::exists(Path("out/fast-ext.wav")));
    kill(-batch, SIGINT);
    // The workers' writes fail at once, well before the grace time after
    // which the tool kills a worker still running: once the tool has taken
    // their right to write, it is frozen, and they must end all the same.
    ASSERT_TRUE(WaitUntil([&] {
        for (const pid_t w : slowWorkers)
            if (!ProcessEnded(w) && !MayNotWrite(w)) return false;
        return true;
    }));
    kill(batch, SIGSTOP);
    EXPECT_TRUE(WaitUntil([&] { return ProcessEnded(slowWorkers[0]) && ProcessEnded(slowWorkers[1]); }))
        << "the workers were not stopped by their writes";
    kill(batch, SIGCONT);
    int status = 0;
    ASSERT_TRUE(WaitForChild(batch, &status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
    EXPECT_EQ(ReadText(Path(".err")),
              "quorbel: stopped by SIGINT: 2 of 6 files written, 0 failed, 2 stopped, 2 not started\n");
    std::vector<std::string> outputs;
    for (const auto &e : fs::directory_iterator(Path("out"))) outputs.push_back(e.path().filename().string());
    std::sort(outputs.begin(), outputs.end());
    EXPECT_EQ(outputs, (std::vector<std::string>{"fast-ext.wav", "fast.wav"}));
    EXPECT_TRUE(ReadFile(Path("out/fast.wav")) == expected);
    EXPECT_TRUE(ReadFile(Path("out/fast-ext.wav")) == expected || !HAVE_FFMPEG);
    EXPECT_TRUE(fs::is_empty(tmp));

    // A single call, stopped while it pads (or, on a slow machine, before);
    // the same through the tool's own rewritten copy (the slow file with 20
    // bytes after it).
    WriteFile(Path("in/slow-rewritten.wav"), Cat(slow, Bytes(20, 0x11)));
    const Bytes old = Text("the older output");
    WriteFile(Path("old.wav"), old);
    for (const char *input : {"in/slow1.wav", "in/slow-rewritten.wav"}) {
        SCOPED_TRACE(input);
        const pid_t single =
            SpawnTool({Path(input).string(), Path("old.wav").string()}, Path(".out"), Path(".err"), tmp.string());
        ASSERT_GT(single, 0);
        ASSERT_TRUE(WaitUntil([&] { return ReadyToStop(single); }));
        kill(single, SIGTERM);
        ASSERT_TRUE(WaitForChild(single, &status));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
        EXPECT_EQ(ReadText(Path(".err")),
                  "quorbel: stopped by SIGTERM: 0 of 1 files written, 0 failed, 1 stopped, 0 not started\n");
        EXPECT_TRUE(ReadFile(Path("old.wav")) == old);
        EXPECT_EQ(Others({"in", "out", "old.wav", ".out", ".err"}), std::vector<std::string>());
        EXPECT_TRUE(fs::is_empty(tmp));
    }

    // A worker writing where no file-size limit applies (a link to
    // /dev/null) is killed once the grace time is over: stopped, where it
    // would otherwise have written its whole output.
    fs::create_directory(Path("null"));
    fs::create_symlink("/dev/null", Path("null/slow1.wav"));
    const pid_t toNull =
        SpawnTool({"-q", "-o", Path("null").string(), Path("in/slow1.wav").string()}, Path(".out"), Path(".err"),
                  tmp.string());
    ASSERT_GT(toNull, 0);
    ASSERT_TRUE(WaitUntil([&] { return ReadyToStop(toNull); }));
    kill(-toNull, SIGINT);
    ASSERT_TRUE(WaitForChild(toNull, &status)) << "the worker was not killed after the grace time";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
    EXPECT_EQ(ReadText(Path(".err")),
              "quorbel: stopped by SIGINT: 0 of 1 files written, 0 failed, 1 stopped, 0 not started\n");
    EXPECT_TRUE(fs::is_empty(tmp));
}

// No worker outlives the tool.  SIGKILL and SIGPIPE sent to the tool's own
// process (not its group, so the workers get nothing from the sender) end
// it; its worker then stops as the tool would have stopped it, leaves the
// older output as it was and nothing else, and no queued file is started.
// SIGHUP (a closed terminal) stops the run cleanly, as SIGINT does.
TEST_F(Cli, WorkersDoNotOutliveTheTool) {
    const Bytes slow = RawWav(1, 22050, 0x70000000u, Pcm16(SpeechSamples(20000)));
    fs::create_directory(Path("in"));
    WriteFile(Path("in/slow.wav"), slow);
    WriteFile(Path("in/queued.wav"), CanonicalWav(SpeechSamples(2000), 1, 22050));
    const Bytes old = Text("the older output");
    struct Case {
        int signal;
        bool batch;
    };
    const Case cases[] = {{SIGKILL, false}, {SIGKILL, true}, {SIGPIPE, false},
                          {SIGPIPE, true},  {SIGHUP, false},  {SIGHUP, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.batch ? ", batch" : ", one file"));
        fs::remove_all(Path("out"));
        fs::create_directory(Path("out"));
        WriteFile(Path("out/slow.wav"), old);
        const std::vector<std::string> args =
            c.batch ? std::vector<std::string>{"-q", "-j", "1", "-o", Path("out").string(), Path("in/slow.wav").string(),
                                               Path("in/queued.wav").string()}
                    : std::vector<std::string>{"-q", Path("in/slow.wav").string(), Path("out/slow.wav").string()};
        const pid_t tool = SpawnTool(args, Path(".out"), Path(".err"), tmp.string());
        ASSERT_GT(tool, 0);
        // The worker pads its output.
        std::vector<pid_t> workers;
        ASSERT_TRUE(WaitUntil([&] {
            workers = ChildrenOf(tool);
            return !workers.empty() && WritesIn(workers[0], Path("out"));
        }));
        kill(tool, c.signal);
        int status = 0;
        ASSERT_TRUE(WaitForChild(tool, &status));
        if (c.signal == SIGHUP) {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 128 + SIGHUP);
            EXPECT_EQ(ReadText(Path(".err")),
                      std::string("quorbel: stopped by SIGHUP: 0 of ") + (c.batch ? "2" : "1") +
                          " files written, 0 failed, 1 stopped, " + (c.batch ? "1" : "0") + " not started\n");
        } else {
            ASSERT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(WTERMSIG(status), c.signal);
        }
        for (const pid_t worker : workers)
            EXPECT_TRUE(WaitUntil([&] { return ProcessEnded(worker); })) << "worker " << worker << " outlived the tool";
        std::vector<std::string> outputs;
        for (const auto &e : fs::directory_iterator(Path("out"))) outputs.push_back(e.path().filename().string());
        EXPECT_EQ(outputs, std::vector<std::string>{"slow.wav"});
        EXPECT_TRUE(ReadFile(Path("out/slow.wav")) == old) << "the older output was replaced";
        EXPECT_TRUE(fs::is_empty(tmp));
    }

    // Started with SIGHUP ignored (nohup), the tool keeps ignoring it: the
    // SIGINT after it is the signal that stops the run.
    const pid_t nohup = SpawnTool({"-q", Path("in/slow.wav").string(), Path("out/slow.wav").string()}, Path(".out"),
                                  Path(".err"), tmp.string(), SIGHUP);
    ASSERT_GT(nohup, 0);
    ASSERT_TRUE(WaitUntil([&] { return ReadyToStop(nohup); }));
    kill(nohup, SIGHUP);
    kill(nohup, SIGINT);
    int status = 0;
    ASSERT_TRUE(WaitForChild(nohup, &status));
    ASSERT_TRUE(WIFEXITED(status)) << "an ignored SIGHUP stopped the tool";
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
    EXPECT_EQ(ReadText(Path(".err")),
              "quorbel: stopped by SIGINT: 0 of 1 files written, 0 failed, 1 stopped, 0 not started\n");
    EXPECT_TRUE(ReadFile(Path("out/slow.wav")) == old);
}

// ------------------------------------------------------------- streams ---

// The tool on streams of its own: `in` and `out` become its standard input
// and output (the descriptors are closed on exec, so it alone holds them).
pid_t SpawnToolOn(const std::vector<std::string> &toolArgs, int in, int out, const char *err) {
    std::vector<std::string> argv = EmulatorWords();
    argv.push_back(TOOL);
    argv.insert(argv.end(), toolArgs.begin(), toolArgs.end());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_addopen(&actions, 2, err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> args;
    for (std::string &a : argv) args.push_back(&a[0]);
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

bool WriteAllTo(int fd, const uint8_t *p, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

// The header the effect writes for an input's header fields.
Bytes EffectHeader(const Bytes &input) {
    const uint32_t channels = GetLE(input, 22, 2), frames = GetLE(input, 40, 4) / 2 / channels;
    return RawWav(channels, GetLE(input, 24, 4), channels * frames * 2, {});
}

// A canonical stream from a pipe to a pipe gives the bytes of the same
// file: those of a call of the library where its output is well-formed,
// else the tool's own output for the file under the header the effect
// writes for the input's fields (a stream of unknown length keeps its
// marker).  The reports are the library's, on standard error.
TEST_F(Cli, StreamGivesTheBytesOfTheSameFile) {
    const Samples mono = SpeechSamples(6000);
    const Samples stereo = Interleave(SpeechSamples(3000));
    const Samples three = SpeechSamples(6000);
    const auto first = [](const Samples &s, size_t n) { return Samples(s.begin(), s.begin() + long(n)); };
    Bytes list = Text("INFO");
    PutChunk(&list, "ISFT", Text("Lavf60.3.100"));
    Bytes listChunk;
    PutChunk(&listChunk, "LIST", list);
    struct Case {
        const char *name;
        Bytes file;
        // Empty: the library's output for these very bytes; else the
        // well-formed file the tool's rules make of them, whose library
        // output the stream must carry (under the header the library writes
        // for `file`).
        Bytes canonical;
    };
    const Case cases[] = {
        {"mono", RawWav(1, 22050, 12000, Pcm16(mono)), {}},
        {"stereo", RawWav(2, 44100, 12000, Pcm16(stereo)), {}},
        {"three_channels", RawWav(3, 16000, 12000, Pcm16(three)), {}},
        {"short_mono_padded", RawWav(1, 22050, 30000, Pcm16(mono)), {}},
        {"odd_last_byte", Cat(RawWav(1, 22050, 12001, Pcm16(mono)), Bytes(1, 0x7F)), {}},
        {"short_with_odd_last_byte", Cat(RawWav(1, 22050, 16000, Pcm16(mono)), Bytes(1, 0x7F)), {}},
        {"no_samples", RawWav(1, 22050, 0, {}), {}},
        // Only the declared data is audio.
        {"data_size_0_before_bytes", RawWav(1, 22050, 0, Pcm16(mono)), RawWav(1, 22050, 0, {})},
        // Short files are padded in whole frames, the last even count of bytes kept.
        {"short_stereo_ending_in_half_a_frame", RawWav(2, 22050, 12000, Pcm16(first(stereo, 4001))),
         RawWav(2, 22050, 12000, Cat(Pcm16(first(stereo, 4001)), Bytes(12000 - 8002, 0)))},
        {"short_three_channels", RawWav(3, 22050, 12000, Pcm16(first(three, 3001))),
         RawWav(3, 22050, 12000, Cat(Pcm16(first(three, 3001)), Bytes(12000 - 6002, 0)))},
        {"list_chunk_after_data", Cat(RawWav(1, 22050, 12000, Pcm16(mono)), listChunk), RawWav(1, 22050, 12000, Pcm16(mono))},
        {"stereo_data_size_not_whole_frames", Cat(RawWav(2, 22050, 12002, Pcm16(stereo)), Bytes{0x01, 0x02}),
         RawWav(2, 22050, 12000, Pcm16(stereo))},
        // A stream of unknown length: the whole frames that are there.
        {"length_ffffffff", RawWav(1, 22050, 0xFFFFFFFFu, Pcm16(mono), 0xFFFFFFFFu), RawWav(1, 22050, 12000, Pcm16(mono))},
        {"length_7ffff000", RawWav(1, 22050, 0x7FFFF000u, Pcm16(mono), 0x7FFFF024u), RawWav(1, 22050, 12000, Pcm16(mono))},
        {"unknown_length_ending_in_half_a_frame", Cat(RawWav(2, 22050, 0xFFFFFFFFu, Pcm16(stereo)), Bytes{1, 2}),
         RawWav(2, 22050, 12000, Pcm16(stereo))},
        {"unknown_length_three_channels_partial_frame",
         Cat(RawWav(3, 22050, 0x7FFFFFFFu, Pcm16(three)), Bytes{1, 2, 3, 4, 5}), RawWav(3, 22050, 12000, Pcm16(three))},
        {"riff_size_unknown_ending_early", RawWav(1, 22050, 30000, Pcm16(mono), 0xFFFFFFFFu),
         RawWav(1, 22050, 12000, Pcm16(mono))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(Path("in.wav"), c.file);
        const ToolRun r = Shell("cat " + Sh("in.wav") + " | q - - | cat > " + Sh("streamed.wav"), PIPE_LIMIT_SECONDS);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        const Bytes streamed = ReadFile(Path("streamed.wav"));
        std::string report;
        if (c.canonical.empty()) {
            ASSERT_EQ(LibraryCall(Path("in.wav"), Path("library.wav"), &report), QUORBEL_OK);
            EXPECT_TRUE(streamed == ReadFile(Path("library.wav"))) << "not the library's bytes";
            EXPECT_EQ(r.err, report);
        } else {
            WriteFile(Path("canonical.wav"), c.canonical);
            ASSERT_EQ(LibraryCall(Path("canonical.wav"), Path("library.wav"), &report), QUORBEL_OK);
            const Bytes library = ReadFile(Path("library.wav"));
            EXPECT_TRUE(streamed == Cat(EffectHeader(c.file), Bytes(library.begin() + 44, library.end())))
                << "not the library's samples for the well-formed file";
            EXPECT_EQ(r.err.rfind("Wave data is\n", 0), 0u) << r.err;
        }
        EXPECT_TRUE(fs::is_empty(tmp));
    }
}

// Other formats from a pipe to a pipe are decoded from the pipe as they
// arrive, under the header of a stream of unknown length.  The samples are
// those of the same file.
TEST_F(Cli, OtherFormatsStreamThroughTheDecoder) {
    if (!HAVE_FFMPEG) GTEST_SKIP() << "this build reads no other formats";
    if (!HaveProgram("sox")) FAIL() << "sox is needed (scripts/install-deps installs it)";
    const Samples mono = SpeechSamples(22050);
    for (const Variant &v : Variants()) {
        SCOPED_TRACE(v.name);
        const Samples source = v.channels == 2 ? Interleave(mono) : mono;
        Samples expected;
        const fs::path in = Path(v.file);
        const Bytes bytes = v.make(source, &expected);
        if (v.sox != nullptr) {
            WriteFile(Path("sox-source.wav"), CanonicalWav(source, v.channels, 22050));
            ASSERT_EQ(Execute({"sox", Path("sox-source.wav").string(), in.string()}, dir).status, 0);
        } else {
            WriteFile(in, bytes);
        }
        const ToolRun r = Shell("cat " + Sh(v.file) + " | q -q - - | cat > " + Sh("streamed.wav"), PIPE_LIMIT_SECONDS);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const Bytes reference = Reference(expected, v.channels, 22050, nullptr);
        const Bytes header = EffectHeader(RawWav(uint32_t(v.channels), 22050, 0xFFFFFFFFu, {}));
        EXPECT_TRUE(ReadFile(Path("streamed.wav")) == Cat(header, Bytes(reference.begin() + 44, reference.end())));
        EXPECT_TRUE(fs::is_empty(tmp));
    }
}

// The output follows the input: while the stream is still open, the output
// of all but its last few thousand frames has arrived.
TEST_F(Cli, StreamOutputFollowsItsInput) {
    constexpr size_t ROUND = 4096, ROUNDS = 4, MAX_LAG = 2048;  // frames
    const Samples s = SpeechSamples(ROUND * ROUNDS);
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const pid_t tool = SpawnToolOn({"-q", "-", "-"}, in[0], out[1], Path(".err").c_str());
    close(in[0]), close(out[1]);
    ASSERT_GT(tool, 0);
    // As arecord writes it to a pipe: a header of unknown length.
    const Bytes header = RawWav(1, 16000, 0x7FFFFFFFu, {});
    ASSERT_TRUE(WriteAllTo(in[1], header.data(), header.size()));
    Bytes got;
    uint8_t buffer[65536];
    const auto readUntil = [&](size_t bytes) {
        for (int i = 0; i < 600 && got.size() < bytes; ++i) {  // up to a minute, for an emulator
            pollfd p = {out[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            got.insert(got.end(), buffer, buffer + n);
        }
        return got.size() >= bytes;
    };
    for (size_t k = 1; k <= ROUNDS; ++k) {
        const Bytes piece = Pcm16(Samples(s.begin() + long((k - 1) * ROUND), s.begin() + long(k * ROUND)));
        ASSERT_TRUE(WriteAllTo(in[1], piece.data(), piece.size()));
        EXPECT_TRUE(readUntil(44 + 2 * (k * ROUND - MAX_LAG)))
            << "after " << k * ROUND << " frames in, " << (got.size() - 44) / 2 << " frames out";
    }
    close(in[1]);
    readUntil(SIZE_MAX);
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(tool, &status, 0), tool);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadText(Path(".err")), "") << "-q prints no reports";
    const Bytes plain = Reference(s, 1, 16000, nullptr);
    EXPECT_TRUE(got == Cat(EffectHeader(header), Bytes(plain.begin() + 44, plain.end())));
}

// A stream far longer than any buffer passes in bounded memory: 256 MB
// (128 MB under an emulator, which runs it ten times slower) written into
// the tool's standard input, its peak resident size (and its worker's) from
// wait4.
TEST_F(Cli, LongStreamRunsInBoundedMemory) {
    const uint64_t STREAM_BYTES = (EMULATOR[0] == '\0' ? 256ull : 128ull) << 20;
    constexpr long MAX_KIB = 64 * 1024;
    const Bytes block = Pcm16(SpeechSamples(32768));
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t tool = SpawnToolOn({"-q", "-", "-"}, in[0], null, Path(".err").c_str());
    close(in[0]), close(null);
    ASSERT_GT(tool, 0);
    const Bytes header = RawWav(1, 48000, 0xFFFFFFFFu, {}, 0xFFFFFFFFu);
    bool written = WriteAllTo(in[1], header.data(), header.size());
    for (uint64_t done = 0; written && done < STREAM_BYTES; done += block.size())
        written = WriteAllTo(in[1], block.data(), block.size());
    close(in[1]);
    int status = 0;
    struct rusage usage;
    ASSERT_EQ(wait4(tool, &status, 0, &usage), tool);
    EXPECT_TRUE(written);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadText(Path(".err"));
    EXPECT_LT(usage.ru_maxrss, MAX_KIB) << "peak resident size in KiB for a stream of " << (STREAM_BYTES >> 20)
                                        << " MB";
}

// -o names a folder: a regular file there, or a folder that cannot be made,
// is a failure (exit 1), not a usage error.
TEST_F(Cli, OutputFolderThatIsNoFolder) {
    WriteFile(Path("in.wav"), CanonicalWav(SpeechSamples(1000), 1, 8000));
    WriteFile(Path("file"), Text("x"));
    struct Case {
        std::string folder;
        const char *reason;
    };
    const Case cases[] = {
        {Path("file").string(), "is not a folder"},
        {Path("missing/deeper").string(), "cannot create output folder"},
        {Path("file/sub").string(), "cannot create output folder"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder);
        const ToolRun r = Tool({"-o", c.folder, Path("in.wav").string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(CountLines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find("'" + c.folder + "'"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(Others({"in.wav", "file"}), std::vector<std::string>());
    }
}

// ---------------------------------------------------------------- usage ---

TEST_F(Cli, HelpVersionAndEndOfOptions) {
    const ToolRun version = Tool({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "quorbel 1.0.0.1\n");
    const ToolRun help = Tool({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: quorbel", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");

    // After "--", a name that starts with '-' is a file.
    WriteFile(Path("-in.wav"), CanonicalWav(SpeechSamples(1000), 1, 8000));
    const fs::path previous = fs::current_path();
    fs::current_path(dir);
    const ToolRun dashed = Tool({"--", "-in.wav", "-out.wav"});
    fs::current_path(previous);
    EXPECT_EQ(dashed.status, 0) << dashed.err;
    EXPECT_TRUE(fs::exists(Path("-out.wav")));
}

TEST_F(Cli, UsageErrorsExitWith2AndTouchNothing) {
    WriteFile(Path("a.wav"), CanonicalWav(SpeechSamples(1000), 1, 8000));
    const std::string a = Path("a.wav").string(), out = Path("out").string();
    const std::vector<std::vector<std::string>> cases = {
        {},
        {a},
        {a, Path("b.wav").string(), Path("c.wav").string()},
        {"--no-such-option", a, Path("b.wav").string()},
        {"-x", a, Path("b.wav").string()},
        {"-j", "2", a, Path("b.wav").string()},  // -j without -o
        {"-o", out},                             // no inputs
        {"-j", "0", "-o", out, a},
        {"-j", "many", "-o", out, a},
        {"-o"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(::testing::PrintToString(cases[i]));
        const ToolRun r = Tool(cases[i]);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("usage: quorbel"), std::string::npos) << r.err;
    }
    // The message names the offending option, wherever it stands.
    const ToolRun named = Tool({a, "--no-such-option", Path("b.wav").string()});
    EXPECT_EQ(named.err.rfind("quorbel: unknown option '--no-such-option'\n", 0), 0u) << named.err;

    // Two inputs with one output name: refused before anything is written.
    fs::create_directory(Path("other"));
    WriteFile(Path("other/a.flac"), Text("x"));
    const ToolRun clash = Tool({"-o", out, a, Path("other/a.flac").string()});
    EXPECT_EQ(clash.status, 2);
    EXPECT_NE(clash.err.find("would both be written to"), std::string::npos) << clash.err;
    EXPECT_FALSE(fs::exists(out));
}

// ---------------------------------------------------------------- batch ---

TEST_F(Cli, BatchKeepsInputOrderAndReportsEachFailure) {
    // Files of different lengths and rates, so that each report is recognisable
    // and the workers finish out of order.
    struct Input {
        std::string name;
        Bytes bytes;
        std::string output;  // expected output name in the folder; empty when it fails
    };
    fs::create_directory(Path("in"));
    std::vector<Input> inputs = {
        {"in/long.wav", CanonicalWav(SpeechSamples(60000), 1, 22050), "long.wav"},
        {"in/short.take.2.wav", CanonicalWav(SpeechSamples(700), 1, 8000), "short.take.2.wav"},
        {"in/broken.wav", Text("RIFF and nothing else"), ""},
        {"in/stereo", CanonicalWav(Interleave(SpeechSamples(9000)), 2, 16000), "stereo.wav"},
        {"in/.hidden", CanonicalWav(SpeechSamples(1200), 1, 11025), ".hidden.wav"},
    };
    if (HAVE_FFMPEG)
        inputs.push_back({"in/ext.W64", Riff({{"fmt ", FmtBody({1, 44100, 1, 16}, true)},
                                               {"data", Pcm16(SpeechSamples(4000))}}),
                          "ext.wav"});
    std::vector<std::string> args = {"-o", Path("out").string()};
    std::string expectedOut;
    std::vector<Bytes> expectedFiles;
    for (const Input &in : inputs) {
        WriteFile(Path(in.name), in.bytes);
        args.push_back(Path(in.name).string());
        if (in.output.empty()) continue;
        const ToolRun single = Tool({Path(in.name).string(), Path("single.wav").string()});
        ASSERT_EQ(single.status, 0) << single.err;
        expectedOut += single.out;
        expectedFiles.push_back(ReadFile(Path("single.wav")));
    }
    for (const char *jobs : {"1", "3", "16"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        fs::remove_all(Path("out"));
        std::vector<std::string> withJobs = {"-j", jobs};
        withJobs.insert(withJobs.end(), args.begin(), args.end());
        const ToolRun r = Tool(withJobs);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, expectedOut);
        EXPECT_EQ(CountLines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find("broken.wav"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\r'), std::string::npos) << "progress shown on a non-terminal";
        EXPECT_EQ(r.err.find("files written"), std::string::npos) << r.err;
        size_t k = 0;
        for (const Input &in : inputs) {
            if (in.output.empty()) continue;
            EXPECT_TRUE(ReadFile(Path("out") / in.output) == expectedFiles[k]) << in.output;
            ++k;
        }
        EXPECT_FALSE(fs::exists(Path("out/broken.wav")));
        EXPECT_EQ(size_t(std::distance(fs::directory_iterator(Path("out")), fs::directory_iterator())), k)
            << "stray files in the output folder";
    }
    EXPECT_TRUE(fs::is_empty(tmp));

    // All good: exit 0; -q keeps standard output empty.
    const ToolRun good = Tool({"-q", "-o", Path("out").string(), Path("in/long.wav").string(), Path("in/stereo").string()});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(good.out, "");
    EXPECT_EQ(good.err, "");
}

// The README's GNU parallel recipe, as it is written there, with this
// machine (`:`) as its only host and the built tool as `quorbel`.
TEST_F(Cli, ReadmeParallelRecipeRuns) {
    if (!HAVE_FFMPEG) GTEST_SKIP() << "the recipe reads FLAC files; this build reads no FLAC";
    if (!HaveProgram("parallel") || !HaveProgram("sox"))
        FAIL() << "GNU parallel and sox are needed (scripts/install-deps installs them)";
    // The shell block of the README that runs parallel.
    const std::string readme = ReadText(README);
    const size_t call = readme.find("\nparallel --sshlogin ");
    ASSERT_NE(call, std::string::npos) << "no parallel recipe in " << README;
    const size_t begin = readme.rfind("```sh\n", call), end = readme.find("\n```", call);
    ASSERT_TRUE(begin != std::string::npos && end != std::string::npos);
    std::string recipe = readme.substr(begin + 6, end - begin - 6);
    const size_t hosts = recipe.find("--sshlogin ") + 11;
    recipe.replace(hosts, recipe.find(' ', hosts) - hosts, ":");

    fs::create_directories(Path("recordings"));
    fs::create_directories(Path("bin"));
    std::string wrapper = "#!/bin/sh\nexec";
    for (const std::string &w : EmulatorWords()) wrapper += " " + ShellQuote(w);
    wrapper += " " + ShellQuote(TOOL) + " \"$@\"\n";
    WriteFile(Path("bin/quorbel"), Text(wrapper.c_str()));
    fs::permissions(Path("bin/quorbel"), fs::perms::owner_all);
    const char *const names[] = {"alpha", "beta", "gamma"};  // the glob's order
    std::string reports;
    for (size_t i = 0; i < 3; ++i) {
        const std::string name = names[i];
        WriteFile(Path("source.wav"), CanonicalWav(SpeechSamples(4000 + 1000 * i), 1, 22050));
        ASSERT_EQ(Execute({"sox", Path("source.wav").string(), Path("recordings/" + name + ".flac").string()}, dir).status, 0);
        const ToolRun expected = Tool({Path("recordings/" + name + ".flac").string(), Path(name + ".wav").string()});
        ASSERT_EQ(expected.status, 0) << expected.err;
        reports += expected.out;
    }
    const ToolRun r = Shell("cd " + Sh("") + " && HOME=" + Sh("") + " PATH=" + Sh("bin") + ":$PATH\n" + recipe);
    ASSERT_EQ(r.status, 0) << recipe << "\n" << r.err;
    EXPECT_EQ(r.out, reports) << "the reports, in input order";
    for (const char *name : names) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(ReadFile(Path(std::string("robots/") + name + ".wav")) == ReadFile(Path(std::string(name) + ".wav")));
        EXPECT_TRUE(fs::exists(Path(std::string("recordings/") + name + ".flac")));
    }
    // The job log: a heading, then one line per file with its exit status.
    std::istringstream log(ReadText(Path("robots.log")));
    std::string line;
    std::getline(log, line);
    size_t jobs = 0;
    while (std::getline(log, line)) {
        std::vector<std::string> columns;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');) columns.push_back(field);
        ++jobs;
        EXPECT_TRUE(columns.size() > 6 && columns[6] == "0") << line;
    }
    EXPECT_EQ(jobs, 3u);
}

TEST_F(Cli, BatchInPlace) {
    // -o naming the inputs' own folder replaces each .wav input by its result.
    const Samples s = SpeechSamples(4000);
    WriteFile(Path("a.wav"), CanonicalWav(s, 1, 22050));
    const Bytes expected = Reference(s, 1, 22050, nullptr);
    const ToolRun r = Tool({"-o", dir.string(), Path("a.wav").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(Path("a.wav")) == expected);
}

// The progress line counts as the line of a stop does: written, failed,
// running, not started; its last state stays on the terminal.
TEST_F(Cli, ProgressLineOnATerminal) {
    if (!HaveProgram("script")) GTEST_SKIP() << "script (util-linux) is not installed";
    for (const char *name : {"a.wav", "c.wav"}) WriteFile(Path(name), CanonicalWav(SpeechSamples(3000), 1, 22050));
    WriteFile(Path("b.wav"), Text("RIFF and nothing else"));
    // script runs the command with a pseudo-terminal as its standard error.
    const std::string command = std::string(EMULATOR) + " '" + TOOL + "' -q -j 2 -o '" + Path("out").string() + "' '" +
                                Path("a.wav").string() + "' '" + Path("b.wav").string() + "' '" +
                                Path("c.wav").string() + "'";
    const ToolRun r = Execute({"script", "-qec", command, "/dev/null"}, dir);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("\r"), std::string::npos) << r.out;
    // However long the run took on a loaded machine.
    const std::regex first("quorbel: 0 of 3 files written, 0 failed, 3 not started, [0-9]+:[0-5][0-9] elapsed");
    const std::regex last("quorbel: 2 of 3 files written, 1 failed, 0 not started, [0-9]+:[0-5][0-9] elapsed");
    EXPECT_TRUE(std::regex_search(r.out, first)) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, last)) << r.out;
    EXPECT_EQ(CountLines(r.out), 2u) << "one line for the failed file, then the last progress line: " << r.out;
}

}  // namespace
