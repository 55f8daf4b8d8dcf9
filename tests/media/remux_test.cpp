// SPDX-License-Identifier: MIT
// A video's other streams copied into the output beside the new audio:
// into another container and back the picture stays bit for bit, audio
// that starts after the picture keeps its offset, and a picture that goes
// on after the audio keeps its tail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "cli_support.h"
#include "media_room.h"
#include "tool_inputs.h"

namespace {

using namespace cli_support;

// One audio frame of AAC at the sample's rate, the README's tolerance for
// where a stream starts and ends, and a little for rounding.
constexpr double AUDIO_FRAME_SECONDS = 1024.0 / 22050 + 0.002;

class Remux : public MediaRoom {
protected:
    // The MD5 of the video packets of `file`, as they are.
    std::string PictureDigest(const std::string &file) {
        return Sh("ffmpeg -v error -i " + ShellQuote(file) + " -map 0:v -c copy -f md5 -").out;
    }
    // Where the packets of `stream` (v:0, a:0) of `file` start and end, in
    // seconds.
    std::pair<double, double> Span(const std::string &file, const std::string &stream) {
        const ToolRun r = Sh("ffprobe -v error -select_streams " + stream +
                             " -show_entries packet=pts_time,duration_time -of csv=p=0 " + ShellQuote(file) +
                             " | awk -F, '$1 != \"N/A\" { e = $1 + ($2 == \"N/A\" ? 0 : $2); "
                             "if (n++ == 0 || $1 < s) s = $1; if (e > m) m = e } END { printf \"%.4f %.4f\\n\", s, m }'");
        double start = -1, end = -1;
        std::sscanf(r.out.c_str(), "%lf %lf", &start, &end);
        return {start, end};
    }
};

TEST_F(Remux, PictureStaysBitForBitInAnotherContainer) {
    Make("ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=25 -i mono.wav -t 4 -c:v libx264 -c:a aac t.mp4 && "
         "ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=25 -i mono.wav -t 4 -c:v libx264 -c:a libopus t.mkv && "
         "ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=25 -i mono.wav -t 4 -c:v mpeg4 -c:a aac t.mov && "
         "ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=25 -i mono.wav -t 4 -c:v mpeg4 -c:a pcm_s16le t.avi");
    // Each row's input is the one before it or a file made above; an AVI's
    // picture goes into MP4 under the tag MP4 gives it, not AVI's own.
    const char *const chain[][2] = {
        {"t.mp4", "a.mkv"}, {"a.mkv", "b.mp4"}, {"t.mkv", "c.mp4"}, {"c.mp4", "d.mkv"},
        {"t.mov", "e.mkv"}, {"e.mkv", "f.mov"}, {"t.avi", "g.mp4"},
    };
    for (const auto &step : chain) {
        SCOPED_TRACE(std::string(step[0]) + " -> " + step[1]);
        const ToolRun r = Sh(std::string("q -q ") + step[0] + " " + step[1]);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string before = PictureDigest(step[0]);
        EXPECT_NE(before, "");
        EXPECT_EQ(PictureDigest(step[1]), before) << "the picture changed";
        const std::pair<double, double> was = Span(step[0], "v:0"), is = Span(step[1], "v:0");
        EXPECT_NEAR(is.second, was.second, 0.05) << "the picture ends elsewhere";
    }
}

// What describes the recording goes with it, what described its old
// encoding does not: the chapters keep their titles, a subtitle converted
// into another container's text format keeps how long it is shown, and the
// audio stream drops the encoder tag of the audio it replaces.
TEST_F(Remux, ChapterTitlesAndSubtitleDurationsAreKeptTheOldEncoderIsNot) {
    Make(
        "printf '1\\n00:00:00,500 --> 00:00:01,500\\nhello\\n\\n2\\n00:00:02,000 --> 00:00:02,800\\nworld\\n\\n' > s.srt"
        " && printf ';FFMETADATA1\\n[CHAPTER]\\nTIMEBASE=1/1000\\nSTART=0\\nEND=1500\\ntitle=One\\n"
        "[CHAPTER]\\nTIMEBASE=1/1000\\nSTART=1500\\nEND=3000\\ntitle=Two\\n' > chapters.txt"
        " && ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=25 -i mono.wav -i s.srt -i chapters.txt"
        " -map 0 -map 1 -map 2 -map_chapters 3 -t 3 -c:v libx264 -c:a aac -c:s srt"
        " -metadata:s:a encoder=OldEncoder in.mkv");
    for (const char *output : {"robot.mkv", "robot.mp4"}) {
        SCOPED_TRACE(output);
        const ToolRun r = Sh(std::string("q -q in.mkv ") + output);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string probe = "ffprobe -v error -of csv=p=0 " + std::string(output);
        EXPECT_EQ(Sh(probe + " -show_entries chapter_tags=title").out, "One\nTwo\n");
        const std::string audioTags = Sh(probe + " -select_streams a -show_entries stream_tags").out;
        EXPECT_EQ(audioTags.find("OldEncoder"), std::string::npos) << audioTags;
        // Shown for 1 s and 0.8 s (MP4's text track adds empty samples
        // between them).
        const std::string shown = Sh(probe + " -select_streams s -show_entries packet=duration_time").out;
        EXPECT_NE(shown.find("1.000000\n"), std::string::npos) << shown;
        EXPECT_NE(shown.find("0.800000\n"), std::string::npos) << shown;
    }
}

// An ASS subtitle's styles go with its text into MP4's text track: the
// default style's font, size, bold and colour are the track's own
// (its tx3g description's font table and style record), as ffmpeg's own
// conversion writes them.
TEST_F(Remux, AssStylesGoIntoTheTextTrack) {
    WriteFile(Path("s.ass"),
              Text("[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\n"
                   "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
                   "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, "
                   "Alignment, MarginL, MarginR, MarginV, Encoding\n"
                   "Style: Default,Courier,31,&H000000FF,&H000000FF,&H00000000,&H80000000,-1,0,0,0,100,100,0,0,1,1,0,"
                   "2,10,10,10,1\n\n[Events]\n"
                   "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
                   "Dialogue: 0,0:00:00.50,0:00:01.50,Default,,0,0,0,,hello\n"));
    Make("ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=25 -i mono.wav -i s.ass -map 0 -map 1 -map 2 -t 3"
         " -c:v libx264 -c:a aac -c:s ass styled.mkv");
    const ToolRun r = Sh("q -q styled.mkv robot.mp4");
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes out = ReadFile(Path("robot.mp4"));
    const auto holds = [&out](const Bytes &what) {
        return std::search(out.begin(), out.end(), what.begin(), what.end()) != out.end();
    };
    EXPECT_TRUE(holds(Text("\x07"
                           "Courier")))
        << "the font is not the track's";
    // Bold (face-style flag 1), 31 points, red (RGBA).
    EXPECT_TRUE(holds({0x01, 0x1F, 0xFF, 0x00, 0x00, 0xFF})) << "the style record is not the default style's";
}

// Audio that starts 1.5 s into the picture (ffmpeg's -itsoffset) starts
// there in the output too, and a picture of 8 s over 3 s of audio keeps
// its last 5 s: the audio ends where it ended.
TEST_F(Remux, StreamsKeepTheirPlaceOnTheTimeline) {
    Make("ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=25 -itsoffset 1.5 -i mono.wav -t 6 -c:v libx264 "
         "-c:a aac late.mp4 && "
         "ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=25:duration=8 -t 3 -i mono.wav -c:v libx264 -c:a aac "
         "short.mp4");
    ASSERT_GT(Span("late.mp4", "a:0").first, 1.4);
    ASSERT_GT(Span("short.mp4", "v:0").second, Span("short.mp4", "a:0").second + 4.0);
    for (const char *input : {"late.mp4", "short.mp4"}) {
        for (const char *extension : {"mp4", "mkv", "mov"}) {
            SCOPED_TRACE(std::string(input) + " -> " + extension);
            const std::string out = std::string("robot.") + extension;
            const ToolRun r = Sh("q -q " + std::string(input) + " " + out);
            ASSERT_EQ(r.status, 0) << r.err;
            const std::pair<double, double> audioWas = Span(input, "a:0"), audioIs = Span(out, "a:0");
            const std::pair<double, double> pictureWas = Span(input, "v:0"), pictureIs = Span(out, "v:0");
            EXPECT_NEAR(audioIs.first, audioWas.first, AUDIO_FRAME_SECONDS) << "the audio starts elsewhere";
            EXPECT_NEAR(audioIs.second, audioWas.second, AUDIO_FRAME_SECONDS) << "the audio ends elsewhere";
            EXPECT_NEAR(pictureIs.second, pictureWas.second, 0.05) << "the picture ends elsewhere";
        }
    }
}

// A picture that goes on long after its audio is held until the end, more
// of it than memory keeps (8 MiB): it comes back whole, bit for bit, and
// the temporary folder is left empty.
TEST_F(Remux, LongTailPastTheAudioStaysBitForBit) {
    Make("ffmpeg -v error -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=sample_rate=16000:duration=1 "
         "-t 30 -vf noise=alls=40:allf=t -c:v libx264 -preset ultrafast -g 25 -b:v 4M -maxrate 4M -bufsize 1M "
         "-c:a aac tail.mp4");
    ASSERT_GT(fs::file_size(Path("tail.mp4")), uintmax_t(10) << 20) << "the picture is too small to pass the bound";
    for (const char *output : {"robot.mp4", "robot.mkv"}) {
        SCOPED_TRACE(output);
        const ToolRun r = Sh(std::string("q -q tail.mp4 ") + output);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(PictureDigest(Path(output).string()), PictureDigest(Path("tail.mp4").string())) << "the picture changed";
        EXPECT_TRUE(fs::is_empty(tmp)) << "something was left in TMPDIR";
    }
}

// The input's codec tags are kept wherever the muxer takes them, as
// `ffmpeg -c copy` keeps them: HEVC tagged hvc1 (which Apple's players ask
// for) stays hvc1, a 3GPP text track stays tx3g, into MP4 and MOV alike.
TEST_F(Remux, CodecTagsAreKeptWhereTheMuxerTakesThem) {
    WriteFile(Path("s.srt"), Text("1\n00:00:00,000 --> 00:00:00,800\nhello\n"));
    Make("ffmpeg -v error -f lavfi -i testsrc=size=64x64:rate=10:duration=1 -i mono.wav -i s.srt -map 0 -map 1 "
         "-map 2 -t 1 -c:v libx265 -x265-params log-level=none -tag:v hvc1 -c:a aac -c:s mov_text in.mp4");
    const std::string tags = "stream=codec_name,codec_tag_string -of csv=p=0";
    for (const char *output : {"out.mp4", "out.mov"}) {
        SCOPED_TRACE(output);
        const ToolRun r = Sh(std::string("q -q in.mp4 ") + output);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string copied = std::string("copy.") + (output + 4);
        Make(std::string("ffmpeg -v error -i in.mp4 -map 0 -c copy ") + copied);
        const std::string ours = Sh("ffprobe -v error -show_entries " + tags + " " + output).out;
        EXPECT_EQ(ours, "hevc,hvc1\naac,mp4a\nmov_text,tx3g\n");
        EXPECT_EQ(ours, Sh("ffprobe -v error -show_entries " + tags + " " + copied).out);
    }
}

}  // namespace
