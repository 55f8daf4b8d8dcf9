// SPDX-License-Identifier: MIT
// The tool on odd recordings: headers declaring absurd rates, chained and
// concatenated streams, WAVE files cut short, input that is not audio,
// outputs that cannot be rewritten, and every output format under the
// library's own rules for the file it replaces.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli_support.h"
#include "quorbel.h"
#include "tool_inputs.h"

namespace {

using namespace cli_support;

class MediaRecordings : public ToolTest {
protected:
    void SetUp() override {
        if (!HAVE_FFMPEG) GTEST_SKIP() << "this quorbel was built without FFmpeg's libraries";
        for (const char *p : {"ffmpeg", "ffprobe", "sox"})
            if (!HaveProgram(p)) FAIL() << p << " is needed (scripts/install-deps installs it)";
        ToolTest::SetUp();
        fs::copy_file(SAMPLE, Path("mono.wav"));
    }
    // Runs `script`, which must succeed.
    void Make(const std::string &script) {
        const ToolRun r = Sh(script);
        ASSERT_EQ(r.status, 0) << script << "\n" << r.err;
    }
    // ffprobe's values of `entries` (stream=..., format=...) for `file`, one
    // a line; `entries` may end in ffprobe's own -of.
    std::string Probe(const std::string &file, const std::string &entries) {
        const std::string of = entries.find(" -of ") == std::string::npos ? " -of default=nw=1:nk=1 " : " ";
        return Sh("ffprobe -v error -show_entries " + entries + of + Quote(file)).out;
    }
};

// ---------------------------------------------------------------- rates ---

// A rate the resampler cannot sanely take is refused before anything is
// written, in one line that states the bounds; formats that keep the rate
// as it is take it.  The memory limit (where the sanitizers allow one)
// guards the machine against a fault that allocates by the header.
TEST_F(MediaRecordings, RatesOutsideTheResamplersBoundsAreRefusedAtOnce) {
    const Bytes body = Pcm16(SpeechSamples(24000));
    WriteFile(Path("1hz.wav"), RawWav(1, 1, 48000, body));
    WriteFile(Path("ghz.wav"), RawWav(1, 1100000001u, 48000, body));
    struct Case {
        const char *input;
        const char *output;
        const char *refusal;  // in the one line; null: written
    };
    const Case cases[] = {
        {"1hz.wav", "out.mp3", "a sample rate of 1 Hz would be resampled to 8000 Hz for .mp3"},
        {"1hz.wav", "out.m4a", "a sample rate of 1 Hz would be resampled to 7350 Hz for .m4a"},
        {"1hz.wav", "out.opus", "a sample rate of 1 Hz would be resampled to 48000 Hz for .opus"},
        {"1hz.wav", "out.ogg", "a sample rate of 1 Hz would be resampled to 16000 Hz for .ogg"},
        {"ghz.wav", "out.opus", "a sample rate of 1100000001 Hz would be resampled to 48000 Hz for .opus"},
        {"ghz.wav", "out.mp4", "a sample rate of 1100000001 Hz would be resampled to 96000 Hz for .mp4"},
        {"ghz.wav", "out.flac", "a sample rate of 1100000001 Hz cannot be held by .flac"},
        {"1hz.wav", "out.flac", nullptr},
        {"ghz.wav", "out.aiff", nullptr},
        {"ghz.wav", "out.caf", nullptr},
    };
    const std::string limit = SANITIZED ? "" : "ulimit -v 1048576; ";
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.input) + " -> " + c.output);
        const ToolRun r = Sh(limit + "q -q " + c.input + " " + c.output);
        if (c.refusal == nullptr) {
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(Probe(c.output, "stream=sample_rate"), std::string(c.input) == "1hz.wav" ? "1\n" : "1100000001\n");
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(CountLines(r.err), 1u) << r.err;
            EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
            if (std::string(c.output) != "out.flac") {
                EXPECT_NE(r.err.find("quorbel resamples rates from 1000 to 768000 Hz only"), std::string::npos) << r.err;
            }
            EXPECT_FALSE(fs::exists(Path(c.output)));
        }
        EXPECT_EQ(Others({"mono.wav", "1hz.wav", "ghz.wav", "out.flac", "out.aiff", "out.caf"}),
                  std::vector<std::string>());
    }
    // Vorbis below 16 kHz is encoded at 16 kHz, where it takes its bit rate.
    WriteFile(Path("8k.wav"), RawWav(1, 8000, 48000, body));
    const ToolRun r = Sh("q -q 8k.wav out.ogg");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Probe("out.ogg", "stream=sample_rate"), "16000\n");
}

// ------------------------------------------------------ standard output ---

// A header rewritten at the end needs an output it can rewrite: a pipe or
// a file opened for appending is refused in one line; a file at any offset
// gets its true sizes there, and what follows the tool follows its output.
TEST_F(MediaRecordings, HeaderRewrittenAtTheEndNeedsARewritableOutput) {
    for (const char *format : {"aiff", "caf", "m4a", "mov"}) {
        SCOPED_TRACE(format);
        const std::string f = format;
        WriteFile(Path("appended"), Text("older"));
        for (const std::string &script : {"q --format " + f + " mono.wav - >> appended",
                                          "{ q --format " + f + " mono.wav -; echo $? > status; } | cat > piped; "
                                          "exit $(cat status)"}) {
            SCOPED_TRACE(script);
            const ToolRun r = Sh(script);
            EXPECT_NE(r.status, 0);
            EXPECT_EQ(CountLines(r.err), 1u) << r.err;
            EXPECT_NE(r.err.find("cannot write standard output as ." + f + ": that format"), std::string::npos) << r.err;
        }
        EXPECT_TRUE(ReadFile(Path("appended")) == Text("older"));
        EXPECT_EQ(fs::file_size(Path("piped")), 0u);
        Make("{ printf HEAD; q -q --format " + f + " mono.wav -; printf TAIL; } > framed && "
             "tail -c +5 framed | head -c -4 > inner." + f + " && tail -c 4 framed > tail");
        EXPECT_TRUE(ReadFile(Path("tail")) == Text("TAIL"));
        const std::string frames = Probe("inner." + f, "stream=duration_ts");
        if (f == "aiff" || f == "caf") {
            EXPECT_EQ(frames, "211316\n");
        }
        const ToolRun back = Sh("ffmpeg -v error -i inner." + f + " -f null -");
        EXPECT_EQ(back.status, 0) << back.err;
    }
}

// ------------------------------------------------------------- chains ---

// A chained Ogg and concatenated MP3s (16 kHz mono, then 44.1 kHz stereo)
// keep every part, the later converted to the first's rate and layout as
// ffmpeg converts them, from a file and from a pipe, with no word of damage.
TEST_F(MediaRecordings, ChainedAndConcatenatedStreamsKeepEveryPart) {
    Make("sox mono.wav -r 16000 a.wav trim 0 1.5 && sox mono.wav -r 44100 -c 2 b.wav trim 1.5 3 && "
         "ffmpeg -v error -i a.wav -c:a libvorbis a.ogg && ffmpeg -v error -i b.wav -c:a libvorbis b.ogg && "
         "cat a.ogg b.ogg > chained.ogg && ffmpeg -v error -i a.wav a.mp3 && ffmpeg -v error -i b.wav b.mp3 && "
         "cat a.mp3 b.mp3 > joined.mp3");
    for (const char *file : {"chained.ogg", "joined.mp3"}) {
        SCOPED_TRACE(file);
        const std::string f = file;
        Make("ffmpeg -v error -i " + f + " -ar 16000 -ac 1 -c:a pcm_s16le -bitexact -map_metadata -1 ref.wav 2>/dev/null"
             " || test -s ref.wav");
        std::string report;
        ASSERT_EQ(LibraryCall(Path("ref.wav"), Path("library.wav"), &report), QUORBEL_OK);
        const Bytes expected = ReadFile(Path("library.wav"));
        EXPECT_GT(expected.size(), 44u + 2 * 16000 * 29 / 10) << "both parts";
        for (const std::string &script : {"q -q " + f + " out.wav", "cat " + f + " | q -q - out.wav"}) {
            SCOPED_TRACE(script);
            const ToolRun r = Sh(script);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(WithoutClipping(r.err), "");
            EXPECT_TRUE(ReadFile(Path("out.wav")) == expected) << "not the library's output for ffmpeg's conversion";
        }
        fs::remove(Path("ref.wav"));
    }
}

// -------------------------------------------------------- short files ---

// A canonical WAVE cut short is said in one line naming it, what it holds
// and what it declares, on every path, and padded as the library pads it.
TEST_F(MediaRecordings, ShortWaveIsSaidOnEveryPath) {
    WriteFile(Path("short.wav"), RawWav(2, 16000, 12000, Pcm16(Interleave(SpeechSamples(1000)))));
    const char *const scripts[][2] = {
        {"q -q short.wav out.wav", "'short.wav'"},
        {"q -q short.wav out.flac", "'short.wav'"},
        {"cat short.wav | q -q - out.wav", "standard input"},
        {"cat short.wav | q -q - - | cat > out.wav", "standard input"},
    };
    for (const auto &s : scripts) {
        SCOPED_TRACE(s[0]);
        const ToolRun r = Sh(s[0]);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, std::string("quorbel: warning: ") + s[1] +
                             " holds 1000 of the 3000 frames it declares (cut short); the missing frames are "
                             "processed as silence\n");
    }
    EXPECT_EQ(fs::file_size(Path("out.wav")), 44u + 12000u);
}

// ----------------------------------------------------------- not audio ---

// What holds no audio is refused by its demuxer's name from the first
// bytes: endless lyrics on a pipe are refused within the first MiB (the
// writer then holds the pipe open, so a tool that read on would wait for
// it until the time limit), a playlist naming another file never opens it.
TEST_F(MediaRecordings, WhatHoldsNoAudioIsRefusedByName) {
    Make("yes '[00:01.00]la la' | head -c 3000000 > lyrics.lrc && "
         "printf '1\\n00:00:01,000 --> 00:00:02,000\\nhello\\n\\n' > words.srt && "
         "printf 'ffconcat version 1.0\\nfile mono.wav\\n' > list.wav && "
         "printf '#EXTM3U\\n#EXT-X-TARGETDURATION:10\\n#EXTINF:10,\\nmono.wav\\n#EXT-X-ENDLIST\\n' > list.m3u8");
    struct Case {
        const char *script;
        const char *reason;
    };
    const Case cases[] = {
        {"mkfifo feed; { head -c 1048576 lyrics.lrc; exec sleep 600; } > feed & w=$!\n"
         "ulimit -t 20; q - out.wav < feed; s=$?; kill $w; exit $s",
         "standard input is not an audio file quorbel can read: not audio: it is subtitles or text (LRC lyrics)"},
        {"ulimit -t 20; q lyrics.lrc out.wav", "not audio: it is subtitles or text (LRC lyrics)"},
        {"q words.srt out.wav", "not audio: it is subtitles or text (SubRip subtitle)"},
        {"q list.wav out.wav", "not audio: it is a playlist or stream description naming other files or addresses"},
        {"cat list.m3u8 | q - out.wav", "(Apple HTTP Live Streaming)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        // Refused from its first bytes: far within the bound, whose end
        // kills the tool and its writer.
        const ToolRun r = Sh(c.script, SIGN_LIMIT_SECONDS);
        ASSERT_FALSE(r.timedOut) << "no refusal within " << SIGN_LIMIT_SECONDS << " s";
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(CountLines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(Path("out.wav")));
        EXPECT_TRUE(fs::is_empty(tmp));
        fs::remove(Path("feed"));
    }
}

// ------------------------------------------------------ output rules ---

// Every format, and .wav from a decoded input, replaces its output as the
// library does: through a symbolic link, keeping the owner and group, and
// refusing a file the caller may not write (EACCES), the older file as it was.
TEST_F(MediaRecordings, EveryOutputKeepsTheLibrarysRules) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files another owner and to drop to another user";
    if (!HaveProgram("setpriv")) FAIL() << "setpriv is needed (util-linux)";
    Make("ffmpeg -v error -i mono.wav -t 2 in.flac");
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    // The other user runs a copy of the tool and its module in the scratch
    // folder: the build tree may sit in a folder only its owner can enter.
    fs::create_directory(Path("bin"));
    ASSERT_EQ(chmod(Path("bin").c_str(), 0755), 0);
    fs::copy_file(TOOL, Path("bin/quorbel"));
    const fs::path module = fs::path(TOOL).parent_path() / "quorbel-media.so";
    if (fs::exists(module)) fs::copy_file(module, Path("bin/quorbel-media.so"));
    const std::string copy = ShellQuote(Path("bin/quorbel").string());
    for (const char *ext : {"wav", "flac", "mp3", "ogg", "m4a", "aiff", "mkv"}) {
        SCOPED_TRACE(ext);
        const std::string e = ext;
        const Bytes old = Text("older");
        WriteFile(Path("target." + e), old);
        fs::create_symlink("target." + e, Path("link." + e));
        WriteFile(Path("owned." + e), old);
        ASSERT_EQ(chown(Path("owned." + e).c_str(), 65534, 65534), 0);
        WriteFile(Path("locked." + e), old);
        ASSERT_EQ(chmod(Path("locked." + e).c_str(), 0444), 0);
        ToolRun r = Sh("q -q in.flac link." + e + " && q -q in.flac owned." + e);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(fs::is_symlink(Path("link." + e)));
        EXPECT_GT(fs::file_size(Path("target." + e)), 1000u) << "the link's target is the output";
        struct stat st;
        ASSERT_EQ(stat(Path("owned." + e).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
        r = Sh("setpriv --reuid=65534 --regid=65534 --clear-groups " + copy + " -q in.flac locked." + e);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "quorbel: cannot create output 'locked." + e + "': Permission denied\n");
        EXPECT_TRUE(ReadFile(Path("locked." + e)) == old);
        for (const auto &entry : fs::directory_iterator(dir))
            EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path() << " left behind";
    }
}

// --------------------------------------------------------------- reports ---

// A stream of unknown length is reported as such, and its output's header
// reads back as a stream's.
TEST_F(MediaRecordings, UnknownLengthIsReportedAsSuch) {
    Make("ffmpeg -v error -i mono.wav in.flac && ffmpeg -v error -i mono.wav -f wav - | cat > lavf.wav");
    for (const char *input : {"in.flac", "lavf.wav"}) {
        SCOPED_TRACE(input);
        const ToolRun r = Sh(std::string("cat ") + input + " | q - - | cat > out.wav");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("2147483647"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Channel       = 1 ch\nSample rate   = 22050 Hz \nSample number = unknown (a stream)\n"),
                  std::string::npos)
            << r.err;
        const ToolRun again = Sh("cat out.wav | q -q - - | cat > again.wav && q -q out.wav again-file.wav");
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(fs::file_size(Path("again-file.wav")), fs::file_size(Path("mono.wav")));
    }
}

}  // namespace

namespace {

// ---------------------------------------------------- what it carries ---

// Everything a recording carries is kept, or the output refused in one
// line naming the stream and the formats that hold the whole file, nothing
// written: each
// file made by ffmpeg, each output checked with ffprobe.
TEST_F(MediaRecordings, WhatARecordingCarriesIsKeptOrRefused) {
    const std::string video = "ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=25 -i mono.wav ";
    Make("printf '1\\n00:00:00,500 --> 00:00:01,500\\nhello\\n\\n2\\n00:00:02,000 --> 00:00:02,800\\nworld\\n\\n' > s.srt"
         " && ffmpeg -v error -f lavfi -i testsrc=size=32x32 -frames:v 1 cover.png && head -c 3000 mono.wav > font.ttf"
         " && printf ';FFMETADATA1\\n[CHAPTER]\\nTIMEBASE=1/1000\\nSTART=0\\nEND=1500\\ntitle=One\\n"
         "[CHAPTER]\\nTIMEBASE=1/1000\\nSTART=1500\\nEND=3000\\ntitle=Two\\n' > chapters.txt"
         " && " + video + "-t 3 -c:v libx264 -c:a aac plain.mp4"
         " && for f in phone.mp4 phone.mov; do ffmpeg -v error -i plain.mp4 -c copy -metadata:s:v rotate=90"
         " -metadata creation_time=2024-05-01T10:00:00Z -metadata:s:a language=fra -metadata:s:a handler_name=Voice"
         " $f || exit 1; done"
         " && " + video + "-t 3 -c:v libx264 -c:a aac -timecode 01:00:00:00 timecode.mp4"
         " && " + video + "-i s.srt -map 0 -map 1 -map 2 -t 3 -c:v libx264 -c:a libopus -c:s srt -metadata:s:s language=deu"
         " -attach font.ttf -metadata:s:t mimetype=application/x-truetype-font subtitled.mkv"
         " && " + video + "-i s.srt -map 0 -map 1 -map 2 -t 3 -c:v libx264 -c:a aac -c:s mov_text subtitled.mp4"
         " && " + video + "-i chapters.txt -map 0 -map 1 -map_chapters 2 -t 3 -c:v libx264 -c:a aac chapters.mp4"
         " && ffmpeg -v error -i mono.wav -i cover.png -map 0 -map 1 -t 3 -c:a aac -c:v png -disposition:v attached_pic"
         " cover.m4a"
         " && ffmpeg -v error -i mono.wav -i cover.png -map 0 -map 1 -t 3 -c:a libmp3lame -c:v png"
         " -disposition:v attached_pic cover.mp3"
         " && " + video + "-t 3 -c:v libx264 -c:a libopus h264.mkv"
         // A cover of 20 MB (noise does not compress), more than FLAC holds.
         " && ffmpeg -v error -f lavfi -i 'nullsrc=s=2900x2900,geq=random(1)*255:random(2)*255:random(3)*255'"
         " -frames:v 1 -pix_fmt rgb24 big.png && ffmpeg -v error -i mono.wav -i big.png -map 0 -map 1 -t 3"
         " -c:a libmp3lame -c:v copy -disposition:v attached_pic big.mp3"
         // A subtitle event of 70000 bytes of text, more than mov_text holds.
         " && { printf '1\\n00:00:00,100 --> 00:00:00,900\\n'; head -c 70000 /dev/zero | tr '\\0' x; printf '\\n\\n'; }"
         " > long.srt && " + video + "-i long.srt -map 0 -map 1 -map 2 -t 2 -c:v libx264 -c:a libopus -c:s srt long.mkv");
    struct Case {
        const char *input;
        const char *output;
        std::vector<const char *> kept;  // lines ffprobe shows of the output (-of compact), or
        const char *refusal;             // the one line's reason
    };
    const std::string entries =
        "stream=index,codec_type,codec_name:stream_side_data=rotation:stream_disposition=attached_pic:"
        "stream_tags=language,handler_name,timecode,filename:format_tags=creation_time:chapter=start_time";
    const Case cases[] = {
        {"phone.mp4", "out.mp4", {"rotation=90", "creation_time=2024-05-01T10:00:00", "language=fra", "handler_name=Voice"}, nullptr},
        {"phone.mov", "out.mov", {"rotation=90", "creation_time=2024-05-01T10:00:00", "language=fra", "handler_name=Voice"}, nullptr},
        {"timecode.mp4", "out.mp4", {"codec_type=data|", "timecode=01:00:00:00"}, nullptr},
        {"subtitled.mkv", "out.mkv", {"codec_name=subrip|codec_type=subtitle", "language=deu", "tag:filename=font.ttf"}, nullptr},
        {"subtitled.mkv", "out.mp4", {}, "its stream 3 (attachment 'font.ttf') cannot be held by .mp4; .mkv holds the whole file"},
        // A rotation is kept or refused, never lost; the advice names what
        // holds every stream of the file, the rotation too.
        {"phone.mp4", "out.mkv", {}, "its stream 0 (video: h264) is rotated by 90 degrees for display, which .mkv cannot "
                                     "hold (FFmpeg's Matroska and WebM muxers write no rotation); .mp4 or .mov holds the "
                                     "whole file"},
        {"phone.mov", "out.webm", {}, "its stream 0 (video: h264) is rotated by 90 degrees for display, which .webm cannot "
                                      "hold (FFmpeg's Matroska and WebM muxers write no rotation); .mp4 or .mov holds the "
                                      "whole file"},
        {"subtitled.mp4", "out.mkv", {"codec_name=ass|codec_type=subtitle"}, nullptr},
        {"subtitled.mp4", "out.mov", {"codec_name=mov_text|codec_type=subtitle"}, nullptr},
        {"chapters.mp4", "out.mkv", {"chapter|start_time=0.000000", "chapter|start_time=1.500000"}, nullptr},
        {"cover.m4a", "out.m4a", {"codec_name=png|codec_type=video|disposition:attached_pic=1"}, nullptr},
        {"cover.mp3", "out.mp3", {"codec_name=png|codec_type=video|disposition:attached_pic=1"}, nullptr},
        {"cover.mp3", "out.flac", {"codec_name=png|codec_type=video|disposition:attached_pic=1"}, nullptr},
        {"big.mp3", "out.flac", {}, "its stream 1 (video: png) is a cover of 20230403 bytes, more than the 16 MiB a "
                                    "FLAC picture block holds; .m4a, .mka and .mp3 hold it"},
        {"long.mkv", "out.mp4", {}, "its stream 2 (subtitle: subrip) has an event of more than 65535 bytes of text, "
                                    "which mov_text cannot hold; .mkv holds it"},
        {"h264.mkv", "out.webm", {}, "its stream 0 (video: h264) cannot be held by .webm; .mkv or .mp4 or .mov holds "
                                     "the whole file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.input) + " -> " + c.output);
        fs::remove(Path(c.output));
        const ToolRun r = Sh(std::string("q -q ") + c.input + " " + c.output);
        if (c.refusal != nullptr) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "quorbel: cannot write output '" + std::string(c.output) + "' (from '" + c.input +
                                 "'): " + c.refusal + "\n");
            EXPECT_FALSE(fs::exists(Path(c.output)));
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(WithoutClipping(r.err), "");
        const std::string probed = Probe(c.output, entries + " -of compact");
        for (const char *want : c.kept) EXPECT_NE(probed.find(want), std::string::npos) << want << " missing from\n" << probed;
        // The subtitles' text comes through, in the container's format.
        if (std::string(c.input).rfind("subtitled", 0) == 0) {
            const ToolRun text = Sh(std::string("ffmpeg -v error -i ") + c.output + " -map 0:s -f srt -");
            EXPECT_NE(text.out.find("hello"), std::string::npos) << text.out << text.err;
            EXPECT_NE(text.out.find("world"), std::string::npos) << text.out;
        }
        EXPECT_EQ(Others({"mono.wav", "s.srt", "cover.png", "font.ttf", "chapters.txt", "plain.mp4", "phone.mp4",
                          "phone.mov", "timecode.mp4", "subtitled.mkv", "subtitled.mp4", "chapters.mp4", "cover.m4a",
                          "cover.mp3", "h264.mkv", "big.png", "big.mp3", "long.srt", "long.mkv", c.output}),
                  std::vector<std::string>());
        fs::remove(Path(c.output));
    }
}

// The same WAVE bytes get one verdict, refused or processed to the same
// samples, from a file, from a pipe into a file and from a pipe to a pipe,
// whichever of the project's header walk and FFmpeg's reader reads them.
TEST_F(MediaRecordings, OneVerdictForTheSameWaveBytesOnEveryPath) {
    const Samples speech = SpeechSamples(6000);
    Bytes shortList = Text("ab"), shortFact = Text("ab"), hugeFact, info = Text("INFO");
    PutLE(&hugeFact, 0xFFFFFFF0u, 4);
    PutChunk(&info, "ISFT", Text("Lavf59.27.100"));
    Samples wide(65 * 40);  // 40 frames of 65 channels
    for (size_t i = 0; i < wide.size(); ++i) wide[i] = speech[i];
    Samples longer = SpeechSamples(100000);
    struct Case {
        const char *name;
        Bytes file;
        int channels;
        int rate;
        const Samples *samples;  // processed; null: refused on every path
    };
    const Case cases[] = {
        {"list_of_2_bytes", Riff({{"fmt ", FmtBody({1, 22050, 1, 16}, false)}, {"LIST", shortList}, {"data", Pcm16(speech)}}),
         1, 22050, nullptr},
        {"fact_of_2_bytes", Riff({{"fmt ", FmtBody({1, 22050, 1, 16}, false)}, {"fact", shortFact}, {"data", Pcm16(speech)}}),
         1, 22050, &speech},
        {"fact_of_2_to_the_32_frames",
         Riff({{"fmt ", FmtBody({1, 22050, 1, 16}, false)}, {"fact", hugeFact}, {"data", Pcm16(speech)}}), 1, 22050,
         &speech},
        {"65_channels_and_a_list", Riff({{"fmt ", FmtBody({65, 22050, 1, 16}, false)}, {"LIST", info}, {"data", Pcm16(wide)}}),
         65, 22050, &wide},
        {"largest_rate_and_a_list",
         Riff({{"fmt ", FmtBody({1, 0x7FFFFFFF, 1, 16}, false)}, {"LIST", info}, {"data", Pcm16(longer)}}), 1, 0x7FFFFFFF,
         &longer},
    };
    const struct {
        const char *how;
        const char *script;
    } paths[] = {
        {"file", "( q -q in.wav out.wav; echo $? > .status )"},
        {"pipe into a file", "cat in.wav | ( q -q - out.wav; echo $? > .status )"},
        {"pipe to a pipe", "cat in.wav | ( q -q - -; echo $? > .status ) | cat > out.wav"},
    };
    for (const Case &c : cases) {
        WriteFile(Path("in.wav"), c.file);
        const Bytes plain =
            c.samples != nullptr ? Reference(*c.samples, c.channels, c.rate, nullptr) : Bytes();
        for (const auto &p : paths) {
            SCOPED_TRACE(std::string(c.name) + ", " + p.how);
            fs::remove(Path("out.wav"));
            const ToolRun r = Sh(std::string(p.script) + "\nexit $(cat .status)");
            fs::remove(Path(".status"));
            if (c.samples == nullptr) {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(CountLines(r.err), 1u) << r.err;
                EXPECT_NE(r.err.find("is not an audio file quorbel can read"), std::string::npos) << r.err;
                EXPECT_TRUE(ReadFile(Path("out.wav")).empty());
            } else {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(WithoutClipping(r.err), "");  // nothing cut short, nothing refused
                EXPECT_TRUE(WavSamples(ReadFile(Path("out.wav"))) == WavSamples(plain));
            }
        }
    }
}

}  // namespace
