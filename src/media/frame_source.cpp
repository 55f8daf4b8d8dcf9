// SPDX-License-Identifier: MIT
// Decoding with libavformat, libavcodec and libswresample into interleaved
// 16-bit frames (frame_source.h).
#include "media/frame_source.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <vector>

#include "wave/fd_io.h"
#include "media/avio_seek.h"
#include "media/remux.h"
#include "wave/well_formed.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace quorbel {
namespace {

constexpr int IO_BUFFER_BYTES = 65536;
constexpr int64_t FORMAT_PROBE_BYTES = 1 << 20;  // the most read to judge the format
constexpr int64_t PIPE_PROBE_BYTES = 65536;       // the most a pipe's stream is read ahead to learn its audio's format
constexpr unsigned MAX_INDEX_BYTES = 65536;       // the demuxer's seek index, at most
constexpr int OWN_NO_AUDIO = FFERRTAG('Q', 'N', 'A', 'U');
constexpr int OWN_TEXT = FFERRTAG('Q', 'T', 'X', 'T');      // subtitles or text, by the demuxer's name
constexpr int OWN_PICTURE = FFERRTAG('Q', 'P', 'I', 'C');   // a still picture, by the demuxer's name
constexpr int OWN_PLAYLIST = FFERRTAG('Q', 'P', 'L', 'S');  // names other files or addresses

// The input as FFmpeg reads it.  A file is read with pread at a position of
// its own, so that another reader of the same descriptor does not move it.
struct InputIo {
    int fd = -1;
    bool seekable = false;
    int64_t position = 0;
    int64_t bytesRead = 0;
    int readErrno = 0;  // a real read(2) failure, kept for the message
    std::string prefix;  // a pipe's bytes read before, handed out first
    size_t prefixUsed = 0;
    std::atomic<bool> stop{false};  // a waiting read gives up
    int64_t openLimit = 0;  // while opening a pipe: the most bytes it may give
    uint64_t limit = UINT64_MAX;  // the most bytes read from fd (a WAVE stream's data size)
    // A file's first bytes as they were read while it is opened, handed out
    // again when the demuxer goes back to them (an MP4 whose index follows
    // its samples is read on to the index, then from its samples): the file
    // is read once.  Let go once the reading has passed them.
    std::vector<uint8_t> head;
    bool keepHead = false;  // reads at the end of `head` extend it, up to HEAD_BYTES
};

constexpr size_t HEAD_BYTES = size_t(FORMAT_PROBE_BYTES);

// The most a pipe's demuxer may read before its first audio: more is no
// audio header (a subtitle reader takes its whole input at once, and an
// endless one never ends).
constexpr int64_t PIPE_OPEN_BYTES = 16 << 20;

constexpr int STOP_POLL_MS = 100;  // how often a read waiting for a pipe looks at `stop`

int ReadIo(void *opaque, uint8_t *buffer, int size) {
    InputIo *io = static_cast<InputIo *>(opaque);
    if (io->prefixUsed < io->prefix.size()) {
        size_t n = io->prefix.size() - io->prefixUsed;
        if (n > size_t(size)) n = size_t(size);
        std::memcpy(buffer, io->prefix.data() + io->prefixUsed, n);
        io->prefixUsed += n;
        io->bytesRead += int64_t(n);
        return int(n);
    }
    if (io->openLimit > 0 && io->bytesRead >= io->openLimit) return AVERROR_INVALIDDATA;
    if (uint64_t(io->position) >= io->limit) return AVERROR_EOF;
    if (io->limit - uint64_t(io->position) < uint64_t(size)) size = int(io->limit - uint64_t(io->position));
    if (uint64_t(io->position) < io->head.size()) {
        const size_t n = std::min(io->head.size() - size_t(io->position), size_t(size));
        std::memcpy(buffer, io->head.data() + io->position, n);
        io->position += int64_t(n);
        io->bytesRead += int64_t(n);
        return int(n);
    }
    if (!io->keepHead && !io->head.empty()) std::vector<uint8_t>().swap(io->head);
    for (;;) {
        if (!io->seekable) {
            pollfd ready = {io->fd, POLLIN, 0};
            const int p = poll(&ready, 1, STOP_POLL_MS);
            if (io->stop.load()) return AVERROR_EXIT;
            if (p == 0 || (p < 0 && errno == EINTR)) continue;
        }
        const ssize_t n = io->seekable ? pread(io->fd, buffer, size_t(size), off_t(io->position))
                                       : read(io->fd, buffer, size_t(size));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            io->readErrno = errno;
            return AVERROR(errno);
        }
        if (n == 0) return AVERROR_EOF;
        if (io->keepHead && io->position == int64_t(io->head.size()) && io->head.size() + size_t(n) <= HEAD_BYTES)
            io->head.insert(io->head.end(), buffer, buffer + n);
        io->position += n;
        io->bytesRead += n;
        return int(n);
    }
}

int64_t SeekIo(void *opaque, int64_t offset, int whence) {
    InputIo *io = static_cast<InputIo *>(opaque);
    return SeekAvio(io->fd, &io->position, offset, whence);
}

int16_t FloatToSample(double v) {
    const double scaled = v * 32768.0;
    if (std::isnan(scaled)) return 0;
    if (scaled >= 32767.0) return 32767;
    if (scaled <= -32768.0) return -32768;
    return int16_t(std::lrint(scaled));
}

bool IsFloating(int format) {
    return format == AV_SAMPLE_FMT_FLT || format == AV_SAMPLE_FMT_FLTP || format == AV_SAMPLE_FMT_DBL ||
           format == AV_SAMPLE_FMT_DBLP;
}

void SilentLog(void *, int, const char *, va_list) {}

// Formats that hold no audio are judged by their demuxer's name as soon as
// the first bytes have named it, not by reading on: the readers of text
// formats take their whole input before they say what it holds, and an
// endless one never ends.
const char *const TEXT_DEMUXERS[] = {
    "aqtitle", "ass",      "bin",  "adf",     "dvbsub",     "dvbtxt",     "ffmetadata", "idf",  "jacosub",
    "lrc",     "mcc",      "microdvd", "mpl2", "mpsub",     "pjs",        "realtext",   "sami", "scc",
    "srt",     "stl",      "subviewer", "subviewer1", "sup", "tedcaptions", "tty",      "vobsub", "vplayer",
    "webvtt",  "xbin",
};
// Playlists and stream descriptions name other files or network addresses;
// quorbel reads the one file it is given and opens nothing a file names.
const char *const PLAYLIST_DEMUXERS[] = {"concat", "dash", "hls", "imf", "rtp", "rtsp", "sap", "sdp",
                                         "webm_dash_manifest"};

bool Listed(const char *name, const char *const *list, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (std::strcmp(name, list[i]) == 0) return true;
    return false;
}

// OWN_TEXT, OWN_PICTURE or OWN_PLAYLIST for a format that is no audio by
// its name, else 0.
int RefusedByName(const AVInputFormat *format) {
    const char *name = format->name;
    const size_t length = std::strlen(name);
    if (Listed(name, TEXT_DEMUXERS, sizeof TEXT_DEMUXERS / sizeof *TEXT_DEMUXERS)) return OWN_TEXT;
    if (Listed(name, PLAYLIST_DEMUXERS, sizeof PLAYLIST_DEMUXERS / sizeof *PLAYLIST_DEMUXERS)) return OWN_PLAYLIST;
    if (std::strncmp(name, "image2", 6) == 0 || (length > 5 && std::strcmp(name + length - 5, "_pipe") == 0))
        return OWN_PICTURE;
    return 0;
}

// Every other file or address a demuxer would open on the input's word.
int RefuseOpen(AVFormatContext *, AVIOContext **, const char *, int, AVDictionary **) { return AVERROR(EPERM); }

}  // namespace

struct FrameSource {
    std::string name;
    InputIo io;
    AVIOContext *avio = nullptr;
    AVFormatContext *format = nullptr;
    AVCodecContext *decoder = nullptr;
    // swr converts each decoded frame to 16 bits (by way of doubles for
    // floating-point samples), and the later parts of a chained or
    // concatenated stream to the first part's rate and layout.
    SwrContext *swr = nullptr;
    int swrFormat = -1;          // the sample format, rate and layout swr takes
    int swrRate = 0;
    AVChannelLayout swrLayout = {};
    bool swrFloating = false;    // swr gives doubles
    bool swrNone = false;        // the frames are 16-bit interleaved at the output's
                                 // rate and layout already: copied, without swr
                                 // (which takes at most 64 channels)
    AVChannelLayout layout = {};  // what swr gives: the first part's layout
    AVPacket *packet = nullptr;
    AVFrame *frame = nullptr;
    Remux *remux = nullptr;     // the other streams' packets and the tags
    bool keepStreams = false;   // the other streams are held for a sink
    int audio = -1;
    int channels = 0;
    int rate = 0;

    std::vector<int16_t> held;  // decoded frames not handed out yet, interleaved
    size_t heldStart = 0;       // in samples
    std::vector<double> values;  // floating-point samples on their way to 16 bits
    uint64_t frames = 0;        // handed out
    uint64_t decoded = 0;       // converted so far
    uint64_t cap = UINT64_MAX;  // frames the container's exact length allows
    int64_t startPts = AV_NOPTS_VALUE;
    bool flushed = false;       // the decoder has been drained
    bool ended = false;
    int skipped = 0;            // packets or frames that could not be decoded
    bool damagedTail = false;   // the demuxer stopped on damaged data
    bool chained = false;       // a later part has another rate or layout
    std::string formatName;     // of a format refused by its name
    std::string error;
    const char *raw = nullptr;  // FFmpeg's raw PCM reader for a WAVE stream's samples, else probed
    int rawRate = 0;
    int rawChannels = 0;
};

namespace {

std::string Unreadable(const FrameSource *s, const std::string &reason) {
    return s->name + " is not an audio file quorbel can read: " + reason;
}

// `layout` as swr takes it beside a layout of `other` channels: a layout
// of another count without an order of its own becomes the usual layout of
// its count, so that swr can mix one into the other.
void MixableLayout(const AVChannelLayout &layout, int other, AVChannelLayout *out) {
    if (layout.order == AV_CHANNEL_ORDER_UNSPEC && layout.nb_channels != other)
        av_channel_layout_default(out, layout.nb_channels);
    else
        av_channel_layout_copy(out, &layout);
}

// Runs swr on `count` frames of `planes` (null: what it still holds) and
// appends the result to s->held.  Returns 0 or an error code.
int RunConverter(FrameSource *s, const uint8_t **planes, int count) {
    if (s->swrNone && planes == nullptr) return 0;  // nothing held back
    const int room = s->swrNone ? count : swr_get_out_samples(s->swr, count);
    if (room <= 0) return 0;
    const size_t channels = size_t(s->channels);
    if (s->heldStart > 0) {
        s->held.erase(s->held.begin(), s->held.begin() + long(s->heldStart));
        s->heldStart = 0;
    }
    const size_t before = s->held.size();
    int got;
    if (s->swrFloating) {
        s->values.resize(size_t(room) * channels);
        uint8_t *out = reinterpret_cast<uint8_t *>(s->values.data());
        got = swr_convert(s->swr, &out, room, planes, count);
        if (got > 0) {
            s->held.resize(before + size_t(got) * channels);
            for (size_t i = 0; i < size_t(got) * channels; ++i) s->held[before + i] = FloatToSample(s->values[i]);
        }
    } else if (s->swrNone) {
        s->held.resize(before + size_t(count) * channels);
        std::memcpy(s->held.data() + before, planes[0], size_t(count) * channels * sizeof(int16_t));
        got = count;
    } else {
        s->held.resize(before + size_t(room) * channels);
        uint8_t *out = reinterpret_cast<uint8_t *>(s->held.data() + before);
        got = swr_convert(s->swr, &out, room, planes, count);
        s->held.resize(before + size_t(got > 0 ? got : 0) * channels);
    }
    if (got < 0) return got;
    // Frames past an exact declared length (the last AAC frame of an MP4)
    // are the encoder's padding.
    uint64_t add = uint64_t(got);
    if (s->decoded + add > s->cap) {
        add = s->cap > s->decoded ? s->cap - s->decoded : 0;
        s->held.resize(before + size_t(add) * channels);
    }
    s->decoded += add;
    return 0;
}

// Sets swr up for frames like `f`, after handing on what the previous setup
// still held.  Returns 0 or an error code.
int SetUpConverter(FrameSource *s, const AVFrame *f) {
    if (s->swr != nullptr && s->swrRate != s->rate) {
        const int r = RunConverter(s, nullptr, 0);  // the resampler's last frames
        if (r < 0) return r;
    }
    swr_free(&s->swr);
    if (s->layout.nb_channels == 0) {
        // The first frame's rate and layout are the output's.
        const int r = av_channel_layout_copy(&s->layout, &f->ch_layout);
        if (r < 0) return r;
        s->rate = f->sample_rate;
        s->channels = f->ch_layout.nb_channels;
    } else if (f->sample_rate != s->rate || av_channel_layout_compare(&f->ch_layout, &s->layout) != 0) {
        s->chained = true;
    }
    s->swrFloating = IsFloating(f->format);
    s->swrNone = f->format == AV_SAMPLE_FMT_S16 && f->sample_rate == s->rate &&
                 av_channel_layout_compare(&f->ch_layout, &s->layout) == 0;
    if (s->swrNone) {
        s->swrFormat = f->format;
        s->swrRate = f->sample_rate;
        av_channel_layout_uninit(&s->swrLayout);
        return av_channel_layout_copy(&s->swrLayout, &f->ch_layout);
    }
    AVChannelLayout in = {}, out = {};
    MixableLayout(f->ch_layout, s->layout.nb_channels, &in);
    MixableLayout(s->layout, f->ch_layout.nb_channels, &out);
    int r = swr_alloc_set_opts2(&s->swr, &out, s->swrFloating ? AV_SAMPLE_FMT_DBL : AV_SAMPLE_FMT_S16, s->rate, &in,
                                AVSampleFormat(f->format), f->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in);
    av_channel_layout_uninit(&out);
    // Channels mixed into fewer keep within full scale, as in a 16-bit mix.
    if (r >= 0) r = av_opt_set_double(s->swr, "rematrix_maxval", 1.0, 0);
    if (r >= 0) r = swr_init(s->swr);
    if (r < 0) return r;
    s->swrFormat = f->format;
    s->swrRate = f->sample_rate;
    av_channel_layout_uninit(&s->swrLayout);
    return av_channel_layout_copy(&s->swrLayout, &f->ch_layout);
}

// Converts the frame in s->frame and appends it to s->held.  A frame of
// another rate or layout than the first (the next part of a chained Ogg, a
// concatenated MP3) is converted to the first's, as ffmpeg does when asked
// for one rate and layout.
int HoldDecodedFrame(FrameSource *s) {
    AVFrame *f = s->frame;
    if (f->sample_rate <= 0 || f->ch_layout.nb_channels <= 0) {
        ++s->skipped;
        return 0;
    }
    if ((s->swr == nullptr && !s->swrNone) || f->format != s->swrFormat || f->sample_rate != s->swrRate ||
        av_channel_layout_compare(&f->ch_layout, &s->swrLayout) != 0) {
        const int r = SetUpConverter(s, f);
        if (r < 0) return r;
    }
    const int r = RunConverter(s, const_cast<const uint8_t **>(f->extended_data), f->nb_samples);
    if (r < 0) return r;
    if (s->startPts == AV_NOPTS_VALUE && f->best_effort_timestamp != AV_NOPTS_VALUE)
        s->startPts = av_rescale_q(f->best_effort_timestamp, s->format->streams[s->audio]->time_base,
                                   AVRational{1, s->rate});
    return 0;
}

// Takes every frame the decoder has ready.
int Receive(FrameSource *s) {
    for (;;) {
        const int r = avcodec_receive_frame(s->decoder, s->frame);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
        if (r < 0) {
            ++s->skipped;  // a damaged frame is skipped
            return 0;
        }
        const int c = HoldDecodedFrame(s);
        av_frame_unref(s->frame);
        if (c < 0) return c;
    }
}

// Decodes until frames are held or the input has ended.  Returns 0 or an
// error code.
int DecodeMore(FrameSource *s) {
    while (s->held.size() == s->heldStart && !s->ended) {
        if (s->flushed) {
            s->ended = true;
            break;
        }
        int r = av_read_frame(s->format, s->packet);
        if (r < 0) {
            if (s->io.readErrno != 0) return AVERROR(s->io.readErrno);
            if (r != AVERROR_EOF) s->damagedTail = true;
            // The end: drain the decoder, then swr.
            avcodec_send_packet(s->decoder, nullptr);
            r = Receive(s);
            if (r >= 0 && s->swr != nullptr && s->swrRate != s->rate) r = RunConverter(s, nullptr, 0);
            s->flushed = true;
            if (r < 0) return r;
            continue;
        }
        if (s->packet->stream_index == s->audio) {
            // A stream's last PCM packet may end in part of a frame: its
            // whole frames are the samples, as for the effect's own files.
            const int align = s->decoder->block_align;
            const AVCodecID id = s->decoder->codec_id;
            if (id >= AV_CODEC_ID_FIRST_AUDIO && id < AV_CODEC_ID_ADPCM_IMA_QT && align > 0 &&
                s->packet->size % align != 0) {
                s->packet->size -= s->packet->size % align;
                if (s->packet->size == 0) {
                    av_packet_unref(s->packet);
                    continue;
                }
            }
            r = avcodec_send_packet(s->decoder, s->packet);
            // The ID3 tag that starts the next file of concatenated MP3s
            // is no damage.
            const bool tag = id == AV_CODEC_ID_MP3 && s->packet->size >= 10 &&
                             std::memcmp(s->packet->data, "ID3", 3) == 0;
            if (r < 0 && r != AVERROR(EAGAIN) && !tag) ++s->skipped;
            av_packet_unref(s->packet);
            r = Receive(s);
            if (r < 0) return r;
        } else {
            r = KeepRemuxPacket(s->remux, s->packet);
            if (r < 0) return r;
        }
    }
    return 0;
}

int OpenDemuxer(FrameSource *s) {
    s->packet = av_packet_alloc();
    s->frame = av_frame_alloc();
    s->format = avformat_alloc_context();
    uint8_t *buffer = static_cast<uint8_t *>(av_malloc(IO_BUFFER_BYTES));
    if (s->packet == nullptr || s->frame == nullptr || s->format == nullptr || buffer == nullptr) {
        av_free(buffer);
        return AVERROR(ENOMEM);
    }
    s->avio = avio_alloc_context(buffer, IO_BUFFER_BYTES, 0, &s->io, ReadIo, nullptr,
                                 s->io.seekable ? SeekIo : nullptr);
    if (s->avio == nullptr) {
        av_free(buffer);
        return AVERROR(ENOMEM);
    }
    s->format->pb = s->avio;
    s->format->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (!s->io.seekable) s->io.openLimit = PIPE_OPEN_BYTES;
    s->format->io_open = RefuseOpen;
    int r = 0;
    if (s->raw != nullptr) {
        // A WAVE stream's samples, in the format and layout its header gave.
        const AVInputFormat *raw = av_find_input_format(s->raw);
        if (raw == nullptr) return AVERROR_DEMUXER_NOT_FOUND;
        AVChannelLayout layout = {};
        av_channel_layout_default(&layout, s->rawChannels);
        char described[64];
        AVDictionary *options = nullptr;
        r = av_channel_layout_describe(&layout, described, sizeof described);
        if (r >= 0) r = av_dict_set_int(&options, "sample_rate", s->rawRate, 0);
        if (r >= 0) r = av_dict_set_int(&options, "channels", s->rawChannels, 0);
        if (r >= 0) r = av_dict_set(&options, "ch_layout", described, 0);
        if (r >= 0) r = avformat_open_input(&s->format, "", raw, &options);
        av_dict_free(&options);
        av_channel_layout_uninit(&layout);
        if (r < 0) return r;
    } else {
        // The format, from the first bytes.  One found only by a guess
        // (random bytes can look like a few frames of something, or like
        // lyrics whose reader would take the whole endless input) is not
        // taken: what is audio says so clearly.
        const AVInputFormat *found = nullptr;
        r = av_probe_input_buffer2(s->avio, &found, "", nullptr, 0, FORMAT_PROBE_BYTES);
        if (r < 0) return r;
        if (r <= AVPROBE_SCORE_RETRY || found == nullptr) return AVERROR_INVALIDDATA;
        r = RefusedByName(found);
        if (r != 0) {
            s->formatName = found->long_name != nullptr ? found->long_name : found->name;
            return r;
        }
        r = avformat_open_input(&s->format, "", found, nullptr);
        if (r < 0) return r;  // s->format is freed
    }
    // The input is read once, never sought: its seek index stays small
    // however long it is.
    s->format->max_index_size = MAX_INDEX_BYTES;
    // The first audio stream, by its place in the file.
    const auto firstAudio = [s] {
        for (unsigned i = 0; i < s->format->nb_streams; ++i)
            if (s->format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return int(i);
        return -1;
    };
    s->audio = firstAudio();
    // A pipe is not read ahead when its header has said all (PCM in WAVE,
    // AIFF, CAF or AU; FLAC), and little when it has not: its output follows
    // it as it arrives.
    const AVCodecParameters *known = s->audio >= 0 ? s->format->streams[s->audio]->codecpar : nullptr;
    const bool plain = known != nullptr && known->sample_rate > 0 && known->ch_layout.nb_channels > 0 &&
                       ((known->codec_id >= AV_CODEC_ID_FIRST_AUDIO && known->codec_id < AV_CODEC_ID_ADPCM_IMA_QT) ||
                        known->codec_id == AV_CODEC_ID_FLAC);
    if (s->io.seekable || !plain) {
        if (!s->io.seekable) s->format->probesize = PIPE_PROBE_BYTES;
        r = avformat_find_stream_info(s->format, nullptr);
        if (r < 0) return r;
        s->audio = firstAudio();
    }
    if (s->audio < 0) return OWN_NO_AUDIO;
    s->remux = NewRemux(s->format, s->audio, s->keepStreams);
    if (s->remux == nullptr) return AVERROR(ENOMEM);
    AVStream *stream = s->format->streams[s->audio];
    const AVCodec *codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (codec == nullptr) return AVERROR_DECODER_NOT_FOUND;
    s->decoder = avcodec_alloc_context3(codec);
    if (s->decoder == nullptr) return AVERROR(ENOMEM);
    r = avcodec_parameters_to_context(s->decoder, stream->codecpar);
    if (r < 0) return r;
    s->decoder->pkt_timebase = stream->time_base;
    r = avcodec_open2(s->decoder, codec, nullptr);
    if (r < 0) return r;
    s->rate = s->decoder->sample_rate;
    s->channels = s->decoder->ch_layout.nb_channels;
    if (s->rate <= 0 || s->channels <= 0) return AVERROR_INVALIDDATA;
    // AAC in MP4/MOV/M4A: the container's length is exact; the decoder
    // gives the last frame whole.
    if (stream->codecpar->codec_id == AV_CODEC_ID_AAC && std::strncmp(s->format->iformat->name, "mov", 3) == 0 &&
        stream->duration > 0)
        s->cap = uint64_t(av_rescale_q(stream->duration, stream->time_base, AVRational{1, s->rate}));
    return 0;
}

}  // namespace

bool SourceDecodes() { return true; }

void SilenceMediaLog() {
    // FFmpeg's log settings are the process's: set once, whichever thread
    // opens a file first.
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_QUIET);
        av_log_set_callback(SilentLog);
    });
}

std::string MediaErrorText(int code) {
    switch (code) {
    case AVERROR_INVALIDDATA:
    case AVERROR_EOF:
        return "not audio, or damaged";
    case AVERROR_DEMUXER_NOT_FOUND:
        return "not audio, or in a format it does not know";
    case AVERROR_DECODER_NOT_FOUND:
        return "its audio is in an encoding it cannot decode";
    case AVERROR_PATCHWELCOME:
        return "it uses a feature of its format that cannot be decoded";
    case OWN_NO_AUDIO:
    case AVERROR_STREAM_NOT_FOUND:
        return "not audio: it holds no audio stream";
    case OWN_TEXT:
        return "not audio: it is subtitles or text";
    case OWN_PICTURE:
        return "not audio: it is a picture";
    case OWN_PLAYLIST:
        return "not audio: it is a playlist or stream description naming other files or addresses, "
               "which quorbel does not open";
    case AVERROR(ENOMEM):
        return std::strerror(ENOMEM);
    default:
        return "damaged, or not audio";
    }
}

namespace {

// Opens the demuxer and decoder of `s` (set up to read) and decodes up to
// the first frame: as OpenFrameSource.
FrameSource *OpenSource(FrameSource *s, bool seekable, const std::string &name, SourceFormat *format,
                        std::string *error) {
    s->io.keepHead = seekable;
    int r = OpenDemuxer(s);
    if (r == 0) r = DecodeMore(s);
    s->io.openLimit = 0;
    s->io.keepHead = false;
    if (r < 0 || !s->error.empty()) {
        if (s->io.readErrno != 0) {
            *error = "cannot read " + name + ": " + std::strerror(s->io.readErrno);
        } else if (s->io.bytesRead == 0 && !seekable) {
            *error = name + " is empty";
        } else if (r < 0 && s->format != nullptr && s->format->iformat != nullptr && !seekable &&
                   std::strncmp(s->format->iformat->name, "mov", 3) == 0) {
            *error = name + " cannot be read from a pipe: an MP4, M4A or MOV file whose index is at its end "
                            "needs to be given as a file";
        } else if (r == OWN_TEXT || r == OWN_PICTURE || r == OWN_PLAYLIST) {
            *error = Unreadable(s, MediaErrorText(r) + " (" + s->formatName + ")");
        } else {
            *error = Unreadable(s, MediaErrorText(r));
        }
        const int why = s->io.readErrno;
        CloseFrameSource(s);
        errno = why;
        return nullptr;
    }
    if (s->held.size() == s->heldStart && s->damagedTail && !seekable &&
        std::strncmp(s->format->iformat->name, "mov", 3) == 0) {
        *error = name + " cannot be read from a pipe: an MP4, M4A or MOV file whose index is at its end "
                        "needs to be given as a file";
        CloseFrameSource(s);
        errno = 0;
        return nullptr;
    }
    // Nothing decoded from a stream that declares frames: its packets were
    // all refused, by the decoder or before it (a FLAC parser drops the
    // frames whose checksums fail).
    if (s->held.size() == s->heldStart && (s->skipped > 0 || s->damagedTail || SourceDeclaredFrames(s) > 0)) {
        *error = "cannot decode " + name + ": damaged, no audio could be decoded from it";
        CloseFrameSource(s);
        errno = 0;
        return nullptr;
    }
    format->channels = uint32_t(s->channels);
    format->sampleRate = uint32_t(s->rate);
    SetRemuxStart(s->remux, s->startPts == AV_NOPTS_VALUE ? 0 : s->startPts, s->rate);
    return s;
}

// FFmpeg's raw reader of a WAVE stream's samples.
const char *RawFormatName(const WaveStreamFormat &wave) {
    if (wave.floating) return wave.bits == 64 ? "f64le" : "f32le";
    switch (wave.bits) {
    case 8:
        return "u8";
    case 16:
        return "s16le";
    case 24:
        return "s24le";
    default:
        return "s32le";
    }
}

}  // namespace

FrameSource *OpenFrameSource(int fd, bool seekable, const std::string &prefix, const std::string &name,
                             bool keepStreams, SourceFormat *format, std::string *error) {
    SilenceMediaLog();
    FrameSource *s = new FrameSource;
    s->name = name;
    s->keepStreams = keepStreams;
    s->io.fd = fd;
    s->io.seekable = seekable;
    s->io.prefix = prefix;
    return OpenSource(s, seekable, name, format, error);
}

FrameSource *OpenWaveStreamSource(int fd, const WaveStreamFormat &wave, const std::string &name, SourceFormat *format,
                                  std::string *error) {
    SilenceMediaLog();
    FrameSource *s = new FrameSource;
    s->name = name;
    s->io.fd = fd;
    s->io.limit = wave.layout.dataBytes;
    s->raw = RawFormatName(wave);
    s->rawRate = int(wave.sampleRate);
    s->rawChannels = int(wave.channels);
    return OpenSource(s, false, name, format, error);
}

long ReadSourceFrames(FrameSource *s, int16_t *out, size_t frames) {
    const int r = DecodeMore(s);
    if (r < 0) {
        s->error = s->io.readErrno != 0 ? "cannot read " + s->name + ": " + std::strerror(s->io.readErrno)
                                        : "cannot decode " + s->name + ": " + MediaErrorText(r);
        return -1;
    }
    const size_t channels = size_t(s->channels);
    const size_t have = (s->held.size() - s->heldStart) / channels;
    const size_t count = have < frames ? have : frames;
    if (count > 0) std::memcpy(out, s->held.data() + s->heldStart, count * channels * sizeof(int16_t));
    s->heldStart += count * channels;
    s->frames += count;
    return long(count);
}

const std::string &SourceError(const FrameSource *s) { return s->error; }
int SourceErrno(const FrameSource *s) { return s->io.readErrno; }

namespace {

// Whether the input is PCM in FFmpeg's WAVE reader.
bool IsWavePcm(const FrameSource *s) {
    const AVCodecID codec = s->format->streams[s->audio]->codecpar->codec_id;
    return s->raw == nullptr && std::strcmp(s->format->iformat->name, "wav") == 0 &&
           codec >= AV_CODEC_ID_PCM_S16LE && codec < AV_CODEC_ID_ADPCM_IMA_QT;
}

}  // namespace

// A PCM WAVE's declared length is its data chunk's, as the header walk
// reads it (well_formed.h) on every path: FFmpeg's reader takes it from a
// fact chunk on a pipe (which PCM needs none of, and which writers get
// wrong: 2 bytes, 2^32 frames), and through microseconds at extreme rates
// (100932 frames for 100000 at 2^31-1 Hz).  A pipe's is not known, as a
// stream's is not; a file whose header the walk does not take keeps
// FFmpeg's.
int64_t SourceDeclaredFrames(const FrameSource *s) {
    if (IsWavePcm(s)) {
        if (!s->io.seekable) return -1;
        std::vector<unsigned char> header(WAVE_STREAM_HEADER_MAX);
        const ssize_t got = ReadAt(s->io.fd, header.data(), header.size(), 0);
        size_t need = 0;
        WaveStreamFormat wave;
        if (got > 0 && WalkWaveStream(header.data(), size_t(got), &need, &wave) == WaveWalk::PCM &&
            int(wave.channels) == s->channels)
            return wave.layout.dataBytes == UINT64_MAX ? -1 : int64_t(wave.layout.dataBytes / wave.layout.frameBytes);
    }
    const AVStream *stream = s->format->streams[s->audio];
    if (s->format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE || stream->duration <= 0) return -1;
    return av_rescale_q(stream->duration, stream->time_base, AVRational{1, s->rate});
}

bool SourceFitsWave(const FrameSource *s, const std::string &name, std::string *error) {
    const int64_t declared = SourceDeclaredFrames(s);
    const uint64_t channels = uint64_t(s->channels);
    return WaveHolds(channels, uint64_t(s->rate), declared < 0 ? UINT64_MAX : uint64_t(declared) * 2 * channels, name,
                     error);
}

std::string SourceWarning(const FrameSource *s) {
    const AVStream *stream = s->format->streams[s->audio];
    // The declared length of a chained stream is its last part's, in that
    // part's rate.
    const int64_t declared = s->chained ? -1 : SourceDeclaredFrames(s);
    // The encoder's delay (skipped at the start) and padding (at most a frame
    // or two at the end) are in a declared length, not in the decoded one.
    const int64_t frameSize = s->decoder->frame_size > 0 ? s->decoder->frame_size : 0;
    const int64_t tolerance = 2 * frameSize + stream->codecpar->initial_padding +
                              (s->startPts != AV_NOPTS_VALUE && s->startPts > 0 ? s->startPts : 0);
    if (declared >= 0 && int64_t(s->frames) + tolerance < declared) {
        return "warning: " + s->name + " decodes to " + std::to_string(s->frames) + " of the " +
               std::to_string(declared) + " frames it declares (cut short or damaged); the decoded frames are processed";
    }
    if (s->skipped > 0 || (s->damagedTail && declared < 0)) {
        return "warning: " + s->name + " is damaged: " + std::to_string(s->skipped) +
               " packets could not be decoded and were skipped; the " + std::to_string(s->frames) +
               " decoded frames are processed";
    }
    return "";
}

uint64_t SourceFrames(const FrameSource *s) { return s->frames; }
void StopFrameSource(FrameSource *s) {
    if (s != nullptr) s->io.stop.store(true);
}
Remux *SourceRemux(FrameSource *s) { return s->remux; }

void CloseFrameSource(FrameSource *s) {
    if (s == nullptr) return;
    swr_free(&s->swr);
    av_channel_layout_uninit(&s->swrLayout);
    av_channel_layout_uninit(&s->layout);
    avcodec_free_context(&s->decoder);
    avformat_close_input(&s->format);
    if (s->avio != nullptr) {
        av_freep(&s->avio->buffer);
        avio_context_free(&s->avio);
    }
    av_packet_free(&s->packet);
    av_frame_free(&s->frame);
    FreeRemux(&s->remux);
    delete s;
}

}  // namespace quorbel
