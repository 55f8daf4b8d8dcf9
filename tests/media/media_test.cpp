// SPDX-License-Identifier: MIT
// The tool on the recordings people hold: files made in the test by ffmpeg,
// sox and lame from the committed speech sample, read and written in every
// format the tool knows, each checked against the library's own output for
// the same 16-bit samples.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.h"
#include "media_room.h"
#include "quorbel.h"
#include "tool_inputs.h"

namespace {

using namespace cli_support;

// Pearson correlation of a[begin, end) with b shifted by `lag`, over the
// samples the two share; -1 when they share less than half of that range.
double CorrelationAt(const std::vector<double> &a, const std::vector<double> &b, long lag, size_t begin, size_t end) {
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    size_t n = 0;
    for (size_t i = begin; i < end; ++i) {
        const long j = long(i) + lag;
        if (j < 0 || size_t(j) >= b.size()) continue;
        const double x = a[i], y = b[size_t(j)];
        sa += x, sb += y, saa += x * x, sbb += y * y, sab += x * y, ++n;
    }
    if (n < (end - begin) / 2) return -1;
    const double cov = sab - sa * sb / double(n), va = saa - sa * sa / double(n), vb = sbb - sb * sb / double(n);
    return va > 0 && vb > 0 ? cov / std::sqrt(va * vb) : -1;
}

// Pearson correlation of a and b, b shifted by the lag (within ±maxLag)
// that matches them best.  The lag is found on a stretch of speech from the
// middle, so that the search costs little even under valgrind; the whole
// signal is then correlated at that lag.
double BestCorrelation(const std::vector<double> &a, const std::vector<double> &b, int maxLag) {
    constexpr size_t PROBE = 8192;
    const size_t probe = std::min(a.size(), PROBE), begin = (a.size() - probe) / 2;
    long bestLag = 0;
    double best = -2;
    for (long lag = -maxLag; lag <= maxLag; ++lag) {
        const double c = CorrelationAt(a, b, lag, begin, begin + probe);
        if (c > best) best = c, bestLag = lag;
    }
    return CorrelationAt(a, b, bestLag, 0, a.size());
}

class Media : public MediaRoom {};

// ---------------------------------------------------------------- reading ---

TEST_F(Media, EveryInputFormatGivesTheLibrarysOutput) {
    struct Case {
        const char *file;
        const char *make;  // $S: the source WAVE file
        const char *source;
        bool lossless;     // else: against what ffmpeg decodes it to
    };
    // AAC in MP4: the container's length is exact, and the decoder's last
    // frame whole; the tool keeps to the container's length.
    const auto containerLength = [](const char *file) {
        return std::strcmp(file, "aac.m4a") == 0 || std::strcmp(file, "v.mp4") == 0;
    };
    const Case cases[] = {
        {"a.flac", "ffmpeg -v error -i $S a.flac", "mono.wav", true},
        {"st.flac", "ffmpeg -v error -i $S st.flac", "stereo.wav", true},
        {"b24.flac", "sox $S -b 24 b24.flac", "mono.wav", true},
        {"alac.m4a", "ffmpeg -v error -i $S -c:a alac alac.m4a", "stereo.wav", true},
        {"a.wv", "ffmpeg -v error -i $S -c:a wavpack a.wv", "mono.wav", true},
        {"s24.wav", "ffmpeg -v error -i $S -c:a pcm_s24le s24.wav", "stereo.wav", true},
        {"s32.wav", "ffmpeg -v error -i $S -c:a pcm_s32le s32.wav", "mono.wav", true},
        {"f32.wav", "sox $S -e floating-point -b 32 f32.wav", "mono.wav", true},
        {"f64.wav", "ffmpeg -v error -i $S -c:a pcm_f64le f64.wav", "stereo.wav", true},
        {"a.aiff", "ffmpeg -v error -i $S a.aiff", "stereo.wav", true},
        {"a.caf", "ffmpeg -v error -i $S a.caf", "mono.wav", true},
        {"a.au", "sox $S a.au", "mono.wav", true},
        {"a.mp3", "ffmpeg -v error -i $S a.mp3", "mono.wav", false},
        {"aac.m4a", "ffmpeg -v error -i $S -c:a aac aac.m4a", "stereo.wav", false},
        {"a.aac", "ffmpeg -v error -i $S -c:a aac a.aac", "mono.wav", false},
        {"a.ogg", "ffmpeg -v error -i $S -c:a libvorbis a.ogg", "mono.wav", false},
        {"a.opus", "ffmpeg -v error -i $S a.opus", "stereo.wav", false},
        {"a.wma", "ffmpeg -v error -i $S -c:a wmav2 a.wma", "mono.wav", false},
        {"a.amr", "sox $S -r 8000 -t amr-nb a.amr", "mono.wav", false},
        {"v.mp4", "ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10 -i $S -shortest -c:v libx264 -c:a aac v.mp4",
         "mono.wav", false},
        {"v.mkv", "ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10 -i $S -shortest -c:v libx264 -c:a flac v.mkv",
         "stereo.wav", true},
        {"v.webm", "ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10 -i $S -shortest -c:v libvpx -c:a libopus v.webm",
         "mono.wav", false},
        {"v.mov", "ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10 -i $S -shortest -c:v mpeg4 -c:a pcm_s16le v.mov",
         "mono.wav", true},
        {"v.avi", "ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10 -i $S -shortest -c:v mpeg4 -c:a pcm_s16le v.avi",
         "stereo.wav", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        std::string make = c.make;
        make.replace(make.find("$S"), 2, c.source);
        Make(make);
        const std::string out = std::string(c.file) + ".out.wav";
        const ToolRun r = Sh("q " + ShellQuote(c.file) + " " + ShellQuote(out));
        ASSERT_EQ(r.status, 0) << r.err;
        if (std::strcmp(c.file, "a.amr") != 0) {
            EXPECT_EQ(WithoutClipping(r.err), "");  // sox's AMR has frames FFmpeg skips, with a warning
        }
        fs::path reference = c.lossless ? Path(c.source) : Decoded(c.file);
        if (containerLength(c.file)) {
            const long frames = std::atol(Probe(c.file, "duration_ts").c_str());
            ASSERT_EQ(Probe(c.file, "time_base"), "1/22050");
            Bytes decoded = ReadFile(reference);
            const size_t channels = GetLE(decoded, 22, 2);
            ASSERT_LE(size_t(frames) * 2 * channels + 44, decoded.size());
            ASSERT_GT(size_t(frames) * 2 * channels + 44 + 2048 * channels, decoded.size()) << "more than a frame";
            decoded.resize(44 + size_t(frames) * 2 * channels);
            for (int k = 0; k < 4; ++k) decoded[40 + size_t(k)] = uint8_t(uint32_t(frames * 2 * long(channels)) >> (8 * k));
            WriteFile(reference, decoded);
        }
        const Bytes expected = LibraryOutput(reference, Path("library.wav"));
        EXPECT_TRUE(ReadFile(Path(out)) == expected) << "not the library's output for the same samples";
        EXPECT_NE(r.out.find("Sample number = " + std::to_string(WavSamples(expected).size() /
                                                                  (std::string(c.source) == "stereo.wav" ? 2 : 1))),
                  std::string::npos)
            << r.out;
        EXPECT_TRUE(fs::is_empty(tmp));
    }
}

// The reports' first lines name what was read and written, the library's
// own words for a WAVE; their "Sample number" counts frames, and a clipping
// warning of two channels says the frames its samples make.
TEST_F(Media, ReportsSayWhatTheyReadAndCount) {
    Make("ffmpeg -v error -i mono.wav re.wav && ffmpeg -v error -i mono.wav m.m4a && "
         "ffmpeg -v error -i stereo.wav st.m4a && ffmpeg -v error -i mono.wav m.flac && "
         "ffmpeg -v error -i stereo.wav st.flac");
    struct Case {
        const char *command;
        const char *input;   // the input report's first line
        const char *output;  // the output report's first line
        bool stereo;
        bool onStderr;       // the audio on standard output
    };
    const Case cases[] = {
        {"q mono.wav o1.wav", "Wave data is", "Output WAVE data is", false, false},
        {"q stereo.wav o2.m4a", "Wave data is", "Output M4A data is", true, false},
        {"q re.wav o3.wav", "Wave data is", "Output WAVE data is", false, false},
        {"q m.m4a o4.wav", "M4A data is", "Output WAVE data is", false, false},
        {"q st.m4a o5.flac", "M4A data is", "Output FLAC data is", true, false},
        {"q m.flac o6.mp3", "FLAC data is", "Output MP3 data is", false, false},
        {"q st.flac o7.wav", "FLAC data is", "Output WAVE data is", true, false},
        {"cat st.flac | q - o8.wav", "Decoded data is", "Output WAVE data is", true, false},
        {"cat m.flac | q - o9.m4a", "Decoded data is", "Output M4A data is", false, false},
        {"cat stereo.wav | q - - | cat > o10.wav", "Wave data is", "Output WAVE data is", true, true},
        {"cat st.flac | q - - | cat > o11.wav", "Decoded data is", "Output WAVE data is", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        const ToolRun r = Sh(c.command);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string reports = c.onStderr ? r.err : r.out;
        EXPECT_EQ(reports.rfind(std::string(c.input) + "\nChannel       = " + (c.stereo ? "2" : "1") + " ch\n", 0), 0u)
            << reports;
        EXPECT_NE(reports.find(std::string("\n\n") + c.output + "\n"), std::string::npos) << reports;
        // The clipping line: samples, and for two channels the frames that
        // the reports' count is (unknown for a stream).
        const size_t held = r.err.find(" were held at full scale; ");
        ASSERT_NE(held, std::string::npos) << r.err;
        const size_t start = r.err.rfind("quorbel: warning: ", held);
        const std::string line = r.err.substr(start, held - start);
        const size_t of = line.find(" of "), samples = line.find(" samples (");
        ASSERT_TRUE(of != std::string::npos && samples != std::string::npos) << line;
        const unsigned long long total = std::stoull(line.substr(of + 4, samples - of - 4));
        const size_t counted = reports.find("Sample number = ");
        ASSERT_NE(counted, std::string::npos) << reports;
        const std::string number = reports.substr(counted + 16, reports.find('\n', counted) - counted - 16);
        if (c.stereo) {
            EXPECT_NE(line.find("), in " + std::to_string(total / 2) + " frames of 2 channels,"), std::string::npos)
                << line;
            if (number.find("unknown") == std::string::npos) {
                EXPECT_EQ(std::to_string(total / 2), number);
            }
        } else {
            EXPECT_EQ(line.find("frames"), std::string::npos) << line;
            if (number.find("unknown") == std::string::npos) {
                EXPECT_EQ(std::to_string(total), number);
            }
        }
    }
}

// Floating-point samples beyond full scale clip, NaN is silence; 24-bit
// samples keep their top 16 bits.
TEST_F(Media, SamplesThatAreNot16BitsAreRounded) {
    Bytes body;
    const float floats[] = {0.5f / 32768, 1.5f / 32768, 2.5f / 32768, -1.5f / 32768, 2.0f, -2.0f, NAN, INFINITY, -INFINITY, 0.25f};
    for (float f : floats) {
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        PutLE(&body, bits, 4);
    }
    const int16_t expected[] = {0, 2, 2, -2, 32767, -32768, 0, 32767, -32768, 8192};
    Bytes wav;
    for (const char *t : {"RIFF"}) wav.insert(wav.end(), t, t + 4);
    PutLE(&wav, 4 + 8 + 16 + 8 + body.size(), 4);
    for (const char *t : {"WAVEfmt "}) wav.insert(wav.end(), t, t + 8);
    PutLE(&wav, 16, 4), PutLE(&wav, 3, 2), PutLE(&wav, 1, 2), PutLE(&wav, 8000, 4), PutLE(&wav, 32000, 4);
    PutLE(&wav, 4, 2), PutLE(&wav, 32, 2);
    for (const char *t : {"data"}) wav.insert(wav.end(), t, t + 4);
    PutLE(&wav, body.size(), 4);
    wav.insert(wav.end(), body.begin(), body.end());
    WriteFile(Path("float.wav"), wav);
    Bytes canonical;
    for (const char *t : {"RIFF"}) canonical.insert(canonical.end(), t, t + 4);
    PutLE(&canonical, 36 + 20, 4);
    for (const char *t : {"WAVEfmt "}) canonical.insert(canonical.end(), t, t + 8);
    PutLE(&canonical, 16, 4), PutLE(&canonical, 1, 2), PutLE(&canonical, 1, 2), PutLE(&canonical, 8000, 4);
    PutLE(&canonical, 16000, 4), PutLE(&canonical, 2, 2), PutLE(&canonical, 16, 2);
    for (const char *t : {"data"}) canonical.insert(canonical.end(), t, t + 4);
    PutLE(&canonical, 20, 4);
    for (int16_t v : expected) PutLE(&canonical, uint16_t(v), 2);
    WriteFile(Path("canonical.wav"), canonical);
    const ToolRun r = Sh("q -q float.wav out.wav");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(Path("out.wav")) == LibraryOutput(Path("canonical.wav"), Path("library.wav")));

    // 24-bit: 0x000080 and 0x0000FF give 0, -0x80 and -1 give -1.
    Make("printf '\\200\\000\\000\\377\\000\\000\\200\\377\\377\\377\\377\\377' > s24.raw && "
         "sox -t raw -r 8000 -e signed -b 24 -c 1 s24.raw s24.wav");
    Bytes truncated(canonical.begin(), canonical.begin() + 44);
    truncated[40] = 8, truncated[4] = 44;
    for (int16_t v : {0, 0, -1, -1}) PutLE(&truncated, uint16_t(v), 2);
    WriteFile(Path("canonical24.wav"), truncated);
    const ToolRun r24 = Sh("q -q s24.wav out24.wav");
    ASSERT_EQ(r24.status, 0) << r24.err;
    EXPECT_TRUE(ReadFile(Path("out24.wav")) == LibraryOutput(Path("canonical24.wav"), Path("library24.wav")));
}

// ---------------------------------------------------------------- writing ---

TEST_F(Media, EveryOutputFormatHoldsTheLibrarysOutput) {
    struct Case {
        const char *extension;
        const char *codec;  // ffprobe's name of the audio codec
        bool lossless;
        int rate;  // 0: the input's
    };
    const Case cases[] = {
        {"wav", "pcm_s16le", true, 0},  {"flac", "flac", true, 0},       {"aiff", "pcm_s16be", true, 0},
        {"aif", "pcm_s16be", true, 0},  {"caf", "pcm_s16be", true, 0},   {"mp3", "mp3", false, 0},
        {"ogg", "vorbis", false, 0},    {"oga", "vorbis", false, 0},     {"opus", "opus", false, 48000},
        {"m4a", "aac", false, 0},       {"mka", "vorbis", false, 0},
    };
    for (const char *source : {"mono.wav", "stereo.wav"}) {
        const Bytes expected = LibraryOutput(Path(source), Path("library.wav"));
        const Samples exact = WavSamples(expected);
        const int channels = std::string(source) == "mono.wav" ? 1 : 2;
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(source) + " -> " + c.extension);
            const std::string out = std::string("out.") + c.extension;
            const ToolRun r = Sh("q -q " + std::string(source) + " " + out);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(WithoutClipping(r.err), "");
            EXPECT_EQ(Probe(out, "codec_name"), c.codec);
            EXPECT_EQ(Probe(out, "channels"), std::to_string(channels));
            EXPECT_EQ(Probe(out, "sample_rate"), std::to_string(c.rate != 0 ? c.rate : 22050));
            if (c.lossless) {
                const Samples got = WavSamples(ReadFile(Decoded(out)));
                EXPECT_TRUE(got == exact) << "not the library's samples";
            } else {
                // Back at the input's rate, first channel only.
                Make("ffmpeg -v error -y -i " + out + " -ac 1 -ar 22050 -c:a pcm_s16le -f wav back.wav");
                const Samples mono = WavSamples(ReadFile(Path("back.wav")));
                std::vector<double> a, b;
                for (size_t i = 0; i < exact.size(); i += size_t(channels)) a.push_back(exact[i]);
                for (int16_t v : mono) b.push_back(v);
                const double length = double(b.size()) / double(a.size());
                EXPECT_NEAR(length, 1.0, 0.01) << b.size() << " frames for " << a.size();
                EXPECT_GT(BestCorrelation(a, b, 2000), 0.9);
            }
        }
    }
}

TEST_F(Media, TagsAreCarried) {
    Make("ffmpeg -v error -i mono.wav -metadata title='A Title' -metadata artist='Someone' -metadata album='An Album' "
         "-metadata date=2026 -metadata comment='said once' tagged.flac");
    for (const char *ext : {"flac", "mp3", "ogg", "opus", "m4a"}) {
        SCOPED_TRACE(ext);
        const std::string out = std::string("tagged-out.") + ext;
        ASSERT_EQ(Sh("q -q tagged.flac " + out).status, 0);
        const ToolRun tags = Sh("ffprobe -v error -show_entries format_tags:stream_tags -of default=nw=1 " + out);
        for (const char *want : {"title=A Title", "artist=Someone", "album=An Album", "comment=said once"})
            EXPECT_NE(tags.out.find(want), std::string::npos) << want << " missing from\n" << tags.out;
        EXPECT_NE(tags.out.find("2026"), std::string::npos) << tags.out;
    }
}

TEST_F(Media, UnknownExtensionIsRefusedBeforeAnythingIsWritten) {
    for (const char *name : {"out.xyz", "out.WAV.bak"}) {
        SCOPED_TRACE(name);
        const ToolRun r = Sh(std::string("q mono.wav ") + name);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(CountLines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(name), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(".flac"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(Path(name)));
    }
    // Any case of a known extension is known.
    ASSERT_EQ(Sh("q -q mono.wav upper.FLAC").status, 0);
    EXPECT_EQ(Probe("upper.FLAC", "codec_name"), "flac");
    size_t entries = 0;
    for (const auto &e : fs::directory_iterator(dir)) entries += e.path().filename().string()[0] == '.';
    EXPECT_EQ(entries, 0u) << "a hidden temporary file is left";
}

// ------------------------------------------------------------------ video ---

TEST_F(Media, VideoKeepsItsPicture) {
    struct Case {
        const char *file;
        const char *make;
        const char *audio;  // the container's usual audio codec
    };
    const Case cases[] = {
        {"t.mp4", "-c:v libx264 -c:a aac", "aac"},
        {"t.mov", "-c:v mpeg4 -c:a aac", "aac"},
        {"t.mkv", "-c:v libx264 -c:a libopus", "vorbis"},
        {"t.webm", "-c:v libvpx -c:a libopus", "opus"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        Make(std::string("ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=25 -i mono.wav -t 5 ") + c.make + " " +
             c.file);
        const std::string out = std::string("robot-") + c.file;
        const ToolRun r = Sh("q -q " + std::string(c.file) + " " + out);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Probe(out, "codec_name"), c.audio);
        // The picture, bit for bit.
        const std::string md5 = "ffmpeg -v error -i FILE -map 0:v -c copy -f md5 -";
        std::string a = md5, b = md5;
        a.replace(a.find("FILE"), 4, c.file);
        b.replace(b.find("FILE"), 4, out);
        const ToolRun ra = Sh(a), rb = Sh(b);
        EXPECT_FALSE(ra.out.empty());
        EXPECT_EQ(ra.out, rb.out) << "the video stream changed";
        // Both streams end where they ended, within one audio frame.
        const std::string ends = "ffprobe -v error -select_streams S -show_entries packet=pts_time,duration_time "
                                 "-of csv=p=0 FILE | awk -F, '$1 != \"N/A\" { e = $1 + ($2 == \"N/A\" ? 0 : $2); "
                                 "if (e > m) m = e } END { printf \"%.4f\\n\", m }'";
        for (const char *stream : {"v:0", "a:0"}) {
            std::string x = ends, y = ends;
            x.replace(x.find("S "), 1, stream), y.replace(y.find("S "), 1, stream);
            x.replace(x.find("FILE"), 4, c.file), y.replace(y.find("FILE"), 4, out);
            const double before = std::atof(Sh(x).out.c_str()), after = std::atof(Sh(y).out.c_str());
            EXPECT_GT(before, 4.0) << stream;
            EXPECT_NEAR(after, before, 1024.0 / 22050 + 0.001) << stream;
        }
        // The audio is the robot voice of what the input's audio decodes to.
        const Samples got = WavSamples(ReadFile(Decoded(out)));
        EXPECT_GT(got.size(), 22050u * 4);
    }
}

// -------------------------------------------------------------- warnings ---

TEST_F(Media, ShortFileWarningsAreTrue) {
    struct Case {
        const char *file;
        const char *make;
        bool cut;
    };
    const bool haveLame = HaveProgram("lame");
    std::vector<Case> cases = {
        {"sox.mp3", "sox mono.wav sox.mp3", false},
        {"ffmpeg.mp3", "ffmpeg -v error -i mono.wav ffmpeg.mp3", false},
        {"ffmpeg48.mp3", "sox mono.wav -r 48000 m48.wav && ffmpeg -v error -i m48.wav ffmpeg48.mp3", false},
        {"cut.mp3", "ffmpeg -v error -i mono.wav whole.mp3 && head -c 30000 whole.mp3 > cut.mp3", true},
        {"cut.flac", "ffmpeg -v error -i mono.wav whole.flac && head -c 150000 whole.flac > cut.flac", true},
        {"a.m4a", "ffmpeg -v error -i mono.wav a.m4a", false},
        {"a.ogg", "ffmpeg -v error -i mono.wav -c:a libvorbis a.ogg", false},
    };
    if (haveLame) cases.push_back({"lame.mp3", "lame --quiet mono.wav lame.mp3", false});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        Make(c.make);
        ToolRun r = Sh(std::string("q -q ") + c.file + " out.wav");
        ASSERT_EQ(r.status, 0) << r.err;
        r.err = WithoutClipping(r.err);
        if (c.cut) {
            EXPECT_EQ(CountLines(r.err), 1u) << r.err;
            EXPECT_EQ(r.err.rfind(std::string("quorbel: warning: '") + c.file + "' decodes to ", 0), 0u) << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
    }
    if (!haveLame) FAIL() << "lame is needed (scripts/install-deps installs it)";
}

// ---------------------------------------------------------------- streams ---

// Every format FFmpeg reads from a pipe is processed as it arrives; the
// stream's samples are the library's output for the samples the same bytes
// decode to from a pipe.
TEST_F(Media, StreamableFormatsStreamFromAPipe) {
    const char *const cases[][2] = {
        {"p.mp3", "ffmpeg -v error -i mono.wav p.mp3"},
        {"p.aac", "ffmpeg -v error -i mono.wav -c:a aac -f adts p.aac"},
        {"p.ogg", "ffmpeg -v error -i stereo.wav -c:a libvorbis p.ogg"},
        {"p.opus", "ffmpeg -v error -i mono.wav p.opus"},
        {"p.flac", "ffmpeg -v error -i stereo.wav p.flac"},
        {"p.mka", "ffmpeg -v error -i mono.wav -c:a flac p.mka"},
        {"p.webm", "ffmpeg -v error -i mono.wav -c:a libopus p.webm"},
        {"p.aiff", "ffmpeg -v error -i mono.wav p.aiff"},
        {"p.caf", "ffmpeg -v error -i mono.wav p.caf"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c[0]);
        Make(c[1]);
        const ToolRun r = Piped(std::string("cat ") + c[0] + " |", "-q - -", "| cat > streamed.wav");
        ASSERT_FALSE(r.timedOut) << r.err;
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(WithoutClipping(r.err), "");
        Make(std::string("cat ") + c[0] + " | ffmpeg -v error -y -i pipe:0 -c:a pcm_s16le -bitexact -f wav piped.wav");
        const Bytes expected = LibraryOutput(Path("piped.wav"), Path("library.wav"));
        const Bytes streamed = ReadFile(Path("streamed.wav"));
        ASSERT_GE(streamed.size(), 44u);
        EXPECT_GE(GetLE(streamed, 40, 4), 0xFFFFFFF0u) << "a stream of unknown length";
        EXPECT_TRUE(WavSamples(streamed) == WavSamples(expected)) << "not the library's samples";
    }
    // An MP4 whose index is at its end cannot be read from a pipe: said in one line.
    Make("ffmpeg -v error -i mono.wav -c:a aac end.m4a");
    const ToolRun m4a = Piped("cat end.m4a |", "-q - -", "| cat > /dev/null");
    EXPECT_EQ(m4a.status, 1);
    EXPECT_EQ(CountLines(m4a.err), 1u) << m4a.err;
    EXPECT_NE(m4a.err.find("give"), std::string::npos) << m4a.err;
}

// A pipe gives what the same bytes give as a file, and no more than they
// hold: the file path, a pipe into a file and a pipe into a pipe give the
// same samples, or the same refusal.
TEST_F(Media, TrickyFilesGiveTheSameOnEveryPath) {
    Make("sox mono.wav -e ima-adpcm ima.wav && sox mono.wav -e ms-adpcm ms.wav && sox mono.wav -r 8000 -e u-law ulaw.wav");
    // IMA ADPCM whose data size lies: 0x7FFFFFF0 bytes declared.
    Bytes ima = ReadFile(Path("ima.wav"));
    Bytes lying = ima;
    for (size_t i = 12; i + 8 <= lying.size(); i += 8 + GetLE(lying, i + 4, 4) + (GetLE(lying, i + 4, 4) & 1)) {
        if (std::memcmp(lying.data() + i, "data", 4) == 0) {
            for (int k = 0; k < 4; ++k) lying[i + 4 + size_t(k)] = uint8_t(0x7FFFFFF0u >> (8 * k));
            lying.resize(i + 8 + 113);
            break;
        }
    }
    WriteFile(Path("lying-ima.wav"), lying);
    // A 24-bit WAVE with a LIST chunk whose size runs past the file.
    Make("sox mono.wav -b 24 b24.wav");
    Bytes b24 = ReadFile(Path("b24.wav"));
    Bytes listed(b24.begin(), b24.begin() + 12);
    for (const char *t : {"LIST"}) listed.insert(listed.end(), t, t + 4);
    PutLE(&listed, 0x10000000, 4);
    for (const char *t : {"INFO"}) listed.insert(listed.end(), t, t + 4);
    listed.insert(listed.end(), b24.begin() + 12, b24.end());
    WriteFile(Path("lying-list.wav"), listed);
    // AIFC whose SSND chunk starts its samples 4 bytes in.
    Make("sox mono.wav -t aifc aifc.aif");
    Bytes aifc = ReadFile(Path("aifc.aif"));
    for (size_t i = 12; i + 16 <= aifc.size(); ++i) {
        if (std::memcmp(aifc.data() + i, "SSND", 4) == 0) {
            const uint32_t size = uint32_t(aifc[i + 4]) << 24 | uint32_t(aifc[i + 5]) << 16 | uint32_t(aifc[i + 6]) << 8 | aifc[i + 7];
            const uint32_t bigger = size + 4;
            for (int k = 0; k < 4; ++k) aifc[i + 4 + size_t(k)] = uint8_t(bigger >> (24 - 8 * k));
            aifc[i + 11] = 4;  // offset
            aifc.insert(aifc.begin() + long(i) + 16, {0xAA, 0xBB, 0xCC, 0xDD});
            break;
        }
    }
    const uint32_t formSize = uint32_t(aifc.size() - 8);
    for (int k = 0; k < 4; ++k) aifc[4 + size_t(k)] = uint8_t(formSize >> (24 - 8 * k));
    WriteFile(Path("offset.aifc"), aifc);

    // Plain 16-bit streams of unknown length that end in part of a frame.
    const Bytes mono = ReadFile(Path("mono.wav"));
    const auto unknownLength = [&mono](uint32_t channels, uint32_t size, size_t bytes, size_t extra) {
        Bytes b = mono;
        b.resize(44 + bytes);
        for (int k = 0; k < 2; ++k) b[22 + size_t(k)] = uint8_t(channels >> (8 * k));
        for (int k = 0; k < 4; ++k) b[28 + size_t(k)] = uint8_t(22050 * 2 * channels >> (8 * k));
        b[32] = uint8_t(2 * channels);
        for (int k = 0; k < 4; ++k) b[40 + size_t(k)] = uint8_t(size >> (8 * k));
        for (size_t k = 0; k < extra; ++k) b.push_back(0x5A);
        return b;
    };
    WriteFile(Path("unknown-half.wav"), unknownLength(2, 0xFFFFFFFFu, 24000, 2));
    WriteFile(Path("unknown-three.wav"), unknownLength(3, 0x7FFFFFFFu, 12000, 5));

    for (const char *file : {"ima.wav", "ms.wav", "ulaw.wav", "lying-ima.wav", "lying-list.wav", "offset.aifc",
                             "unknown-half.wav", "unknown-three.wav"}) {
        SCOPED_TRACE(file);
        const std::string f = file;
        const ToolRun fromFile = Sh("q -q " + f + " file.wav");
        const ToolRun fileReports = Sh("q " + f + " reports.wav");
        const ToolRun pipeReports = Sh("cat " + f + " | q - reports.wav");
        std::string fileErr = fileReports.err;
        const size_t named = fileErr.find("'" + f + "'");
        if (named != std::string::npos) fileErr.replace(named, f.size() + 2, "standard input");
        EXPECT_EQ(fileErr, pipeReports.err) << "the same warnings and refusals";
        EXPECT_EQ(fileReports.out, pipeReports.out) << "the same reports";
        const ToolRun pipeToFile = Sh("cat " + f + " | q -q - pipefile.wav");
        const ToolRun pipeToPipe = Piped("cat " + f + " |", "-q - -", "| head -c 50000000 > pipepipe.wav");
        for (const ToolRun *r : {&fromFile, &pipeToFile, &pipeToPipe}) ASSERT_FALSE(r->timedOut) << r->err;
        EXPECT_EQ(fromFile.status, pipeToFile.status) << fromFile.err << pipeToFile.err;
        EXPECT_EQ(fromFile.status, pipeToPipe.status) << fromFile.err << pipeToPipe.err;
        if (fromFile.status != 0) continue;
        const Samples expected = WavSamples(ReadFile(Path("file.wav")));
        EXPECT_TRUE(WavSamples(ReadFile(Path("pipefile.wav"))) == expected);
        EXPECT_TRUE(WavSamples(ReadFile(Path("pipepipe.wav"))) == expected);
        EXPECT_LT(fs::file_size(Path("pipepipe.wav")), 50000000u) << "more output than the input holds";
        // A lossless file decodes to the samples of its source.
        if (f == "offset.aifc" || f == "lying-list.wav") {
            EXPECT_TRUE(ReadFile(Path("file.wav")) == LibraryOutput(Path("mono.wav"), Path("library.wav")));
        }
    }
}

// What is not audio is refused from its first bytes, and never copied.
TEST_F(Media, WhatIsNotAudioIsRefusedAtOnce) {
    WriteFile(Path("text.txt"), Bytes(200000, 'a'));
    // Endless text that looks like timed lyrics, whose reader would take
    // its whole input before saying it holds no audio.
    const char *const inputs[] = {"< text.txt", "< /dev/zero", "< /dev/urandom", "cat text.txt |", "cat /dev/zero |",
                                  "head -c 100000000 /dev/urandom |", "yes '[00:01.00]la la' |"};
    for (const char *input : inputs) {
        for (const char *output : {"out.wav", "- | cat > /dev/null"}) {
            SCOPED_TRACE(std::string(input) + " " + output);
            const bool redirected = input[0] == '<';
            const std::string to = output[0] == '-' ? std::string(output).substr(1) : "";
            const std::string args = std::string("- ") + (to.empty() ? output : "-") + (redirected ? std::string(" ") + input : "");
            const ToolRun r = Piped(redirected ? "" : input, args, to);
            EXPECT_EQ(r.status, 1);
            ASSERT_FALSE(r.timedOut) << r.err;
            EXPECT_NE(r.err.find("not audio"), std::string::npos) << r.err;
            EXPECT_EQ(CountLines(r.err), 1u) << r.err;
            EXPECT_TRUE(fs::is_empty(tmp));
            EXPECT_FALSE(fs::exists(Path("out.wav")));
        }
    }
}

}  // namespace

namespace {

// -o DIR writes --format's extension (wav by default), or with 'same' each
// input's own name and format; standard output takes --format too.
TEST_F(Media, FormatOptionNamesTheOutputsFormat) {
    Make("ffmpeg -v error -i mono.wav a.mp3 && ffmpeg -v error -i stereo.wav b.flac && "
         "ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10 -i mono.wav -t 3 -c:v libx264 -c:a aac c.mp4");
    ToolRun r = Sh("q -q --format flac -o flacs a.mp3 b.flac c.mp4");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *name : {"flacs/a.flac", "flacs/b.flac", "flacs/c.flac"}) {
        EXPECT_EQ(Probe(name, "codec_name"), "flac") << name;
    }
    EXPECT_TRUE(WavSamples(ReadFile(Decoded("flacs/b.flac"))) ==
                WavSamples(LibraryOutput(Path("stereo.wav"), Path("library.wav"))));
    r = Sh("q -q --format same -o same a.mp3 b.flac c.mp4");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Probe("same/a.mp3", "codec_name"), "mp3");
    EXPECT_EQ(Probe("same/b.flac", "codec_name"), "flac");
    const ToolRun streams = Sh("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 same/c.mp4");
    EXPECT_EQ(streams.out, "video\naudio\n");
    // Standard output as FLAC, from a pipe and from a file.
    for (const char *script : {"cat a.mp3 | q -q --format flac - - | cat > piped.flac", "q -q --format flac b.flac - > file.flac"}) {
        SCOPED_TRACE(script);
        r = Sh(script);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(Probe("piped.flac", "codec_name"), "flac");
    EXPECT_TRUE(WavSamples(ReadFile(Decoded("file.flac"))) ==
                WavSamples(LibraryOutput(Path("stereo.wav"), Path("library.wav"))));
    // What cannot be: an unknown format, a format a pipe cannot carry, --format with a named OUTPUT.
    EXPECT_EQ(Sh("q --format xyz a.mp3 -").status, 2);
    EXPECT_EQ(Sh("q --format flac a.mp3 out.wav").status, 2);
    r = Piped("", "--format m4a a.mp3 -", "| cat > /dev/null");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("pipe"), std::string::npos) << r.err;
}

}  // namespace

namespace {

// Damaged files of every format read (cut short, bits flipped, the start
// scrambled): a clean failure in one line, or a well-formed output with at
// most one warning, never a crash, a hang or decoder chatter.  The suite's
// sanitizer build runs the tool under AddressSanitizer here.
TEST_F(Media, DamagedFilesFailCleanlyOrGiveWellFormedOutput) {
    const char *const seeds[][2] = {
        {"d.mp3", "ffmpeg -v error -i mono.wav -t 2 d.mp3"},
        {"d.flac", "ffmpeg -v error -i stereo.wav -t 2 d.flac"},
        {"d.ogg", "ffmpeg -v error -i mono.wav -t 2 -c:a libvorbis d.ogg"},
        {"d.opus", "ffmpeg -v error -i mono.wav -t 2 d.opus"},
        {"aac.m4a", "ffmpeg -v error -i mono.wav -t 2 -c:a aac aac.m4a"},
        {"alac.m4a", "ffmpeg -v error -i stereo.wav -t 2 -c:a alac alac.m4a"},
        {"d.aac", "ffmpeg -v error -i mono.wav -t 2 -c:a aac -f adts d.aac"},
        {"d.wv", "ffmpeg -v error -i mono.wav -t 2 -c:a wavpack d.wv"},
        {"d.wma", "ffmpeg -v error -i mono.wav -t 2 -c:a wmav2 d.wma"},
        {"d.amr", "sox mono.wav -r 8000 -t amr-nb d.amr trim 0 2"},
        {"d.caf", "ffmpeg -v error -i mono.wav -t 2 d.caf"},
        {"d.mp4", "ffmpeg -v error -f lavfi -i testsrc=size=32x24:rate=10 -i mono.wav -t 2 -c:v libx264 -c:a aac d.mp4"},
        {"d.mkv", "ffmpeg -v error -f lavfi -i testsrc=size=32x24:rate=10 -i mono.wav -t 2 -c:v libx264 -c:a flac d.mkv"},
        {"d.webm", "ffmpeg -v error -f lavfi -i testsrc=size=32x24:rate=10 -i mono.wav -t 2 -c:v libvpx -c:a libopus d.webm"},
    };
    uint32_t noise = 12345;
    const auto next = [&noise] {
        noise = noise * 1664525u + 1013904223u;
        return noise >> 8;
    };
    for (const auto &seed : seeds) {
        Make(seed[1]);
        const Bytes whole = ReadFile(Path(seed[0]));
        ASSERT_GT(whole.size(), 200u) << seed[0];
        const std::string extension = fs::path(seed[0]).extension().string();
        std::vector<std::pair<std::string, Bytes>> damaged;
        for (const size_t percent : {3, 40, 90}) {
            damaged.push_back({"cut" + std::to_string(percent),
                               Bytes(whole.begin(), whole.begin() + long(whole.size() * percent / 100))});
        }
        for (int round = 0; round < 3; ++round) {
            Bytes flipped = whole;
            for (size_t i = 0; i < 1 + whole.size() / 500; ++i) flipped[next() % flipped.size()] ^= uint8_t(1u << (next() % 8));
            damaged.push_back({"flipped" + std::to_string(round), flipped});
        }
        Bytes scrambled = whole;
        for (size_t i = 0; i < 64 && i < scrambled.size(); ++i) scrambled[8 + next() % 120] = uint8_t(next());
        damaged.push_back({"scrambled", scrambled});
        for (const auto &d : damaged) {
            const std::string name = d.first + "-" + seed[0];
            SCOPED_TRACE(name);
            WriteFile(Path(name), d.second);
            fs::remove(Path("out.wav"));
            ToolRun r = Sh("q -q " + ShellQuote(name) + " out.wav");
            ASSERT_FALSE(r.timedOut) << r.err;
            EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.err;
            r.err = WithoutClipping(r.err);
            EXPECT_LE(CountLines(r.err), 1u) << r.err;
            EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
            if (!r.err.empty()) {
                EXPECT_EQ(r.err.rfind("quorbel: ", 0), 0u) << r.err;
                EXPECT_NE(r.err.find(name), std::string::npos) << r.err;
            }
            if (r.status == 0) {
                EXPECT_TRUE(WellFormed(ReadFile(Path("out.wav"))));
            } else {
                EXPECT_FALSE(fs::exists(Path("out.wav")));
            }
            fs::remove(Path(name));
        }
    }
    EXPECT_TRUE(fs::is_empty(tmp));
}

}  // namespace

namespace {

// An encoded output is written beside its destination and renamed into
// place: Ctrl-C, SIGTERM and a file-size limit leave the older file as it
// was and nothing else.
TEST_F(Media, InterruptedEncodingLeavesNothingBehind) {
    Make("sox mono.wav long.wav repeat 12 && ffmpeg -v error -i long.wav long.flac && rm long.wav");
    const Bytes old = {'o', 'l', 'd'};
    struct Case {
        const char *name;
        const char *script;
        int status;
        const char *message;
    };
    // The signalled runs read a pipe that is held open once the whole file
    // is in it, so the signal always finds the tool in mid-encoding,
    // however fast the machine.
    const std::string signalled =
        "rm -f sent feed; mkfifo feed\n"
        "\"$Q\" - old.m4a < feed & t=$!\n"
        "{ cat long.flac; : > sent; while kill -0 $t 2>/dev/null; do sleep 0.05; done; } > feed &\n"
        "while [ ! -e sent ]; do sleep 0.05; done; sleep 0.2\n"
        "kill -$SIG $t; wait $t; s=$?; wait; rm -f sent feed; exit $s\n";
    const std::string sigint = "SIG=INT\n" + signalled, sigterm = "SIG=TERM\n" + signalled;
    const Case cases[] = {
        {"sigint", sigint.c_str(), 130, "stopped by SIGINT"},
        {"sigterm", sigterm.c_str(), 143, "stopped by SIGTERM"},
        {"file_size_limit", "ulimit -f 20; q -q long.flac old.m4a", 1, "File too large"},
        {"full_device", "q -q long.flac /dev/full", 1,
         "quorbel: cannot write output '/dev/full' (from 'long.flac'): No space left on device\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(Path("old.m4a"), old);
        const ToolRun r = Sh("Q=" + ShellQuote(TOOL) + "\n" + c.script);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(CountLines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(ReadFile(Path("old.m4a")) == old) << "the older output changed";
        for (const auto &e : fs::directory_iterator(dir))
            EXPECT_NE(e.path().filename().string()[0], '.') << e.path() << " left behind";
        EXPECT_TRUE(fs::is_empty(tmp));
    }
}

}  // namespace

namespace {

// A decoded stream's output follows its input: with a third of the input
// sent and the rest held back until the output of that third has arrived,
// the run ends (a tool that waited for the rest would wait forever).
TEST_F(Media, DecodedStreamOutputFollowsItsInput) {
    Make("ffmpeg -v error -i mono.wav s.flac && ffmpeg -v error -i mono.wav -f wav s-lavf.wav && "
         "ffmpeg -v error -i mono.wav s.mp3");
    for (const char *file : {"s.flac", "s-lavf.wav", "s.mp3"}) {
        SCOPED_TRACE(file);
        const std::string f = file;
        const size_t third = fs::file_size(Path(file)) / 3;
        fs::remove(Path("arrived"));
        const ToolRun r = Sh("{ head -c " + std::to_string(third) + " " + f +
                             "; while [ ! -e arrived ]; do sleep 0.05; done; tail -c +" + std::to_string(third + 1) +
                             " " + f + "; } | q -q - - | { head -c 40000 > early.wav; : > arrived; cat > /dev/null; }");
        ASSERT_FALSE(r.timedOut) << "the output waited for the rest of the input";
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(fs::file_size(Path("early.wav")), 40000u);
    }
}

}  // namespace

// ------------------------------------------------------- what is written ---

namespace {

// Channel `c` of interleaved `samples` of `channels` channels, as doubles.
std::vector<double> Channel(const Samples &samples, int channels, int c) {
    std::vector<double> out;
    for (size_t i = size_t(c); i < samples.size(); i += size_t(channels)) out.push_back(samples[i]);
    return out;
}

}  // namespace

// Every channel count the tool reads is encoded, each channel from its own
// plane of the encoder's frames, or refused in one line with nothing
// written; never a crash.
TEST_F(Media, ManyChannelsAreEncodedOrRefusedInOneLine) {
    const char *const extensions[] = {"wav", "flac", "mp3", "ogg", "oga", "opus", "m4a",
                                      "aiff", "caf", "mka", "mp4", "mov", "mkv", "webm"};
    const Samples speech = SpeechSamples(22050);
    for (const int channels : {9, 16, 64}) {
        // Channels that differ: each the speech from a later start, scaled.
        Samples all;
        for (size_t i = 0; i < speech.size(); ++i)
            for (int c = 0; c < channels; ++c)
                all.push_back(int16_t(speech[(i + size_t(c) * 37) % speech.size()] * (channels - c / 2) / channels));
        const std::string input = "ch" + std::to_string(channels) + ".wav";
        WriteFile(Path(input), CanonicalWav(all, channels, 22050));
        const Samples expected = WavSamples(LibraryOutput(Path(input), Path("library.wav")));
        for (const char *extension : extensions) {
            const std::string out = "out" + std::to_string(channels) + "." + extension;
            SCOPED_TRACE(out);
            const ToolRun r = Sh("q -q " + input + " " + out);
            ASSERT_FALSE(r.timedOut);
            EXPECT_TRUE(fs::is_empty(tmp));
            if (r.status != 0) {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(CountLines(r.err), 1u) << r.err;
                EXPECT_NE(r.err.find("cannot write output '" + out + "'"), std::string::npos) << r.err;
                EXPECT_FALSE(fs::exists(Path(out)));
                for (const auto &entry : fs::directory_iterator(dir))
                    EXPECT_NE(entry.path().filename().string().rfind(".quorbel", 0), 0u) << entry.path();
                continue;
            }
            EXPECT_EQ(r.err, "");
            ASSERT_EQ(Probe(out, "channels"), std::to_string(channels));
            // Decoded as raw samples: ffmpeg's WAVE header for many channels is
            // not the canonical one.
            Make("ffmpeg -v error -y -i " + out + " -map 0:a:0 -c:a pcm_s16le -f s16le decoded.raw");
            const Bytes raw = ReadFile(Path("decoded.raw"));
            Samples got(raw.size() / 2);
            for (size_t i = 0; i < got.size(); ++i) got[i] = int16_t(GetLE(raw, 2 * i, 2));
            const std::string codec = Probe(out, "codec_name");
            if (codec.compare(0, 4, "pcm_") == 0 || codec == "flac") {
                EXPECT_TRUE(got == expected) << "not the library's samples";
                continue;
            }
            // Lossy: each channel decoded is most like its own channel of the
            // library's output, at the codec's delay (found on the first).
            const std::vector<double> first = Channel(expected, channels, 0);
            const std::vector<double> firstGot = Channel(got, channels, 0);
            long lag = 0;
            double best = -2;
            for (long l = -3000; l <= 3000; l += 1) {
                const double c = CorrelationAt(first, firstGot, l, first.size() / 4, first.size() / 4 + 4096);
                if (c > best) best = c, lag = l;
            }
            std::vector<std::vector<double>> wanted, decoded;
            for (int c = 0; c < channels; ++c) {
                wanted.push_back(Channel(expected, channels, c));
                decoded.push_back(Channel(got, channels, c));
            }
            for (int c = 0; c < channels; ++c) {
                const double own = CorrelationAt(wanted[size_t(c)], decoded[size_t(c)], lag, 0, wanted[size_t(c)].size());
                EXPECT_GT(own, 0.5) << "channel " << c;
                for (int other = 0; other < channels; ++other) {
                    if (other == c) continue;
                    const double elsewhere =
                        CorrelationAt(wanted[size_t(other)], decoded[size_t(c)], lag, 0, wanted[size_t(other)].size());
                    EXPECT_GT(own, elsewhere) << "channel " << c << " is more like channel " << other;
                }
            }
        }
    }
}

namespace {

// A Sun AU file of 16-bit linear PCM: big-endian header fields, `bytes` of
// silence.
Bytes SunAu(uint32_t rate, uint32_t channels, uint32_t bytes) {
    Bytes au = {'.', 's', 'n', 'd'};
    for (const uint32_t field : {24u, bytes, 3u, rate, channels})
        for (int shift = 24; shift >= 0; shift -= 8) au.push_back(uint8_t(field >> shift));
    au.resize(au.size() + bytes, 0);
    return au;
}

}  // namespace

// What a WAVE header cannot hold is refused before anything is written,
// for a decoded input as for a canonical one, on every path to a WAVE
// output; what it holds is written with fields that do not wrap.
TEST_F(Media, WaveHeaderRulesHoldForDecodedInputs) {
    WriteFile(Path("fast.au"), SunAu(2000000000u, 2, 4000));  // a byte rate of 8e9
    WriteFile(Path("fast-mono.au"), SunAu(1100000000u, 1, 4000));  // 2.2e9: it fits
    // 3e9 8-bit samples, 6e9 bytes at 16 bits (a sparse file: no disk taken).
    Bytes byteWide = Riff({{"fmt ", FmtBody({1, 8000, 1, 8}, false)}, {"data", Bytes(48, 0x80)}});
    for (int k = 0; k < 4; ++k) byteWide[40 + size_t(k)] = uint8_t(3000000000u >> (8 * k));
    WriteFile(Path("long8.wav"), byteWide);
    fs::resize_file(Path("long8.wav"), 44 + 3000000000ull);
    struct Case {
        const char *input;   // what feeds the tool, or ""
        const char *args;
        const char *output;  // where its standard output goes
        const char *says;    // in the one line
    };
    const Case refused[] = {
        {"", "fast.au out.wav", "", "byte rate"},
        {"cat fast.au |", "- out.wav", "", "byte rate"},
        {"cat fast.au |", "- -", "| cat > out.wav", "byte rate"},
        {"", "fast.au -", "> out.wav", "byte rate"},
        {"", "fast.au -", "| cat > out.wav", "byte rate"},
        {"", "long8.wav out.wav", "", "less than 4 GiB"},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(std::string(c.input) + " q " + c.args + " " + c.output);
        fs::remove(Path("out.wav"));
        const ToolRun r = Piped(c.input, c.args, c.output);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(CountLines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_TRUE(!fs::exists(Path("out.wav")) || fs::file_size(Path("out.wav")) == 0);
        EXPECT_TRUE(fs::is_empty(tmp));
    }
    const ToolRun r = Sh("q -q fast-mono.au out.wav");
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes out = ReadFile(Path("out.wav"));
    EXPECT_TRUE(WellFormed(out));
    EXPECT_EQ(GetLE(out, 24, 4), 1100000000u);
    EXPECT_EQ(GetLE(out, 28, 4), 2200000000u);
}
