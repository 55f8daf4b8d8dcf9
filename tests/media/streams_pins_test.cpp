// SPDX-License-Identifier: MIT
// The stream paths from standard input to standard output, held by the
// test: a decoded stream's output follows its input within one block, so
// does a WAVE stream with other chunks before its data, a
// decoder waiting on its input is stopped when the output fails, a socket
// streams as a pipe does, the warnings are the file path's, and a read
// that fails is said as one.  (A canonical stream with --format goes
// through the encoder: EncodedOutput's table of streamed formats.)
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <cstring>
#include <map>
#include <string>

#include "cli_support.h"
#include "media_room.h"
#include "tool_inputs.h"

namespace {

using namespace cli_support;

// Where the samples of an AU, AIFF or WAVE file start.
size_t SamplesAt(const Bytes &b) {
    const auto be32 = [&b](size_t at) { return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3]; };
    const std::string kind(b.begin(), b.begin() + 4);
    if (kind == ".snd") return be32(4);
    for (size_t at = 12; at + 8 <= b.size();) {
        const std::string tag(b.begin() + long(at), b.begin() + long(at) + 4);
        if (kind == "FORM" && tag == "SSND") return at + 16 + be32(at + 8);  // its offset field
        if (kind == "RIFF" && tag == "data") return at + 8;
        const uint32_t size = kind == "FORM" ? be32(at + 4) : GetLE(b, at + 4, 4);
        at += 8 + size + (size & 1);
    }
    return 0;
}

class StreamPaths : public MediaRoom {
protected:
    void SetUp() override {
        MediaRoom::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Decoded as they arrive: AU and AIFF, which FFmpeg reads from a
        // pipe without looking ahead.
        Make("ffmpeg -v error -i mono.wav in.au && ffmpeg -v error -i mono.wav in.aiff");
        for (const char *name : {"in.au", "in.aiff", "mono.wav"}) {
            Bytes &file = files[name];
            file = ReadFile(Path(name));
            ASSERT_GT(SamplesAt(file), 0u) << name;
        }
    }
    // The header and the first `frames` frames of the mono file `name`.
    Bytes Head(const std::string &name, size_t frames) {
        const Bytes &file = files[name];
        return Bytes(file.begin(), file.begin() + long(SamplesAt(file) + 2 * frames));
    }
    // Sends the first `head` bytes of `stream` to the tool on a held pipe
    // and waits, the pipe open, for `want` bytes of output; then sends the
    // rest, reading the output as it comes (all but its last `lag` bytes,
    // which may wait for the end), ends the input and expects `expected`.
    // False when the first output did not come.
    bool FollowsItsInput(const Bytes &stream, size_t head, size_t want, size_t lag, const Bytes &expected) {
        HeldTool tool;
        EXPECT_TRUE(StartHeld({"-q", "-", "-"}, false, &tool));
        if (tool.pid <= 0) return false;
        Bytes output;
        const bool came = Exchange(&tool, Bytes(stream.begin(), stream.begin() + long(head)), want, &output,
                                   SIGN_LIMIT_SECONDS);
        EXPECT_TRUE(came) << "waited " << SIGN_LIMIT_SECONDS << " s for " << want << " bytes out of " << head
                          << " in; only " << output.size() << " came";
        if (came) {
            EXPECT_TRUE(Exchange(&tool, Bytes(stream.begin() + long(head), stream.end()), expected.size() - lag,
                                 &output, SIGN_LIMIT_SECONDS));
            CloseHeld(&tool.in);
            EXPECT_TRUE(ReadToEnd(&tool, &output, SIGN_LIMIT_SECONDS));
            EXPECT_TRUE(output == expected) << "not the bytes of the same samples in a canonical stream";
        }
        CloseHeld(&tool.in), CloseHeld(&tool.out);
        int status = 0;
        EXPECT_TRUE(WaitForChild(tool.pid, &status, SIGN_LIMIT_SECONDS))
            << "the tool did not end with its streams closed";
        EXPECT_TRUE(!came || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << ReadText(Path(".err"));
        return came;
    }
    std::map<std::string, Bytes> files;
};

// Bytes in a pipe not read yet (either end).
int Pending(int fd) {
    int bytes = -1;
    return ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : -1;
}

// With 16000 frames sent and the rest held back, the output has them all
// but a demuxer's packet (2048 frames) and a block of the sample loop (512):
// a stream run in the 16384-frame blocks of a file would show none.  The
// same through a socket as standard input, canonical or decoded.
TEST_F(StreamPaths, OutputFollowsTheInputWithinABlock) {
    constexpr size_t SENT = 16000, LAG = 4096;
    struct Case {
        const char *file;
        bool socket;
    };
    const Case cases[] = {{"in.au", false}, {"in.aiff", false}, {"in.au", true}, {"mono.wav", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.socket ? " through a socket" : " through a pipe"));
        HeldTool tool;
        ASSERT_TRUE(StartHeld({"-q", "-", "-"}, c.socket, &tool));
        Bytes output;
        const bool came = Exchange(&tool, Head(c.file, SENT), 44 + 2 * (SENT - LAG), &output, SIGN_LIMIT_SECONDS);
        EXPECT_TRUE(came) << "waited " << SIGN_LIMIT_SECONDS << " s for " << 44 + 2 * (SENT - LAG)
                          << " bytes out; only " << output.size() << " came";
        CloseHeld(&tool.in), CloseHeld(&tool.out);
        int status = 0;
        EXPECT_TRUE(WaitForChild(tool.pid, &status, SIGN_LIMIT_SECONDS))
            << "the tool did not end with its streams closed";
    }
}

// A WAVE stream's header: RIFF of `riffSize`, `chunks`, then a data chunk
// of `dataSize` bytes up to its samples.
Bytes StreamHeader(uint32_t riffSize, const std::vector<std::pair<const char *, Bytes>> &chunks, uint32_t dataSize) {
    Bytes b;
    Put(&b, "RIFF");
    PutLE(&b, riffSize, 4);
    Put(&b, "WAVE");
    for (const auto &c : chunks) PutChunk(&b, c.first, c.second);
    Put(&b, "data");
    PutLE(&b, dataSize, 4);
    return b;
}

// A WAVE stream with other chunks before its samples (ffmpeg's own on a
// pipe, with a LIST chunk; fact, bext, JUNK, an odd-sized chunk and its pad
// byte, WAVE_FORMAT_EXTENSIBLE; data sizes known, 0, 0x7FFFF000 and
// 0xFFFFFFFF) is read as it arrives: with 2000 frames sent and the pipe
// held open, the output has all but the last block of them.  Its bytes are
// those of the canonical stream of unknown length with the same samples.
TEST_F(StreamPaths, WaveWithOtherChunksFollowsItsInputWithinABlock) {
    constexpr size_t SENT = 2000, LAG = 512;  // frames
    Make("ffmpeg -v error -i mono.wav -f wav - | cat > ffmpeg.wav");
    const Bytes ffmpeg = ReadFile(Path("ffmpeg.wav"));
    const Samples mono = WavSamples(ReadFile(Path("mono.wav"))), stereo = WavSamples(ReadFile(Path("stereo.wav")));
    const Bytes fmt = FmtBody({1, 22050, 1, 16}, false);
    Bytes fact;
    PutLE(&fact, mono.size(), 4);
    Bytes list = Text("INFO");
    PutChunk(&list, "ISFT", Text("Lavf59.27.100"));
    struct Case {
        const char *name;
        Bytes header;
        int channels;
    };
    const Case cases[] = {
        {"ffmpeg_on_a_pipe", Bytes(ffmpeg.begin(), ffmpeg.begin() + long(SamplesAt(ffmpeg))), 1},
        {"fact_and_known_size", StreamHeader(0, {{"fmt ", fmt}, {"fact", fact}}, uint32_t(2 * mono.size())), 1},
        {"extensible_stereo", StreamHeader(0xFFFFFFFFu, {{"fmt ", FmtBody({2, 22050, 1, 16}, true)}}, 0xFFFFFFFFu), 2},
        {"junk_first_size_0", StreamHeader(0, {{"JUNK", Bytes(28, 0)}, {"fmt ", fmt}}, 0), 1},
        {"odd_chunk_and_its_pad_byte", StreamHeader(0x7FFFF024u, {{"fmt ", fmt}, {"odd ", Text("abc")}}, 0x7FFFF000u), 1},
        {"bext_and_list", StreamHeader(0xFFFFFFFFu, {{"bext", Bytes(602, 0)}, {"fmt ", fmt}, {"LIST", list}}, 0xFFFFFFFFu), 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Samples &samples = c.channels == 2 ? stereo : mono;
        WriteFile(Path("canonical.wav"), CanonicalWav(samples, c.channels, 22050));
        const Bytes library = LibraryOutput(Path("canonical.wav"), Path("library.wav"));
        const Bytes expected = Cat(EffectHeader(RawWav(uint32_t(c.channels), 22050, 0xFFFFFFFFu, {})),
                                   Bytes(library.begin() + 44, library.end()));
        const size_t frameBytes = 2 * size_t(c.channels);
        if (!FollowsItsInput(Cat(c.header, Pcm16(samples)), c.header.size() + frameBytes * SENT,
                             44 + frameBytes * (SENT - LAG), frameBytes * LAG, expected))
            break;  // each case would wait as long
    }
}

// Other depths of PCM in WAVE as ffmpeg writes them to a pipe (8, 24 and
// 32 bits, float; mono and stereo, so with WAVE_FORMAT_EXTENSIBLE) are read
// as they arrive too, FFmpeg's raw reader of their format taking a packet
// of 1024 frames at a time: with 4000 frames sent and the pipe held open,
// the output has all but that packet and a block.  The samples are those
// of the same stream decoded by ffmpeg.
TEST_F(StreamPaths, WaveOfOtherDepthsFollowsItsInput) {
    constexpr size_t SENT = 4000, LAG = 1024 + 512;  // frames
    struct Case {
        const char *codec;
        const char *source;
        int channels;
        size_t bytes;  // per sample
    };
    const Case cases[] = {{"pcm_u8", "mono.wav", 1, 1},
                          {"pcm_s24le", "stereo.wav", 2, 3},
                          {"pcm_s32le", "mono.wav", 1, 4},
                          {"pcm_f32le", "stereo.wav", 2, 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.codec);
        Make(std::string("ffmpeg -v error -i ") + c.source + " -c:a " + c.codec + " -f wav - | cat > in.wav");
        const Bytes file = ReadFile(Path("in.wav"));
        const Bytes library = LibraryOutput(Decoded("in.wav"), Path("library.wav"));
        const Bytes expected = Cat(EffectHeader(RawWav(uint32_t(c.channels), 22050, 0xFFFFFFFFu, {})),
                                   Bytes(library.begin() + 44, library.end()));
        const size_t frameBytes = 2 * size_t(c.channels);
        if (!FollowsItsInput(file, SamplesAt(file) + c.bytes * size_t(c.channels) * SENT,
                             44 + frameBytes * (SENT - LAG), frameBytes * LAG, expected))
            break;
    }
}

// A WAVE header whose data does not start within its first 64 KiB is
// decoded as it is: a chunk past that bound before the data gives the same
// bytes, and a header that never reaches its data, or a chunk of unknown
// size in front of endless bytes, is one line.
TEST_F(StreamPaths, WaveHeaderPastItsBoundIsDecoded) {
    Make("ffmpeg -v error -i mono.wav -f wav - | cat > ffmpeg.wav");
    const Bytes ffmpeg = ReadFile(Path("ffmpeg.wav"));
    const Bytes samples(ffmpeg.begin() + long(SamplesAt(ffmpeg)), ffmpeg.end());
    const Bytes fmt = FmtBody({1, 22050, 1, 16}, false);
    Bytes chunks = StreamHeader(0xFFFFFFFFu, {{"fmt ", fmt}}, 0);
    chunks.resize(chunks.size() - 8);  // no data chunk
    for (int i = 0; i < 100; ++i) PutChunk(&chunks, "LIST", Bytes(1000, 0));
    WriteFile(Path("past.wav"), Cat(StreamHeader(0xFFFFFFFFu, {{"JUNK", Bytes(70000, 0)}, {"fmt ", fmt}}, 0xFFFFFFFFu), samples));
    WriteFile(Path("never.wav"), chunks);
    Bytes unknown = StreamHeader(0xFFFFFFFFu, {{"fmt ", fmt}}, 0);
    unknown.resize(unknown.size() - 8);
    Put(&unknown, "LIST");
    PutLE(&unknown, 0xFFFFFFFFu, 4);
    WriteFile(Path("unknown.wav"), unknown);

    const ToolRun plain = Piped("cat ffmpeg.wav |", "-q - -", "| cat > plain.wav");
    ASSERT_EQ(plain.status, 0) << plain.err;
    const ToolRun past = Piped("cat past.wav |", "-q - -", "| cat > past-out.wav");
    EXPECT_EQ(past.status, 0) << past.err;
    EXPECT_TRUE(ReadFile(Path("past-out.wav")) == ReadFile(Path("plain.wav")));
    for (const char *input : {"cat never.wav |", "{ cat unknown.wav; head -c 20000000 /dev/zero; } 2>/dev/null |"}) {
        SCOPED_TRACE(input);
        const ToolRun r = Piped(input, "-q - -", "| cat > /dev/null");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "quorbel: standard input is not an audio file quorbel can read: not audio, or damaged\n");
    }
}

// The output's reader goes away while the decoder waits for more input
// on a pipe that stays open: the tool ends at once, as SIGPIPE ends it,
// without a word.  40000 frames in: more than the output pipe holds, so
// the tool is writing when its reader goes, and less than its buffers
// hold, so the decoder has taken all of them and waits.
TEST_F(StreamPaths, DecoderWaitingForInputStopsWhenTheOutputFails) {
    HeldTool tool;
    ASSERT_TRUE(StartHeld({"-q", "-", "-"}, false, &tool));
    Bytes output;
    ASSERT_TRUE(Exchange(&tool, Head("in.au", 40000), 0, &output, SIGN_LIMIT_SECONDS))
        << "the tool did not take 40000 frames within " << SIGN_LIMIT_SECONDS << " s";
    // The input all taken, the output pipe full (to its last page: a write
    // that does not fit waits).
    ASSERT_TRUE(
        WaitUntil([&] { return Pending(tool.in) == 0 && Pending(tool.out) > 65536 - 4096; }, SIGN_LIMIT_SECONDS))
        << Pending(tool.in) << " bytes not read, " << Pending(tool.out) << " bytes out";
    CloseHeld(&tool.out);
    int status = 0;
    EXPECT_TRUE(WaitForChild(tool.pid, &status, SIGN_LIMIT_SECONDS)) << "the tool went on waiting for its input";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
    EXPECT_EQ(ReadText(Path(".err")), "");
    CloseHeld(&tool.in);
}

// A decoded stream warns as the same file does: a FLAC cut short, an AAC
// stream with a damaged packet.
TEST_F(StreamPaths, DecodedStreamWarnsAsTheFileDoes) {
    Make("ffmpeg -v error -i mono.wav whole.flac && head -c 150000 whole.flac > cut.flac && "
         "ffmpeg -v error -i mono.wav -c:a aac -f adts clean.aac");
    WriteFile(Path("damaged.aac"), DamageAdtsFrames(ReadFile(Path("clean.aac")), {50}));
    for (const char *file : {"cut.flac", "damaged.aac"}) {
        SCOPED_TRACE(file);
        const ToolRun fromFile = Sh(std::string("q -q ") + file + " out.wav");
        ASSERT_EQ(fromFile.status, 0) << fromFile.err;
        std::string expected = WithoutClipping(fromFile.err);
        ASSERT_EQ(CountLines(expected), 1u) << fromFile.err;
        const std::string named = std::string("'") + file + "'";
        expected.replace(expected.find(named), named.size(), "standard input");
        const ToolRun streamed = Piped(std::string("cat ") + file + " |", "-q - -", "| cat > /dev/null");
        EXPECT_EQ(streamed.status, 0);
        EXPECT_EQ(WithoutClipping(streamed.err), expected);
    }
}

// A read of standard input that fails (injected into the tool, on a FIFO
// the test feeds) is said as a failed read, whether the stream is canonical
// or decoded and whether it goes to a pipe or into a file: never taken for
// its end.
TEST_F(StreamPaths, FailedReadOfAStreamIsCannotRead) {
    for (const char *file : {"mono.wav", "in.au"}) {
        for (const char *output : {"-", "out.wav"}) {
            SCOPED_TRACE(std::string(file) + " to " + output);
            const std::string to = std::string(output) == "-" ? " | cat > /dev/null" : "";
            const ToolRun r = Sh(std::string("rm -f fifo out.wav; mkfifo fifo\n(cat ") + file +
                                 " > fifo 2>/dev/null &)\n( " + Faulty("read-eio=100000", "fifo") +
                                 " -q - " + output + " < fifo; echo $? > .status )" + to + "\nexit $(cat .status)");
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "quorbel: cannot read standard input: Input/output error\n");
            EXPECT_FALSE(fs::exists(Path("out.wav")));
        }
    }
}

}  // namespace
