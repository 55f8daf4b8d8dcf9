// SPDX-License-Identifier: MIT
// Encoded outputs as files, not only as samples: the container each
// extension names, the speech bit rates of the lossy encoders, the rate an
// encoder gets for an input rate it does not take, the input container's
// own fields left behind, and every format that streams written to a pipe
// as it is made (and every other refused there).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cli_support.h"
#include "media_room.h"

namespace {

using namespace cli_support;

class EncodedOutput : public MediaRoom {
protected:
    // ffprobe's value of `entries` (format=bit_rate, format_tags=title) of
    // `file`.
    std::string Entry(const std::string &file, const std::string &entries) {
        std::string v = Sh("ffprobe -v error -show_entries " + entries + " -of default=nw=1:nk=1 " +
                           ShellQuote(file))
                            .out;
        while (!v.empty() && v.back() == '\n') v.pop_back();
        return v;
    }
    // Every tag of `file`, the container's and its streams', one per line.
    std::string Tags(const std::string &file) {
        return Sh("ffprobe -v error -show_entries format_tags:stream_tags -of default=nw=1 " + ShellQuote(file)).out;
    }
};

// ISO files say which they are in their major brand, Matroska files in
// their DocType, the others by ffprobe's name of the format.
TEST_F(EncodedOutput, EachExtensionWritesItsContainer) {
    struct Case {
        const char *extension;
        const char *format;  // ffprobe's format_name
        const char *brand;   // the major brand, or the Matroska DocType, or ""
    };
    const char *const iso = "mov,mp4,m4a,3gp,3g2,mj2";
    const Case cases[] = {
        {"wav", "wav", ""},           {"flac", "flac", ""},         {"mp3", "mp3", ""},
        {"ogg", "ogg", ""},           {"oga", "ogg", ""},           {"opus", "ogg", ""},
        {"aif", "aiff", ""},          {"aiff", "aiff", ""},         {"caf", "caf", ""},
        {"m4a", iso, "M4A "},         {"mp4", iso, "isom"},         {"mov", iso, "qt  "},
        {"mka", "matroska,webm", "matroska"}, {"mkv", "matroska,webm", "matroska"},
        {"webm", "matroska,webm", "webm"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.extension);
        const std::string out = std::string("out.") + c.extension;
        const ToolRun r = Sh("q -q mono.wav " + out);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Entry(out, "format=format_name"), c.format);
        if (std::string(c.format) == iso) {
            EXPECT_EQ(Entry(out, "format_tags=major_brand"), c.brand);
        } else if (*c.brand != '\0') {
            // The EBML header's DocType, in the first bytes.
            const Bytes head = ReadFile(Path(out));
            const std::string start(head.begin(), head.begin() + long(std::min<size_t>(head.size(), 64)));
            EXPECT_NE(start.find(std::string("\x42\x82", 2)), std::string::npos);
            EXPECT_NE(start.find(c.brand), std::string::npos) << "DocType";
            if (std::string(c.brand) == "matroska") {
                EXPECT_EQ(start.find("webm"), std::string::npos);
            }
        }
    }
}

// The lossy encoders' defaults for speech, per channel count (more than
// two channels: the stereo rate for every two).  MP3 is at its rate
// exactly, Vorbis declares its rate as its nominal one, Opus keeps to its
// rate on average.
// Every format gives the same bytes on every run of the same input and
// settings (no random stream serials or UIDs, no date of writing), so that
// a corpus can be checked by its hashes; a video's other streams too.
TEST_F(EncodedOutput, EveryFormatIsTheSameBytesOnEveryRun) {
    ASSERT_EQ(Sh("ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10 -f lavfi -i sine=frequency=300:sample_rate=48000 "
                 "-t 1 -c:v libvpx -c:a libopus -shortest clip.webm")
                  .status,
              0);
    for (const char *extension :
         {"wav", "flac", "mp3", "ogg", "oga", "opus", "m4a", "aif", "aiff", "caf", "mka", "mp4", "mov", "mkv", "webm"}) {
        for (const char *input : {"mono.wav", "clip.webm"}) {
            const std::string in = input, ext = extension;
            if (in == "clip.webm" && ext != "mkv" && ext != "webm") continue;  // the containers that hold VP8
            SCOPED_TRACE(in + " to ." + extension);
            const std::string a = std::string("a.") + extension, b = std::string("b.") + extension;
            ASSERT_EQ(Sh("q -q " + in + " " + a + " && q -q " + in + " " + b).status, 0);
            EXPECT_TRUE(ReadFile(Path(a)) == ReadFile(Path(b)));
        }
    }
}

TEST_F(EncodedOutput, LossyDefaultsAreTheSpeechBitRates) {
    Make("sox mono.wav quad.wav remix 1 1v-0.5 1v0.3 1v-0.2");
    struct Case {
        const char *source;
        const char *extension;
        long rate;
        bool exact;  // ffprobe's stream bit rate, else the file's own average
    };
    const Case cases[] = {
        {"mono.wav", "mp3", 64000, true},   {"stereo.wav", "mp3", 128000, true},
        {"mono.wav", "ogg", 64000, true},   {"stereo.wav", "ogg", 112000, true},
        {"quad.wav", "ogg", 224000, true},  {"mono.wav", "opus", 32000, false},
        {"stereo.wav", "opus", 64000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.source) + " -> " + c.extension);
        const std::string out = std::string("out.") + c.extension;
        const ToolRun r = Sh("q -q " + std::string(c.source) + " " + out);
        ASSERT_EQ(r.status, 0) << r.err;
        if (c.exact) {
            EXPECT_EQ(std::atol(Probe(out, "bit_rate").c_str()), c.rate);
        } else {
            // The Ogg pages' own bytes add about 2 %.
            const double rate = std::atof(Entry(out, "format=bit_rate").c_str());
            EXPECT_NEAR(rate / double(c.rate), 1.0, 0.1) << rate;
        }
    }
}

// An encoder that does not take the input's rate gets the next rate it
// takes above it (the highest when there is none above), and the audio is
// resampled to it: the output lasts as long as the input.
TEST_F(EncodedOutput, EncoderGetsTheNextRateItTakes) {
    Make("sox mono.wav -r 20000 r20000.wav && sox mono.wav -r 50000 r50000.wav");
    struct Case {
        const char *source;
        const char *extension;
        int rate;
    };
    const Case cases[] = {
        {"r20000.wav", "mp3", 22050},  {"r20000.wav", "m4a", 22050}, {"r20000.wav", "opus", 48000},
        {"r20000.wav", "ogg", 20000},  {"r20000.wav", "flac", 20000}, {"r50000.wav", "mp3", 48000},
        {"r50000.wav", "m4a", 64000},
    };
    const double seconds = 211316.0 / 22050;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.source) + " -> " + c.extension);
        const std::string out = std::string("out.") + c.extension;
        const ToolRun r = Sh("q -q " + std::string(c.source) + " " + out);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Probe(out, "sample_rate"), std::to_string(c.rate));
        const size_t frames = WavSamples(ReadFile(Decoded(out))).size();
        EXPECT_NEAR(double(frames) / c.rate, seconds, 0.1) << frames << " frames";
    }
}

// The fields a container keeps about itself (an MP4's brands, the name of
// the program that wrote the input) are not tags of the recording: they
// are not carried into another format, while the recording's title is.
TEST_F(EncodedOutput, ContainerFieldsStayWithTheirContainer) {
    Make("ffmpeg -v error -i mono.wav -metadata title='Said once' -c:a aac in.m4a");
    // An MP3 whose ID3 tag names the program that wrote it (TSSE).
    Make("ffmpeg -v error -i mono.wav -id3v2_version 0 -write_xing 0 plain.mp3");
    Bytes frames;
    for (const auto &f : {std::pair<const char *, std::string>{"TSSE", "Phone Recorder 2"}, {"TIT2", "Said once"}}) {
        frames.insert(frames.end(), f.first, f.first + 4);
        const uint32_t size = uint32_t(f.second.size() + 1);
        for (int k = 3; k >= 0; --k) frames.push_back(uint8_t(size >> (8 * k)));
        frames.insert(frames.end(), {0, 0, 0});  // flags, then ISO-8859-1 text
        frames.insert(frames.end(), f.second.begin(), f.second.end());
    }
    Bytes mp3 = {'I', 'D', '3', 3, 0, 0};
    for (int k = 3; k >= 0; --k) mp3.push_back(uint8_t((frames.size() >> (7 * k)) & 0x7F));  // syncsafe size
    mp3.insert(mp3.end(), frames.begin(), frames.end());
    const Bytes body = ReadFile(Path("plain.mp3"));
    mp3.insert(mp3.end(), body.begin(), body.end());
    WriteFile(Path("in.mp3"), mp3);
    ASSERT_NE(Tags("in.mp3").find("encoder=Phone Recorder 2"), std::string::npos) << Tags("in.mp3");
    ASSERT_NE(Tags("in.m4a").find("major_brand"), std::string::npos);

    for (const char *input : {"in.m4a", "in.mp3"}) {
        for (const char *extension : {"flac", "mp3", "ogg", "opus", "mka"}) {
            SCOPED_TRACE(std::string(input) + " -> " + extension);
            const std::string out = std::string("out.") + extension;
            const ToolRun r = Sh("q -q " + std::string(input) + " " + out);
            ASSERT_EQ(r.status, 0) << r.err;
            const std::string tags = Tags(out);
            EXPECT_NE(tags.find("Said once"), std::string::npos) << tags;
            for (const char *field :
                 {"major_brand", "minor_version", "compatible_brands", "handler_name", "vendor_id", "Phone Recorder"})
                EXPECT_EQ(tags.find(field), std::string::npos) << field << " carried:\n" << tags;
        }
    }
}

// `--format X - -`: every format that streams is written to a pipe as it is
// made, from a canonical WAVE stream (which then goes through the encoder,
// not out as WAVE) and from a decoded one, and decodes whole; the formats
// that need to seek back are refused there in one line.
TEST_F(EncodedOutput, StreamableFormatsStreamAndTheOthersAreRefused) {
    Make("ffmpeg -v error -i mono.wav in.flac");
    struct Case {
        const char *extension;
        bool streams;
        const char *codec;
    };
    const Case cases[] = {
        {"wav", true, "pcm_s16le"}, {"flac", true, "flac"},     {"mp3", true, "mp3"},    {"ogg", true, "vorbis"},
        {"oga", true, "vorbis"},    {"opus", true, "opus"},     {"mka", true, "vorbis"}, {"mkv", true, "vorbis"},
        {"webm", true, "opus"},     {"m4a", false, ""},         {"mp4", false, ""},      {"mov", false, ""},
        {"aif", false, ""},         {"aiff", false, ""},        {"caf", false, ""},
    };
    const double seconds = 211316.0 / 22050;
    for (const char *input : {"mono.wav", "in.flac"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(input) + " -> --format " + c.extension);
            const std::string out = std::string("streamed.") + c.extension;
            fs::remove(Path(out));
            const ToolRun r = Piped("cat " + std::string(input) + " |", std::string("-q --format ") + c.extension + " - -",
                                    "| cat > " + out);
            ASSERT_FALSE(r.timedOut) << r.err;
            if (!c.streams) {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, std::string("quorbel: cannot write standard output as .") + c.extension +
                                     ": that format cannot be written to a pipe (name a file instead)\n");
                continue;
            }
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(WithoutClipping(r.err), "");
            EXPECT_EQ(Probe(out, "codec_name"), c.codec);
            const ToolRun decoding = Sh("ffmpeg -v error -i " + out + " -f null -");
            EXPECT_EQ(decoding.status, 0);
            EXPECT_EQ(decoding.err, "") << "the stream does not decode cleanly";
            const int rate = std::atoi(Probe(out, "sample_rate").c_str());
            ASSERT_GT(rate, 0);
            const size_t frames = WavSamples(ReadFile(Decoded(out))).size();
            EXPECT_NEAR(double(frames) / rate, seconds, 0.1) << frames << " frames";
        }
    }
}

}  // namespace
