// SPDX-License-Identifier: MIT
// Decoding: what is taken as audio and how far a pipe is read for it, the
// seek index of a long file, the samples of planar float input, a disk that fails mid-file, the warning
// that counts damaged packets, short pipes, and standard streams that are
// regular files at an offset.  (A chained part in another format:
// MediaRecordings.)
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.h"
#include "media_room.h"
#include "tool_inputs.h"

namespace {

using namespace cli_support;

class Decoding : public MediaRoom {
protected:
    void SetUp() override {
        MediaRoom::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        Make("ffmpeg -v error -i mono.wav in.flac");
        expected = LibraryOutput(Path("mono.wav"), Path("library.wav"));
    }
    Bytes expected;  // the library's output for mono.wav
};

// A format FFmpeg only guesses at (an MP3 of two frames scores 25, "retry
// with more data", the most a guess scores) is refused as not audio, from a
// file and from a pipe; one frame more scores as a clear match and is
// taken.  ffprobe, reading the same first bytes, says what each scores.
TEST_F(Decoding, GuessedFormatIsRefusedAtTheProbeBoundary) {
    const double frame = 1152.0 / 22050;
    struct Case {
        const char *file;
        double seconds;
        bool taken;
    };
    const Case cases[] = {{"guessed", 2 * frame * 0.999, false}, {"clear", 3 * frame * 0.999, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        // No extension: neither the tool nor ffprobe is told the format.
        Make("ffmpeg -v error -i mono.wav -t " + std::to_string(c.seconds) +
             " -write_xing 0 -id3v2_version 0 -f mp3 " + c.file);
        const std::string score =
            Sh(std::string("ffprobe -v error -show_entries format=probe_score -of default=nw=1:nk=1 ") + c.file).out;
        ASSERT_EQ(std::atoi(score.c_str()) > 25, c.taken) << "the fixture scores " << score;
        const ToolRun file = Sh(std::string("q -q ") + c.file + " out.wav");
        const ToolRun pipe = Sh(std::string("cat ") + c.file + " | q -q - out.wav");
        if (c.taken) {
            EXPECT_EQ(file.status, 0) << file.err;
            EXPECT_EQ(pipe.status, 0) << pipe.err;
        } else {
            EXPECT_EQ(file.status, 1);
            EXPECT_EQ(file.err, std::string("quorbel: '") + c.file +
                                    "' is not an audio file quorbel can read: not audio, or damaged\n");
            EXPECT_EQ(pipe.status, 1);
            EXPECT_EQ(pipe.err, "quorbel: standard input is not an audio file quorbel can read: not audio, or damaged\n");
        }
    }
}

// A stream whose format is known only once its streams have been looked
// at (an MPEG-TS whose second audio stream starts 30 s in) is read at most
// 64 KiB ahead from a pipe: with 192 KiB of it sent and the rest held, its
// audio comes out.  Reading as far as FFmpeg's own default would wait for
// about 380 KiB.
TEST_F(Decoding, PipeIsReadAheadALittleToLearnItsStreams) {
    Make("ffmpeg -v error -i mono.wav -itsoffset 30 -i mono.wav -map 0:a -map 1:a -c:a mp2 -ar 48000 -b:a 384k "
         "-f mpegts two.ts");
    const Bytes ts = ReadFile(Path("two.ts"));
    ASSERT_GT(ts.size(), 400000u);
    HeldTool tool;
    ASSERT_TRUE(StartHeld({"-q", "-", "-"}, false, &tool));
    Bytes output;
    const bool came = Exchange(&tool, Bytes(ts.begin(), ts.begin() + 192 * 1024), 44 + 8192, &output,
                               SIGN_LIMIT_SECONDS);
    EXPECT_TRUE(came) << "waited " << SIGN_LIMIT_SECONDS << " s for audio out with 192 KiB in: " << output.size()
                      << " bytes";
    CloseHeld(&tool.in), CloseHeld(&tool.out);
    int status = 0;
    EXPECT_TRUE(WaitForChild(tool.pid, &status, SIGN_LIMIT_SECONDS)) << "the tool did not end with its streams closed";
}

// A file is read once and never sought, so the demuxer's seek index of it
// is kept small (FFmpeg's own bound is 1 MiB): the largest block the tool
// asks realloc for is no larger for 40 minutes of FLAC in frames of 256
// samples (75000 index entries) than for one minute.
TEST_F(Decoding, SeekIndexStaysSmallForALongFile) {
    Make("ffmpeg -v error -f lavfi -i anullsrc=r=8000:cl=mono -t 60 -c:a flac -frame_size 256 short.flac && "
         "ffmpeg -v error -f lavfi -i anullsrc=r=8000:cl=mono -t 2400 -c:a flac -frame_size 256 long.flac");
    const auto largest = [&](const char *file) {
        fs::remove(Path("reallocs"));
        const ToolRun r = Sh(Faulty("most-realloc=" + Path("reallocs").string()) + " -q " + file + " /dev/null");
        EXPECT_EQ(r.status, 0) << r.err;
        size_t most = 0;
        std::istringstream lines(ReadText(Path("reallocs")));
        for (size_t n; lines >> n;) most = std::max(most, n);
        return most;
    };
    const size_t shortest = largest("short.flac"), longest = largest("long.flac");
    EXPECT_GT(shortest, 0u);
    EXPECT_LE(longest, shortest + 65536) << "memory grows with the file's length";
}

// Planar float input (WavPack's float mode keeps NaN and values beyond
// full scale) becomes 16-bit as interleaved float does: scaled by 32768,
// rounded to nearest, ties to even, clipped, NaN giving 0.
TEST_F(Decoding, PlanarFloatSamplesBecome16Bits) {
    struct Value {
        float in;
        int16_t out;
    };
    const Value values[] = {{NAN, 0},           {0.25f, 8192},        {-0.25f, -8192},     {1.5f / 32768, 2},
                            {0.5f / 32768, 0},  {2.5f / 32768, 2},    {2.0f, 32767},       {-2.0f, -32768},
                            {0.1f, 3277},       {-1.5f / 32768, -2}};
    const Value second[] = {{NAN, 0}, {0.3f, 9830}};
    Bytes raw;
    Samples canonical;
    for (size_t i = 0; i < 20000; ++i) {
        const Value &a = values[i % 10], &b = second[i % 2];
        for (const Value *v : {&a, &b}) {
            uint32_t bits;
            std::memcpy(&bits, &v->in, 4);
            PutLE(&raw, bits, 4);
            canonical.push_back(v->out);
        }
    }
    WriteFile(Path("float.raw"), raw);
    Make("ffmpeg -v error -f f32le -ar 8000 -ac 2 -i float.raw -c:a wavpack float.wv");
    ASSERT_EQ(Probe("float.wv", "sample_fmt"), "fltp");
    WriteFile(Path("canonical.wav"), CanonicalWav(canonical, 2, 8000));
    const ToolRun r = Sh("q -q float.wv out.wav");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(Path("out.wav")) == LibraryOutput(Path("canonical.wav"), Path("library2.wav")));
}

// A read that fails (a disk error, injected into the tool) is a failure
// with its reason, whether it comes while the format is judged or in the
// middle of the samples: never an early end passed off as the whole file.
TEST_F(Decoding, ReadErrorIsAFailureNotAnEarlyEnd) {
    const Bytes older = {'o', 'l', 'd'};
    for (const long good : {1000L, 100000L}) {
        for (const char *output : {"out.wav", "out.flac"}) {
            SCOPED_TRACE(std::to_string(good) + " bytes read, then " + output);
            WriteFile(Path(output), older);
            const ToolRun r = Sh(Faulty("read-eio=" + std::to_string(good), "in.flac") + " -q in.flac " + output);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "quorbel: cannot read 'in.flac': Input/output error\n");
            EXPECT_TRUE(ReadFile(Path(output)) == older);
        }
    }
    EXPECT_TRUE(fs::is_empty(tmp));
    EXPECT_EQ(Others({"mono.wav", "stereo.wav", "tmp", "in.flac", "library.wav", "out.wav", "out.flac"}),
              std::vector<std::string>());
}

// Damaged packets (ADTS frames whose bodies are overwritten) are skipped,
// and one warning says how many, with the frames that decoded.
TEST_F(Decoding, DamagedPacketsAreCountedInOneWarning) {
    Make("ffmpeg -v error -i mono.wav -c:a aac -f adts clean.aac");
    ASSERT_EQ(WithoutClipping(Sh("q -q clean.aac clean.wav").err), "");
    const size_t whole = WavSamples(ReadFile(Path("clean.wav"))).size();
    for (const std::vector<size_t> &damaged : {std::vector<size_t>{40}, std::vector<size_t>{40, 60, 80}}) {
        SCOPED_TRACE(std::to_string(damaged.size()) + " damaged");
        const Bytes file = DamageAdtsFrames(ReadFile(Path("clean.aac")), damaged);
        ASSERT_FALSE(file.empty());
        WriteFile(Path("damaged.aac"), file);
        const ToolRun r = Sh("q -q damaged.aac out.wav");
        ASSERT_EQ(r.status, 0) << r.err;
        const size_t decoded = whole - 1024 * damaged.size();
        EXPECT_EQ(WithoutClipping(r.err), "quorbel: warning: 'damaged.aac' is damaged: " + std::to_string(damaged.size()) +
                             " packets could not be decoded and were skipped; the " + std::to_string(decoded) +
                             " decoded frames are processed\n");
        EXPECT_EQ(WavSamples(ReadFile(Path("out.wav"))).size(), decoded);
    }
}

// A stream whose every frame is refused leaves nothing to process: it is
// refused as damaged, not written as an empty output.  A FLAC file whose
// frames each have the padding bit of their first subframe set: their
// checksums fail, and FFmpeg's parser drops them all without a word.
TEST_F(Decoding, InputThatDecodesToNothingIsRefused) {
    Make("ffprobe -v error -show_entries packet=pos,size -of compact=p=0 in.flac > packets");
    Bytes flac = ReadFile(Path("in.flac"));
    std::istringstream packets(ReadText(Path("packets")));
    size_t frames = 0;
    for (std::string line; std::getline(packets, line); ++frames) {
        const size_t pos = std::stoul(line.substr(line.find("pos=") + 4));
        // A 6-byte frame header here (a frame number under 128, block size
        // and rate from the tables), then the first subframe's header.
        ASSERT_LT(pos + 6, flac.size());
        flac[pos + 6] |= 0x80;
    }
    ASSERT_GT(frames, 10u);
    WriteFile(Path("ruined.flac"), flac);
    for (const char *script : {"q -q ruined.flac out.wav", "q -q - out.wav < ruined.flac"}) {
        SCOPED_TRACE(script);
        const ToolRun r = Sh(script);
        EXPECT_EQ(r.status, 1);
        const std::string name = script[5] == '-' ? "standard input" : "'ruined.flac'";
        EXPECT_EQ(r.err, "quorbel: cannot decode " + name + ": damaged, no audio could be decoded from it\n");
        EXPECT_FALSE(fs::exists(Path("out.wav")));
    }
    // A file that declares no frames and holds none is an empty recording.
    Make("ffmpeg -v error -f lavfi -i anullsrc=r=8000:cl=mono -t 0 empty.flac");
    const ToolRun empty = Sh("q -q empty.flac out.wav");
    EXPECT_EQ(empty.status, 0) << empty.err;
}

// A declared length whose 16-bit samples a WAVE file cannot hold is refused
// from the header, before any decoding: a FLAC file whose STREAMINFO
// declares 2^34 samples (its frames are those of a few seconds).
TEST_F(Decoding, DeclaredLengthPastWhatWaveHoldsIsRefusedFromTheHeader) {
    Bytes flac = ReadFile(Path("in.flac"));
    ASSERT_EQ(std::string(flac.begin(), flac.begin() + 4), "fLaC");
    // The 36-bit total sample count ends STREAMINFO's 8 bytes at offset 18.
    flac[21] = uint8_t((flac[21] & 0xF0) | 0x04);
    std::fill(flac.begin() + 22, flac.begin() + 26, 0);
    WriteFile(Path("huge.flac"), flac);
    for (const char *script : {"q -q huge.flac out.wav", "q -q - out.wav < huge.flac"}) {
        SCOPED_TRACE(script);
        const ToolRun r = Sh(script);
        EXPECT_EQ(r.status, 1);
        const std::string name = script[5] == '-' ? "standard input" : "'huge.flac'";
        EXPECT_EQ(r.err, "quorbel: " + name +
                             " would give 34359738368 bytes of samples; a WAVE file holds less than 4 GiB (4294967259 "
                             "bytes)\n");
        EXPECT_FALSE(fs::exists(Path("out.wav")));
    }
}

// A PCM file whose data ends in part of a frame (4096 frames of 24-bit
// stereo, then 3 bytes) gives its whole frames, as the same file without
// the 3 bytes does, and no warning: FFmpeg's last packet holds only the
// part frame.
TEST_F(Decoding, PcmEndingInPartOfAFrameGivesItsWholeFrames) {
    Make("ffmpeg -v error -i mono.wav -ac 2 -c:a pcm_s24le -af atrim=end_sample=4096 whole.wav");
    Bytes odd = ReadFile(Path("whole.wav"));
    size_t data = 12;
    while (data + 8 <= odd.size() && std::string(odd.begin() + long(data), odd.begin() + long(data) + 4) != "data")
        data += 8 + GetLE(odd, data + 4, 4);
    ASSERT_EQ(GetLE(odd, data + 4, 4), 4096u * 6);
    for (const uint8_t b : {0x11, 0x22, 0x33}) odd.push_back(b);
    const auto setLE32 = [&odd](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) odd[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    setLE32(data + 4, 4096u * 6 + 3);
    setLE32(4, uint32_t(odd.size() - 8));
    WriteFile(Path("odd.wav"), odd);
    ASSERT_EQ(Sh("q -q whole.wav whole-out.wav").status, 0);
    const ToolRun r = Sh("q -q odd.wav out.wav");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(WithoutClipping(r.err), "");
    EXPECT_TRUE(ReadFile(Path("out.wav")) == ReadFile(Path("whole-out.wav")));
}

// A FLAC stream's header says all a pipe's reader needs: it is decoded as
// it arrives, not read ahead for its streams.  With 48 KB of it sent (FFmpeg's
// parser holds back the last few frames it has seen, to check them) and the
// pipe held open, its first frames come out.
TEST_F(Decoding, FlacPipeIsFollowedAsItArrives) {
    const Bytes flac = ReadFile(Path("in.flac"));
    ASSERT_GT(flac.size(), 100000u);
    HeldTool tool;
    ASSERT_TRUE(StartHeld({"-q", "-", "-"}, false, &tool));
    Bytes output;
    const bool came = Exchange(&tool, Bytes(flac.begin(), flac.begin() + 48000), 44 + 2 * 16384, &output,
                               SIGN_LIMIT_SECONDS);
    EXPECT_TRUE(came) << "waited " << SIGN_LIMIT_SECONDS << " s for 4 FLAC frames out with 48 KB in: " << output.size()
                      << " bytes";
    CloseHeld(&tool.in), CloseHeld(&tool.out);
    int status = 0;
    EXPECT_TRUE(WaitForChild(tool.pid, &status, SIGN_LIMIT_SECONDS)) << "the tool did not end with its streams closed";
}

// A pipe of fewer than 44 bytes is not audio (or a cut WAVE header); only
// a pipe with nothing in it is empty.  The same from a pipe into a file
// and into a pipe.
TEST_F(Decoding, ShortPipesAreNotAudioUnlessEmpty) {
    const std::string notAudio = "quorbel: standard input is not an audio file quorbel can read: not audio, or damaged\n";
    const struct {
        std::string bytes;
        std::string message;
    } cases[] = {
        {"", "quorbel: standard input is empty\n"},
        {"abc", notAudio},
        {std::string(43, 'x'), notAudio},
        {"RIFF1234WAVEfmt ", "quorbel: standard input is shorter than the 44-byte header of a WAVE file\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes.size()) + " bytes");
        WriteFile(Path("short"), Bytes(c.bytes.begin(), c.bytes.end()));
        for (const char *output : {"out.wav", "- | cat > /dev/null"}) {
            SCOPED_TRACE(output);
            const std::string to = output[0] == '-' ? std::string(output).substr(1) : "";
            const ToolRun r = Piped("cat short |", std::string("-q - ") + (to.empty() ? output : "-"), to);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, c.message);
            EXPECT_FALSE(fs::exists(Path("out.wav")));
        }
    }
}

// Standard input that is a regular file read up to an offset by someone
// else is read from that offset on; standard output that is a regular file
// at an offset, or opened for appending, keeps what is before it.
TEST_F(Decoding, StandardStreamsAtAnOffsetKeepWhatIsBefore) {
    const Samples samples = WavSamples(expected);
    Bytes junk(1000);
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = uint8_t(i * 37 + 11);
    for (const char *input : {"mono.wav", "in.flac"}) {
        SCOPED_TRACE(input);
        Bytes after = junk;
        const Bytes body = ReadFile(Path(input));
        after.insert(after.end(), body.begin(), body.end());
        WriteFile(Path("after-junk"), after);
        const ToolRun r = Sh("{ dd bs=1000 count=1 of=/dev/null 2>/dev/null; q -q - out.wav; } < after-junk");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(ReadFile(Path("out.wav")) == expected) << "not read from the offset";

        for (const char *format : {"", "--format flac "}) {
            for (const char *redirect : {"append", "offset"}) {
                SCOPED_TRACE(std::string(format) + redirect);
                const std::string tool = std::string("q -q ") + format + input + " -";
                const std::string script = std::string(redirect) == "append"
                                               ? "printf PREFIX > out && " + tool + " >> out"
                                               : "{ printf PREFIX && " + tool + "; } > out";
                const ToolRun s = Sh(script);
                ASSERT_EQ(s.status, 0) << s.err;
                const Bytes out = ReadFile(Path("out"));
                ASSERT_GT(out.size(), 6u);
                EXPECT_EQ(std::string(out.begin(), out.begin() + 6), "PREFIX");
                WriteFile(Path("rest"), Bytes(out.begin() + 6, out.end()));
                EXPECT_TRUE(WavSamples(ReadFile(*format ? Decoded("rest") : Path("rest"))) == samples);
            }
        }
    }
}

}  // namespace
