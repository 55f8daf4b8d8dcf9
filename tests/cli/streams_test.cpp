// SPDX-License-Identifier: MIT
// The tool on its standard streams: pipes in and out, the names of the
// standard streams, terminals, readers that go away, streams of every
// length and format, output that follows its input, bounded memory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "cli_support.h"
#include "quorbel.h"
#include "tool_inputs.h"

namespace {

using namespace cli_support;

// Each test in a scratch folder of its own (ToolTest).
class Streams : public ToolTest {};

bool WriteAllTo(int fd, const uint8_t *p, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

TEST_F(Streams, StandardStreamsCarryTheAudioAndNeverTheReports) {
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
    const std::string in = Quote("in.wav"), audio = Quote("audio");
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
        cases.push_back({"converted_from_stdin_pipe_into_a_file", "cat " + Quote("ext.wav") + " | q - - > " + audio, false, false});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun r = Sh(c.script);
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
    const ToolRun saved = Sh("cat " + Quote("stream.wav") + " | q -q - - > " + audio);
    EXPECT_EQ(saved.status, 0) << saved.err;
    EXPECT_TRUE(ReadFile(Path("audio")) == expected);
    const ToolRun piped = Sh("cat " + Quote("stream.wav") + " | q -q - - | cat > " + audio);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_TRUE(ReadFile(Path("audio")) == RawWav(1, 22050, 0xFFFFFFFEu, Bytes(expected.begin() + 44, expected.end())));
}

TEST_F(Streams, BadUsesOfStandardStreamsAreRefused) {
    WriteFile(Path("in.wav"), CanonicalWav(SpeechSamples(1000), 1, 8000));
    struct Case {
        const char *name;
        std::string script;
        int status;
        const char *reason;
    };
    const std::string in = Quote("in.wav"), out = Quote("out");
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
        const ToolRun r = Sh(c.script);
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
    const ToolRun toTerminal = Program({"script", "-qec", tool + " " + in + " -", "/dev/null"});
    EXPECT_EQ(toTerminal.status, 1);
    EXPECT_NE(toTerminal.out.find("standard output is a terminal"), std::string::npos) << toTerminal.out;
    EXPECT_EQ(toTerminal.out.find("RIFF"), std::string::npos) << "audio written to the terminal";
    const ToolRun fromTerminal = Program({"script", "-qec", tool + " - " + out, "/dev/null"});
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
        tool + " " + in + " " + Quote("tty.wav"),
        tool + " -o " + Quote("batch") + " " + in,
    };
    for (const std::string &command : namedTerminals) {
        SCOPED_TRACE(command);
        const ToolRun r = Program({"script", "-qec", command, "/dev/null"});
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
TEST_F(Streams, ReaderThatClosesEarlyEndsTheToolQuietly) {
    const Samples s = SpeechSamples(200000);  // far more than a pipe holds
    WriteFile(Path("in.wav"), CanonicalWav(s, 1, 22050));
    std::vector<std::pair<const char *, std::string>> cases = {
        {"stream", "cat " + Quote("in.wav") + " | q - -"},
        {"file", "q " + Quote("in.wav") + " -"},
        {"file_with_reports", "q " + Quote("in.wav") + " /dev/stdout"},
        {"stream_into_a_copy", "q - - < " + Quote("in.wav")},
    };
    if (HAVE_FFMPEG) {
        WriteFile(Path("ext.wav"), Riff({{"fmt ", FmtBody({1, 22050, 1, 16}, true)}, {"data", Pcm16(s)}}));
        cases.push_back({"converted", "q " + Quote("ext.wav") + " -"});
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        const ToolRun r = Sh("{ " + c.second + " 2> " + Quote("err") + "; echo $? > " + Quote("status") +
                                "; } | head -c 1000 > " + Quote("head"));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadText(Path("status")), std::to_string(128 + SIGPIPE) + "\n");
        const std::string err = ReadText(Path("err"));
        EXPECT_EQ(err.find("quorbel:"), std::string::npos) << err;
        EXPECT_EQ(ReadFile(Path("head")).size(), 1000u);
        EXPECT_EQ(Others({"in.wav", "ext.wav", "err", "status", "head"}), std::vector<std::string>());
        EXPECT_TRUE(fs::is_empty(tmp));
    }
}

// A canonical stream from a pipe to a pipe gives the bytes of the same
// file: those of a call of the library where its output is well-formed,
// else the tool's own output for the file under the header the effect
// writes for the input's fields (a stream of unknown length keeps its
// marker).  The reports are the library's, on standard error.
TEST_F(Streams, StreamGivesTheBytesOfTheSameFile) {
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
        const ToolRun r = Sh("cat " + Quote("in.wav") + " | q - - | cat > " + Quote("streamed.wav"));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        const Bytes streamed = ReadFile(Path("streamed.wav"));
        std::string report;
        if (c.canonical.empty()) {
            ASSERT_EQ(LibraryCall(Path("in.wav"), Path("library.wav"), &report), QUORBEL_OK);
            EXPECT_TRUE(streamed == ReadFile(Path("library.wav"))) << "not the library's bytes";
            // The reports, and for a short stream the line that says so.
            EXPECT_EQ(r.err.substr(0, report.size()), report);
            const bool cut = std::string(c.name).rfind("short", 0) == 0;
            EXPECT_EQ(r.err.find("frames it declares (cut short)", report.size()) != std::string::npos, cut) << r.err;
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
TEST_F(Streams, OtherFormatsStreamThroughTheDecoder) {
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
            ASSERT_EQ(Program({"sox", Path("sox-source.wav").string(), in.string()}).status, 0);
        } else {
            WriteFile(in, bytes);
        }
        const ToolRun r = Sh("cat " + Quote(v.file) + " | q -q - - | cat > " + Quote("streamed.wav"));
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
TEST_F(Streams, OutputFollowsItsInput) {
    constexpr size_t ROUND = 4096, ROUNDS = 4, MAX_LAG = 2048;  // frames
    const Samples s = SpeechSamples(ROUND * ROUNDS);
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const pid_t tool = StartToolOn({"-q", "-", "-"}, in[0], out[1]);
    close(in[0]), close(out[1]);
    ASSERT_GT(tool, 0);
    // As arecord writes it to a pipe: a header of unknown length.
    const Bytes header = RawWav(1, 16000, 0x7FFFFFFFu, {});
    ASSERT_TRUE(WriteAllTo(in[1], header.data(), header.size()));
    Bytes got;
    uint8_t buffer[65536];
    // Reads the tool's output until it holds `bytes` bytes or ends.
    const auto readUntil = [&](size_t bytes) {
        bool open = true;
        WaitUntil([&] {
            pollfd p = {out[0], POLLIN, 0};
            if (poll(&p, 1, 0) > 0) {
                const ssize_t n = read(out[0], buffer, sizeof buffer);
                if (n > 0) got.insert(got.end(), buffer, buffer + n);
                open = n > 0;
            }
            return !open || got.size() >= bytes;
        });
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
TEST_F(Streams, LongStreamRunsInBoundedMemory) {
    const uint64_t STREAM_BYTES = (EMULATOR[0] == '\0' ? 256ull : 128ull) << 20;
    constexpr long MAX_KIB = 64 * 1024;
    const Bytes block = Pcm16(SpeechSamples(32768));
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t tool = StartToolOn({"-q", "-", "-"}, in[0], null);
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

}  // namespace
