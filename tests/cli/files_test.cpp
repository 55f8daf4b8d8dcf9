// SPDX-License-Identifier: MIT
// The tool on named files: every layout and format of WAVE it reads, the
// bytes of the library's call, what it refuses and how, canonical headers
// of every kind, the file-size limit and names that are not UTF-8.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <utility>
#include <vector>

#include "cli_support.h"
#include "quorbel.h"
#include "tool_inputs.h"

namespace {

using namespace cli_support;

// Each test in a scratch folder of its own (ToolTest).
class Files : public ToolTest {};

const char INSTALL_HINT[] = "apt-get install libavformat-dev";  // a build without FFmpeg says it

TEST_F(Files, EveryLayoutAndFormatGivesTheCanonicalFilesOutput) {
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
            const ToolRun made = Program({"sox", canonical.string(), in.string()});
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
        // A decoded input's report names its format where the tool knows
        // it by its extension; a WAVE of any layout is said as the library
        // says it.
        const std::string extension = fs::path(v.file).extension().string();
        const std::string word = extension == ".aiff" ? "AIFF" : extension == ".flac" ? "FLAC"
                                 : extension == ".au"   ? "Decoded"
                                                        : "Wave";
        EXPECT_EQ(r.out, word + report.substr(report.find(" data is\n")));
        EXPECT_TRUE(ReadFile(out) == reference) << "output differs from the canonical file's";
        EXPECT_TRUE(fs::is_empty(tmp)) << "temporary files left in TMPDIR";
    }
}

// A plain file goes to the library as it is: the tool writes the bytes of
// a call, and prints its reports.
TEST_F(Files, WritesWhatTheLibraryWrites) {
    const Samples mono = SpeechSamples(7000);
    // The sample counts must divide by the channels: 7000 mono samples, 3500 stereo frames (7000
    // samples) and 6999 samples, which are 2333 frames of three channels; 7000 would leave one
    // sample over.
    const std::pair<int, Samples> shapes[] = {{1, mono}, {2, Interleave(SpeechSamples(3500))}, {3, SpeechSamples(6999)}};
    for (const auto &shape : shapes) {
        SCOPED_TRACE(shape.first);
        // All shapes share the names in.wav, library.wav and tool.wav, so each turn replaces the
        // files of the one before. The three-channel in.wav of the last turn stays as input for
        // the /dev/full run after the loop.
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
    // /dev/full opens like any device and fails each write with ENOSPC, so the error must speak of
    // writing, not of creating. The whole text is compared, which also proves that -q does not
    // silence errors.
    EXPECT_EQ(full.err, "quorbel: cannot write output '/dev/full' (from '" + Path("in.wav").string() +
                            "'): No space left on device\n");
}

TEST_F(Files, UnreadableInputIsRefusedWithoutOutput) {
    struct Case {
        const char *name;
        Bytes bytes;
        const char *reason;  // expected in the message
    };
    // Ten silent samples make a file of 64 bytes (44 of header, 20 of data); the 30 bytes that
    // short.wav takes from it end inside the header.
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
        // Exactly one line is allowed, so anything a decoding library prints to standard error by
        // itself would fail the count.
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
    // Linux lets a folder be opened for reading and fails the read with EISDIR, so this error can
    // surface at a later step than the missing file's. Only the system's reason is checked, not
    // the step.
    const ToolRun folder = Tool({dir.string(), Path("out.wav").string()});
    EXPECT_EQ(folder.status, 1);
    EXPECT_NE(folder.err.find("Is a directory"), std::string::npos) << folder.err;
}

// Input and output are one file, so the audio must be taken in before the output replaces it; a
// tool that truncated the output first would have nothing left to convert. The header is not the
// plain one, which sends the file through FFmpeg.
TEST_F(Files, ConvertedInputWorksInPlace) {
    if (!HAVE_FFMPEG) GTEST_SKIP() << "built without FFmpeg's libraries";
    const Samples s = SpeechSamples(5000);
    WriteFile(Path("same.wav"), Riff({{"fmt ", FmtBody({1, 22050, 1, 16}, true)}, {"data", Pcm16(s)}}));
    const ToolRun r = Tool({Path("same.wav").string(), Path("same.wav").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(Path("same.wav")) == Reference(s, 1, 22050, nullptr));
}

TEST_F(Files, FailureAfterConversionLeavesNoTemporaryFile) {
    if (!HAVE_FFMPEG) GTEST_SKIP() << "built without FFmpeg's libraries";
    WriteFile(Path("in.wav"), Riff({{"fmt ", FmtBody({1, 22050, 1, 16}, true)}, {"data", Pcm16(SpeechSamples(3000))}}));
    // The input is good and only the output's folder is missing, so the failure comes from the
    // output side, where a converted copy may already exist and has to be removed.
    const std::string output = Path("no-such-folder/out.wav").string();
    const ToolRun r = Tool({Path("in.wav").string(), output});
    EXPECT_EQ(r.status, 1);
    // rfind with position 0 can match only at the start, so this is a prefix test. The prefix
    // includes the newline, so the first line must match in full.
    EXPECT_EQ(r.err.rfind("quorbel: cannot create output '" + output + "': No such file or directory\n", 0), 0u)
        << r.err;
    EXPECT_TRUE(fs::is_empty(tmp));
}

// Whatever a canonical header declares, the output's sizes match the file:
// only the data is audio, a stream of unknown length ends where it ends,
// and a short file is padded in whole frames up to its declared length.
TEST_F(Files, EveryCanonicalHeaderGivesAWellFormedOutput) {
    const Samples mono = SpeechSamples(6000);
    const Samples stereo = Interleave(SpeechSamples(3000));  // 3000 frames
    const Samples three = SpeechSamples(6000);               // 2000 frames of 3 channels
    // Counts samples, not frames: 4001 samples of stereo are 2000 frames and the left half of
    // another.
    const auto first = [](const Samples &s, size_t n) { return Samples(s.begin(), s.begin() + long(n)); };
    const auto padded = [](Samples s, size_t n) {
        s.resize(n, 0);
        return s;
    };
    // A LIST chunk nests chunks: its body is the type INFO followed by a complete ISFT chunk, so
    // the inner one is built first and then wrapped.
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
    // 12000 bytes are 6000 samples: 6000 mono frames, 3000 stereo or 2000 of three channels. A
    // partial last frame is treated by what the header declares. Under an unknown length the two
    // extra bytes are dropped, as are the two beyond 3000 whole frames in 12002. In a short file
    // they lie within the declared length, so the 4001st stereo sample is kept and zeros fill up
    // to 6000.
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
        // A short file is said to be short, in one line.
        const bool cut = std::string(c.name).rfind("short", 0) == 0;
        // The case's name decides this: only names beginning with "short" expect the warning, so a
        // new case has to be named accordingly. The unknown-length cases also hold fewer bytes
        // than their headers say and must stay silent.
        EXPECT_EQ(r.err.find("frames it declares (cut short)") != std::string::npos, cut) << r.err;
        EXPECT_EQ(CountLines(r.err), cut ? 1u : 0u) << r.err;
        const Bytes result = ReadFile(out);
        EXPECT_TRUE(WellFormed(result));
        // Samples take two bytes each after the 44-byte header: 6000 samples give 12044 bytes, and
        // the case with data size 0 gives a bare header of 44.
        EXPECT_EQ(result.size(), 44 + 2 * c.expected.size());
        EXPECT_TRUE(result == Reference(c.expected, c.channels, 22050, nullptr)) << "not the plain file's output";
        // sox serves as a second, independent reader of the header and is optional here. Its -s
        // prints samples per channel, hence the division: 6000 stereo samples must read as 3000.
        if (haveSox) {
            const ToolRun info = Program({"sox", "--i", "-s", out.string()});
            EXPECT_EQ(info.status, 0) << info.err;
            EXPECT_EQ(info.out, std::to_string(c.expected.size() / size_t(c.channels)) + "\n") << info.err;
        }
        EXPECT_TRUE(fs::is_empty(tmp));
        fs::remove(in);
    }
}

TEST_F(Files, HeadersTheFormatCannotHoldAreRefusedNamingTheField) {
    const Bytes body = Pcm16(SpeechSamples(1000));
    struct Case {
        const char *name;
        Bytes file;
        const char *field;  // in the message
    };
    // The limits follow from 32-bit header fields. Three channels of two bytes at 0x40000000 Hz
    // need 6442450944 bytes a second, more than the field holds. The RIFF size counts 36 header
    // bytes besides the data, so 4294967259 is the largest data size: adding 36 gives 4294967295,
    // the field's maximum.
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
        // Only the case with an empty body is 44 bytes long. Growing it leaves a hole that takes
        // next to no disk space, and its 4294967296 + 2 bytes are the 4294967298 the message must
        // state.
        if (c.file.size() == 44) fs::resize_file(Path(c.name), 44 + (uint64_t(1) << 32) + 2);
        // An output is already in place before each run, so the check below can show that a
        // refusal comes before the old file is touched.
        WriteFile(Path("out.wav"), old);
        // The file-size limit (2 MiB) keeps a header taken by mistake from
        // filling the disk.
        const ToolRun r = Sh("ulimit -f 4096; q " + Quote(c.name) + " " + Quote("out.wav"));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(CountLines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(c.name), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.field), std::string::npos) << r.err;
        EXPECT_TRUE(ReadFile(Path("out.wav")) == old);
        EXPECT_EQ(Others({c.name, "out.wav"}), std::vector<std::string>());
        EXPECT_TRUE(fs::is_empty(tmp));
        // The input has to go before the next turn, whose Others call excuses only its own input
        // and out.wav and would report this one as a stray.
        fs::remove(Path(c.name));
    }
}

TEST_F(Files, ShortDecodeIsSaidAndWhatDecodedIsProcessed) {
    if (!HAVE_FFMPEG) GTEST_SKIP() << "built without FFmpeg's libraries";
    if (!HaveProgram("sox")) GTEST_SKIP() << "sox is needed to make a FLAC file (scripts/install-deps installs it)";
    WriteFile(Path("speech.wav"), CanonicalWav(SpeechSamples(60000), 1, 22050));
    ASSERT_EQ(Program({"sox", Path("speech.wav").string(), Path("whole.flac").string()}).status, 0);
    const Bytes flac = ReadFile(Path("whole.flac"));
    // Half of the compressed bytes is kept. The FLAC header at the front survives the cut and
    // still declares 60000 frames, which is how the tool can tell that frames are missing.
    WriteFile(Path("cut.flac"), Bytes(flac.begin(), flac.begin() + long(flac.size() / 2)));
    const ToolRun r = Tool({"-q", Path("cut.flac").string(), Path("out.wav").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(CountLines(r.err), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("quorbel: warning: '" + Path("cut.flac").string() + "' decodes to ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("of the 60000 frames"), std::string::npos) << r.err;
    const Bytes out = ReadFile(Path("out.wav"));
    EXPECT_TRUE(WellFormed(out));
    // How many frames the half file decodes to is not known beforehand, so the count is taken from
    // the output (mono, two bytes a frame) and then looked for in the warning.
    const size_t frames = (out.size() - 44) / 2;
    EXPECT_GT(frames, 0u);
    EXPECT_LT(frames, 60000u);
    EXPECT_NE(r.err.find("decodes to " + std::to_string(frames) + " of"), std::string::npos) << r.err;
    // This needs SpeechSamples(n) to give the first n samples of any longer call; FLAC is
    // lossless, so what decoded must equal that prefix exactly.
    EXPECT_TRUE(out == Reference(SpeechSamples(frames), 1, 22050, nullptr));
}

// A header that declares far more than the file holds (48 bytes declaring
// 2.47 GB) is not padded to gigabytes: past 1 GiB of silence the output
// holds what the file holds, and one line says so, from a file, from a pipe
// into a file and from a pipe to a pipe.
TEST_F(Files, PaddingPastOneGibIsRefusedOutLoud) {
    const uint32_t declared = 0x93000000u;  // 2.47 GB
    struct Case {
        const char *name;
        int channels;
        Samples held;  // the samples the file holds
    };
    const Case cases[] = {
        {"mono_48_bytes", 1, SpeechSamples(2)},
        {"stereo_48_bytes", 2, Interleave(SpeechSamples(1))},
        {"mono_over_the_bound_by_one_frame", 1, SpeechSamples(500)},
    };
    for (const Case &c : cases) {
        // The last case declares one frame more than 1 GiB past what it holds.
        const uint32_t size = c.held.size() == 500 ? uint32_t(1000 + (1u << 30) + 2) : declared;
        WriteFile(Path("in.wav"), RawWav(uint32_t(c.channels), 22050, size, Pcm16(c.held)));
        const size_t frames = c.held.size() / size_t(c.channels);
        const std::string line = "quorbel: warning: " + std::string("%s") + " holds " + std::to_string(frames) +
                                 " of the " + std::to_string(size / 2 / uint32_t(c.channels)) +
                                 " frames it declares (cut short); the output holds only those, as silence for the "
                                 "missing ones would be more than 1 GiB\n";
        const auto said = [&](const std::string &name) {
            std::string text = line;
            text.replace(text.find("%s"), 2, name);
            return text;
        };
        const Bytes whole = Reference(c.held, c.channels, 22050, nullptr);
        const Bytes stream = Cat(EffectHeader(RawWav(uint32_t(c.channels), 22050, size, {})),
                                 Bytes(whole.begin() + 44, whole.end()));
        struct Path_ {
            const char *how;
            std::string script;
            std::string name;
            const Bytes &expected;
        };
        const Path_ paths[] = {
            {"file", "q -q in.wav out.wav", "'in.wav'", whole},
            {"pipe into a file", "cat in.wav | q -q - out.wav", "standard input", whole},
            {"pipe to a pipe", "cat in.wav | q -q - - | cat > out.wav", "standard input", stream},
        };
        for (const Path_ &p : paths) {
            SCOPED_TRACE(std::string(c.name) + ", " + p.how);
            fs::remove(Path("out.wav"));
            const ToolRun r = Sh(p.script);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, said(p.name));
            EXPECT_TRUE(ReadFile(Path("out.wav")) == p.expected) << ReadFile(Path("out.wav")).size() << " bytes";
            EXPECT_TRUE(fs::is_empty(tmp));
        }
    }
}

// Padding up to the bound takes a while (1 GiB of silence through the
// effect): the line that says so comes before it, while the output is still
// being written, and a stop then leaves nothing.
TEST_F(Files, CutShortIsSaidBeforeThePadding) {
    WriteFile(Path("in.wav"), RawWav(1, 22050, (1u << 30) + 4, Pcm16(SpeechSamples(2))));
    const pid_t tool = StartTool({"-q", Path("in.wav").string(), Path("out.wav").string()});
    ASSERT_GT(tool, 0);
    const std::string line = "quorbel: warning: '" + Path("in.wav").string() +
                             "' holds 2 of the 536870914 frames it declares (cut short); the missing frames are "
                             "processed as silence\n";
    const bool said = WaitUntil([&] { return ReadText(Path(".err")) == line || ProcessEnded(tool); });
    EXPECT_TRUE(said && !ProcessEnded(tool) && !fs::exists(Path("out.wav")))
        << "the warning came only once the padding was written: " << ReadText(Path(".err"));
    kill(tool, SIGTERM);
    int status = 0;
    ASSERT_TRUE(WaitForChild(tool, &status));
    EXPECT_FALSE(fs::exists(Path("out.wav")));
    EXPECT_TRUE(fs::is_empty(tmp));
}

// Under a file-size limit the tool fails cleanly, on the direct path (the
// effect's output) and on the conversion path (the tool's own copy).
TEST_F(Files, FileSizeLimitFailsCleanly) {
    // 200000 samples make an output of 400044 bytes against a limit of 102400. The inputs are
    // written by the test process, which the shell's ulimit does not affect.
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
        const ToolRun r = Sh("ulimit -f 200; q -q " + Quote(input.first) + " " + Quote("out.wav"));
        // Writing past the limit raises SIGXFSZ, which by default kills the process. Exit status 1
        // with the text of EFBIG shows that the tool outlived the signal and reported the failed
        // write itself.
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(CountLines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(input.second), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(input.first), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
        // out.wav is left out of this list on purpose: a partial output would be reported as a
        // stray.
        EXPECT_EQ(Others({"long.wav", "long-ext.wav"}), std::vector<std::string>());
        EXPECT_TRUE(fs::is_empty(tmp));
    }
}

// Linux file names are bytes: names from a Latin-1 archive are not UTF-8.
TEST_F(Files, NamesThatAreNotUtf8) {
    // In UTF-8 the byte E9 must be followed by two continuation bytes; here a dot or an "s"
    // follows, so neither name is valid.
    const std::string cafe = "caf\xE9", dest = "d\xE9st";
    const Samples s = SpeechSamples(5000);
    const Bytes expected = Reference(s, 1, 22050, nullptr);
    WriteFile(Path(cafe + ".wav"), CanonicalWav(s, 1, 22050));
    // A new output, then the same replaced (keeping its mode), then a batch
    // into a folder whose name is not UTF-8 either.
    const ToolRun created = Tool({"-q", Path(cafe + ".wav").string(), Path("robot-" + cafe + ".wav").string()});
    EXPECT_EQ(created.status, 0) << created.err;
    EXPECT_TRUE(ReadFile(Path("robot-" + cafe + ".wav")) == expected);
    // 0640 differs from the 0644 that a new file commonly gets, so an output replaced by a fresh
    // file without copying the mode would show up below.
    fs::permissions(Path("robot-" + cafe + ".wav"), fs::perms(0640));
    WriteFile(Path("robot-" + cafe + ".wav"), Text("older"));
    const ToolRun replaced = Tool({"-q", Path(cafe + ".wav").string(), Path("robot-" + cafe + ".wav").string()});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_TRUE(ReadFile(Path("robot-" + cafe + ".wav")) == expected);
    EXPECT_EQ(fs::status(Path("robot-" + cafe + ".wav")).permissions() & fs::perms::all, fs::perms(0640));
    // The test never creates the folder, so the tool has to make it under these exact bytes; the
    // output inside keeps the input's name.
    const ToolRun batch = Tool({"-q", "-o", Path(dest).string(), Path(cafe + ".wav").string()});
    EXPECT_EQ(batch.status, 0) << batch.err;
    EXPECT_TRUE(ReadFile(Path(dest) / (cafe + ".wav")) == expected);
    EXPECT_EQ(Others({cafe + ".wav", "robot-" + cafe + ".wav", dest}), std::vector<std::string>());

    // Messages name such a file readably, the byte escaped.
    const ToolRun missing = Tool({Path("miss" + cafe + ".wav").string(), Path("out.wav").string()});
    EXPECT_EQ(missing.status, 1);
    // The expected name is joined from "misscaf" and the four characters \xE9, as the message must
    // hold the escape and not the raw byte.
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
    // The decoy has another length, 3000 samples against 5000, so output made from the wrong input
    // cannot equal the expected bytes.
    const Samples other = SpeechSamples(3000);
    WriteFile(Path(overlong + ".wav"), CanonicalWav(s, 1, 22050));
    WriteFile(Path("xA.wav"), CanonicalWav(other, 1, 22050));
    WriteFile(Path("robot-xA.wav"), Text("older"));
    const ToolRun given = Tool({"-q", Path(overlong + ".wav").string(), Path("robot-" + overlong + ".wav").string()});
    EXPECT_EQ(given.status, 0) << given.err;
    EXPECT_TRUE(ReadFile(Path("robot-" + overlong + ".wav")) == expected);
    EXPECT_TRUE(ReadFile(Path("robot-xA.wav")) == Text("older"));
    // These 21 bytes are fewer than a 44-byte header, so the file is refused with or without
    // FFmpeg. The comparison below stops after the file's name and leaves the reason open.
    WriteFile(Path(overlong + ".wav"), Text("RIFF and nothing else"));
    const ToolRun refused = Tool({Path(overlong + ".wav").string(), Path("out.wav").string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(CountLines(refused.err), 1u) << refused.err;
    EXPECT_EQ(refused.err.rfind("quorbel: '" + Path("x").string() + "\\xC1\\x81.wav' ", 0), 0u) << refused.err;
    EXPECT_FALSE(fs::exists(Path("out.wav")));
}

}  // namespace
