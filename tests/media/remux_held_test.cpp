// SPDX-License-Identifier: MIT
// The other streams' packets held between the demuxer and the muxer: past
// their bound in memory they wait in a temporary file, and come back in
// order with their bytes, times, flags and side data, whether the sink
// takes them as they come or all at the end; with no room for the file
// they stay in memory, still in order, and so do those after a file that
// takes some and then no more.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "media/remux.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

namespace fs = std::filesystem;
using quorbel::Remux;

constexpr size_t SMALL_BOUND = 24 << 10;  // a few of the fixture's pictures

class RemuxHeld : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quorbel-held-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        video_ = (dir_ / "tail.mkv").string();
        // Half a second of audio under eight seconds of picture: the
        // picture's tail is held until the end.
        const std::string make = "ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
                                 "sine=sample_rate=8000:duration=0.5 -t 8 -c:v mpeg4 -q:v 2 -g 10 -c:a pcm_s16le '" +
                                 video_ + "'";
        ASSERT_EQ(std::system(make.c_str()), 0);
    }
    void TearDown() override {
        unsetenv("TMPDIR");
        fs::remove_all(dir_);
    }

    // The packets the remux writes with `muxer`, the remux holding at most
    // `bound` bytes in memory; the sink copies up to two seconds behind the
    // demuxer with `follow`, else all at the end.  *most is the most it
    // held in memory.  framemd5 gives each packet's stream, times, size,
    // bytes and side data; a fragmented MOV its key frames too.
    std::string Remuxed(const char *muxer, size_t bound, bool follow, size_t *most) {
        *most = 0;
        AVFormatContext *in = nullptr;
        if (avformat_open_input(&in, video_.c_str(), nullptr, nullptr) < 0) return "cannot open";
        if (avformat_find_stream_info(in, nullptr) < 0) return "no stream info";
        int audio = -1;
        for (unsigned i = 0; i < in->nb_streams; ++i)
            if (in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && audio < 0) audio = int(i);
        Remux *r = quorbel::NewRemux(in, audio, true, bound);
        AVFormatContext *out = nullptr;
        avformat_alloc_output_context2(&out, nullptr, muxer, nullptr);
        out->flags |= AVFMT_FLAG_BITEXACT;
        AVStream *sound = nullptr;
        std::string refusal;
        const AVCodec *pcm = avcodec_find_encoder(AV_CODEC_ID_PCM_S16LE);
        int result = quorbel::AddRemuxStreams(r, out, muxer, pcm, true, &sound, &refusal);
        sound->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
        sound->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
        sound->codecpar->sample_rate = 8000;
        av_channel_layout_default(&sound->codecpar->ch_layout, 1);
        sound->time_base = AVRational{1, 8000};
        if (result >= 0) result = avio_open_dyn_buf(&out->pb);
        AVDictionary *options = nullptr;
        av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
        if (result >= 0) result = avformat_write_header(out, &options);
        av_dict_free(&options);
        AVPacket *p = av_packet_alloc();
        int64_t count = 0;
        while (result >= 0 && av_read_frame(in, p) >= 0) {
            if (p->stream_index == audio) {
                av_packet_unref(p);
                continue;
            }
            // Side data on every third packet, to come back with it.
            if (++count % 3 == 0) {
                uint8_t *side = av_packet_new_side_data(p, AV_PKT_DATA_SKIP_SAMPLES, 10);
                for (int k = 0; side != nullptr && k < 10; ++k) side[k] = uint8_t(count + k);
            }
            const AVRational base = in->streams[p->stream_index]->time_base;
            const int64_t t = p->dts;
            result = quorbel::KeepRemuxPacket(r, p);
            if (quorbel::RemuxHeldBytes(r) > *most) *most = quorbel::RemuxHeldBytes(r);
            if (follow && result >= 0 && t != AV_NOPTS_VALUE)
                result = quorbel::CopyRemuxPackets(r, out, av_rescale_q(t, base, AVRational{1, 1000}) - 2000,
                                                   AVRational{1, 1000});
        }
        if (result >= 0) result = quorbel::CopyRemuxPackets(r, out, AV_NOPTS_VALUE, AVRational{1, 1000});
        if (result >= 0) result = av_write_trailer(out);
        uint8_t *bytes = nullptr;
        const int size = out->pb != nullptr ? avio_close_dyn_buf(out->pb, &bytes) : 0;
        out->pb = nullptr;
        std::string text = result >= 0 ? std::string(reinterpret_cast<char *>(bytes), size_t(size)) : "failed";
        av_free(bytes);
        EXPECT_EQ(quorbel::RemuxHeldBytes(r), 0u) << "the remux still holds packets after the end";
        av_packet_free(&p);
        avformat_free_context(out);
        quorbel::FreeRemux(&r);
        avformat_close_input(&in);
        return text;
    }

    fs::path dir_;
    std::string video_;
};

TEST_F(RemuxHeld, PacketsPastTheBoundComeBackInOrder) {
    for (const char *muxer : {"framemd5", "mov"}) {
        SCOPED_TRACE(muxer);
        size_t most = 0;
        const std::string whole = Remuxed(muxer, SIZE_MAX, false, &most);
        ASSERT_GT(most, 8 * SMALL_BOUND) << "the fixture's picture is too small to pass the bound";
        ASSERT_GT(whole.size(), 1000u) << whole;
        for (const bool follow : {false, true}) {
            SCOPED_TRACE(follow ? "copied as they come" : "copied at the end");
            EXPECT_TRUE(Remuxed(muxer, SMALL_BOUND, follow, &most) == whole) << "the packets changed";
            EXPECT_LE(most, SMALL_BOUND);
        }
        // No room for the file: everything is held in memory, in order.
        setenv("TMPDIR", (dir_ / "missing").c_str(), 1);
        EXPECT_TRUE(Remuxed(muxer, SMALL_BOUND, true, &most) == whole) << "the packets changed";
        unsetenv("TMPDIR");
        // A file that takes a few packets and then no more (as the tool's
        // batch stops a worker, by its file-size limit).
        rlimit was = {};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
        const rlimit small = {rlim_t(4 * SMALL_BOUND), was.rlim_max};
        std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        const std::string cut = Remuxed(muxer, SMALL_BOUND, true, &most);
        setrlimit(RLIMIT_FSIZE, &was);
        std::signal(SIGXFSZ, SIG_DFL);
        EXPECT_TRUE(cut == whole) << "the packets changed";
    }
}

}  // namespace
