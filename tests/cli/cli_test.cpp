// The quorbel command-line tool, run as a user runs it: the built binary on
// real files in a scratch folder, its exit status, standard output and
// standard error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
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
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;

const char *const TOOL = QUORBEL_TOOL_PATH;
const char *const EMULATOR = QUORBEL_TOOL_EMULATOR;  // words before TOOL in a cross build, else ""
const char *const SAMPLE = QUORBEL_SAMPLE_PATH;
constexpr bool HAVE_SNDFILE = QUORBEL_TOOL_HAS_SNDFILE;
const char INSTALL_HINT[] = "apt-get install libsndfile1-dev";

// ---------------------------------------------------------------- files ---

Bytes ReadFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ReadText(const fs::path &path) {
    const Bytes b = ReadFile(path);
    return std::string(b.begin(), b.end());
}

void WriteFile(const fs::path &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

void Put(Bytes *b, const char *tag) { b->insert(b->end(), tag, tag + 4); }
void PutLE(Bytes *b, uint64_t v, int size) {
    for (int i = 0; i < size; ++i) b->push_back(uint8_t(v >> (8 * i)));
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

// ------------------------------------------------------------- running ---

struct ToolRun {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs argv[0] with its standard output and error in files of `scratch`,
// and TMPDIR set to `tmpdir` when given.
ToolRun Execute(const std::vector<std::string> &argv, const fs::path &scratch, const std::string &tmpdir = "") {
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
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = ReadText(outPath);
    run.err = ReadText(errPath);
    fs::remove(outPath);
    fs::remove(errPath);
    return run;
}

bool HaveProgram(const char *name) {
    const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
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

size_t CountLines(const std::string &s) { return size_t(std::count(s.begin(), s.end(), '\n')); }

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
        {"aiff_big_endian", "speech.aiff", 1, SameSamples, ""},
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
        if (!HAVE_SNDFILE) {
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

TEST_F(Cli, UnreadableInputIsRefusedWithoutOutput) {
    struct Case {
        const char *name;
        Bytes bytes;
        const char *reason;  // expected in the message
    };
    const Bytes header = CanonicalWav(Samples(10, 0), 1, 8000);
    const Case cases[] = {
        {"text.wav", Text("this is not audio\n"), HAVE_SNDFILE ? "not an audio file" : INSTALL_HINT},
        {"empty.wav", Bytes(), "is empty"},
        {"short.wav", Bytes(header.begin(), header.begin() + 30), "shorter than the 44-byte header"},
        // Twelve bytes that look like an MP3 frame: libmpg123 has its say,
        // which stays off the terminal.
        {"frame.mp3", {0xFF, 0xFF, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0},
         HAVE_SNDFILE ? "not an audio file quorbel can read" : INSTALL_HINT},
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
    if (!HAVE_SNDFILE) GTEST_SKIP() << "built without libsndfile";
    const Samples s = SpeechSamples(5000);
    WriteFile(Path("same.wav"), Riff({{"fmt ", FmtBody({1, 22050, 1, 16}, true)}, {"data", Pcm16(s)}}));
    const ToolRun r = Tool({Path("same.wav").string(), Path("same.wav").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(Path("same.wav")) == Reference(s, 1, 22050, nullptr));
}

TEST_F(Cli, FailureAfterConversionLeavesNoTemporaryFile) {
    if (!HAVE_SNDFILE) GTEST_SKIP() << "built without libsndfile";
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
    if (HAVE_SNDFILE)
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
        EXPECT_EQ(r.err.find("files done"), std::string::npos) << r.err;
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

TEST_F(Cli, BatchInPlace) {
    // -o naming the inputs' own folder replaces each .wav input by its result.
    const Samples s = SpeechSamples(4000);
    WriteFile(Path("a.wav"), CanonicalWav(s, 1, 22050));
    const Bytes expected = Reference(s, 1, 22050, nullptr);
    const ToolRun r = Tool({"-o", dir.string(), Path("a.wav").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(Path("a.wav")) == expected);
}

TEST_F(Cli, ProgressLineOnATerminal) {
    if (!HaveProgram("script")) GTEST_SKIP() << "script (util-linux) is not installed";
    for (const char *name : {"a.wav", "b.wav", "c.wav"})
        WriteFile(Path(name), CanonicalWav(SpeechSamples(3000), 1, 22050));
    // script runs the command with a pseudo-terminal as its standard error.
    const std::string command = std::string(EMULATOR) + " '" + TOOL + "' -q -j 2 -o '" + Path("out").string() + "' '" +
                                Path("a.wav").string() + "' '" + Path("b.wav").string() + "' '" +
                                Path("c.wav").string() + "'";
    const ToolRun r = Execute({"script", "-qec", command, "/dev/null"}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\r"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("quorbel: 0/3 files done"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3/3 files done"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("elapsed"), std::string::npos) << r.out;
}

}  // namespace
