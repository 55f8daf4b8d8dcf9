// SPDX-License-Identifier: MIT
// The other streams of the input, from the source's demuxer to the sink's
// muxer (remux.h).
#include "media/remux.h"

#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace quorbel {

struct Remux {
    const AVFormatContext *input = nullptr;
    int audio = -1;                  // the input's first audio stream
    bool keep = false;               // the other streams' packets are held
    int64_t start = 0;               // the first audio's time, in 1/startRate
    int startRate = 1;
    std::mutex lock;                 // over what follows
    std::deque<AVPacket *> held;     // in the order the demuxer read them
    std::vector<int> map;            // input stream -> output stream, or -1
    bool mapped = false;             // a sink has said which streams it takes
};

namespace {

// The output stream the packets of input stream `index` go to, or -1; all
// are taken until a sink has said.  Under r->lock.
int Target(const Remux *r, int index) {
    if (!r->mapped) return index == r->audio ? -1 : index;
    return index >= 0 && size_t(index) < r->map.size() ? r->map[size_t(index)] : -1;
}

}  // namespace

Remux *NewRemux(const AVFormatContext *input, int audioStream, bool keepStreams) {
    Remux *r = new (std::nothrow) Remux;
    if (r == nullptr) return nullptr;
    r->input = input;
    r->audio = audioStream;
    r->keep = keepStreams && input->nb_streams > 1;
    return r;
}

void FreeRemux(Remux **remux) {
    Remux *r = *remux;
    if (r == nullptr) return;
    for (AVPacket *p : r->held) av_packet_free(&p);
    delete r;
    *remux = nullptr;
}

void SetRemuxStart(Remux *r, int64_t startPts, int rate) {
    r->start = startPts;
    r->startRate = rate;
}

int KeepRemuxPacket(Remux *r, AVPacket *packet) {
    std::lock_guard<std::mutex> hold(r->lock);
    if (!r->keep || Target(r, packet->stream_index) < 0) {
        av_packet_unref(packet);
        return 0;
    }
    AVPacket *copy = av_packet_alloc();
    if (copy == nullptr) {
        av_packet_unref(packet);
        return AVERROR(ENOMEM);
    }
    av_packet_move_ref(copy, packet);
    r->held.push_back(copy);
    return 0;
}

bool RemuxHasStreams(const Remux *r) { return r != nullptr && r->keep; }

int AddRemuxStreams(Remux *r, AVFormatContext *out, const AVCodec *codec, bool withStreams, AVStream **audio) {
    *audio = nullptr;
    const unsigned count = withStreams && r != nullptr && r->keep ? r->input->nb_streams : 0;
    std::vector<int> map(count, -1);
    for (unsigned i = 0; i < count || *audio == nullptr; ++i) {
        if (i >= count || int(i) == r->audio) {
            if (*audio == nullptr) *audio = avformat_new_stream(out, codec);
            if (*audio == nullptr) return AVERROR(ENOMEM);
            if (i < count) {
                const AVStream *from = r->input->streams[i];
                (*audio)->disposition = from->disposition;
                av_dict_copy(&(*audio)->metadata, from->metadata, 0);
                av_dict_set(&(*audio)->metadata, "handler_name", nullptr, 0);
                av_dict_set(&(*audio)->metadata, "vendor_id", nullptr, 0);
                av_dict_set(&(*audio)->metadata, "encoder", nullptr, 0);
            }
            continue;
        }
        const AVStream *from = r->input->streams[i];
        if (avformat_query_codec(out->oformat, from->codecpar->codec_id, FF_COMPLIANCE_NORMAL) == 0) continue;
        AVStream *to = avformat_new_stream(out, nullptr);
        if (to == nullptr || avcodec_parameters_copy(to->codecpar, from->codecpar) < 0) return AVERROR(ENOMEM);
        to->codecpar->codec_tag = 0;
        to->time_base = from->time_base;
        to->disposition = from->disposition;
        av_dict_copy(&to->metadata, from->metadata, 0);
        map[i] = to->index;
    }
    if (r != nullptr) {
        std::lock_guard<std::mutex> hold(r->lock);
        r->map = map;
        r->mapped = true;
        // What the output does not take is not held any longer.
        for (auto p = r->held.begin(); p != r->held.end();) {
            if (Target(r, (*p)->stream_index) >= 0) {
                ++p;
                continue;
            }
            av_packet_free(&*p);
            p = r->held.erase(p);
        }
        if (count == 0) r->keep = false;
    }
    return 0;
}

void CopyRemuxTags(const Remux *r, AVFormatContext *out, AVStream *audio) {
    if (r == nullptr) return;
    av_dict_copy(&out->metadata, r->input->metadata, 0);
    if (r->audio >= 0) av_dict_copy(&out->metadata, r->input->streams[r->audio]->metadata, AV_DICT_DONT_OVERWRITE);
    static const char *const dropped[] = {"encoder", "handler_name", "vendor_id", "major_brand", "minor_version",
                                          "compatible_brands", "creation_time", "duration"};
    for (const char *key : dropped) av_dict_set(&out->metadata, key, nullptr, 0);
    // Ogg and Opus keep their tags with the stream.
    const char *name = out->oformat->name;
    if (std::strcmp(name, "ogg") == 0 || std::strcmp(name, "opus") == 0) av_dict_copy(&audio->metadata, out->metadata, 0);
}

int64_t RemuxStart(const Remux *r, AVRational timeBase) {
    return av_rescale_q(r->start, AVRational{1, r->startRate}, timeBase);
}

int CopyRemuxPackets(Remux *r, AVFormatContext *out, int64_t until, AVRational timeBase) {
    for (;;) {
        AVPacket *p = nullptr;
        int target = -1;
        {
            std::lock_guard<std::mutex> hold(r->lock);
            if (r->held.empty()) return 0;
            p = r->held.front();
            target = Target(r, p->stream_index);
            const AVRational from = r->input->streams[p->stream_index]->time_base;
            const int64_t t = p->dts != AV_NOPTS_VALUE ? p->dts : p->pts;
            if (target >= 0 && until != AV_NOPTS_VALUE && t != AV_NOPTS_VALUE &&
                av_compare_ts(t, from, until, timeBase) > 0)
                return 0;
            r->held.pop_front();
        }
        if (target >= 0) {
            av_packet_rescale_ts(p, r->input->streams[p->stream_index]->time_base, out->streams[target]->time_base);
            p->stream_index = target;
            p->pos = -1;
            const int written = av_interleaved_write_frame(out, p);
            av_packet_free(&p);
            if (written < 0) return written;
        } else {
            av_packet_free(&p);
        }
    }
}

}  // namespace quorbel
