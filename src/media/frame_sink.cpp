// SPDX-License-Identifier: MIT
// Writing the processed frames: the effect's WAVE header and samples
// (wave/wave_writer.h), or an encoder and muxer of FFmpeg's chosen by the
// output's extension (frame_sink.h).
#include "media/frame_sink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "media/avio_seek.h"
#include "media/remux.h"
#include "wave/fd_io.h"
#include "wave/wave_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace quorbel {

struct FrameSink {
    const SinkFormat *format = nullptr;
    int fd = -1;
    bool seekable = false;
    int64_t start = 0;  // the output's first byte in fd
    uint32_t channels = 0;
    uint32_t rate = 0;
    std::string name;
    std::string error;
    int why = 0;
    uint64_t frames = 0;  // taken so far
    WaveWriter wave;      // the effect's own WAVE

    AVFormatContext *out = nullptr;
    AVIOContext *avio = nullptr;
    int64_t position = 0;  // from settings.start
    int64_t extent = 0;    // the furthest byte written, from settings.start
    AVCodecContext *encoder = nullptr;
    AVStream *stream = nullptr;
    SwrContext *swr = nullptr;
    AVAudioFifo *fifo = nullptr;
    AVFrame *frame = nullptr;
    AVPacket *packet = nullptr;
    int frameSize = 0;
    int64_t pts = 0;  // in the encoder's time base
    Remux *remux = nullptr;  // the input's tags and other streams, or null
    bool remuxing = false;   // the other streams are copied beside the audio
};

namespace {

bool Fail(FrameSink *s, const std::string &text, int why) {
    if (s->error.empty()) {
        s->error = text;
        s->why = why;
    }
    return false;
}

bool WriteFailed(FrameSink *s) { return Fail(s, std::strerror(errno), errno); }

// The WAVE writer's failure, in `text` and errno, as the sink's.
bool WaveFailed(FrameSink *s, const std::string &text) { return Fail(s, text, errno); }

int WriteOut(void *opaque, uint8_t *buffer, int size) {
    FrameSink *s = static_cast<FrameSink *>(opaque);
    const bool ok = s->seekable ? WriteAllAt(s->fd, buffer, size_t(size), uint64_t(s->start + s->position))
                                : WriteAll(s->fd, buffer, size_t(size));
    if (!ok) {
        if (s->why == 0) s->why = errno;
        return AVERROR(errno);
    }
    s->position += size;
    if (s->position > s->extent) s->extent = s->position;
    return size;
}

// The muxer's seeks, within the output from its start.
int64_t SeekOut(void *opaque, int64_t offset, int whence) {
    FrameSink *s = static_cast<FrameSink *>(opaque);
    int64_t at = s->start + s->position;
    if ((whence & ~AVSEEK_FORCE) == SEEK_SET) offset += s->start;
    const int64_t r = SeekAvio(s->fd, &at, offset, whence);
    if (r < 0) return r;
    if ((whence & ~AVSEEK_FORCE) == AVSEEK_SIZE) return r > s->start ? r - s->start : 0;
    if (at < s->start) return AVERROR(EINVAL);
    s->position = at - s->start;
    return s->position;
}

bool MediaFail(FrameSink *s, const char *what, int code) {
    if (s->why != 0) return Fail(s, std::strerror(s->why), s->why);
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return Fail(s, std::string(what) + " (" + text + ")", 0);
}

// The speech defaults of the lossy encoders, in bits per second.
int64_t SpeechBitRate(AVCodecID id, uint32_t channels) {
    int64_t mono = 0, stereo = 0;
    switch (id) {
    case AV_CODEC_ID_MP3:
        mono = 64000, stereo = 128000;
        break;
    case AV_CODEC_ID_AAC:
        mono = 64000, stereo = 128000;
        break;
    case AV_CODEC_ID_OPUS:
        mono = 32000, stereo = 64000;
        break;
    case AV_CODEC_ID_VORBIS:
        mono = 64000, stereo = 112000;
        break;
    default:
        return 0;
    }
    return channels == 1 ? mono : channels == 2 ? stereo : stereo / 2 * channels;
}

AVSampleFormat PickSampleFormat(const AVCodec *codec) {
    static const AVSampleFormat preferred[] = {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_S16P, AV_SAMPLE_FMT_S32,
                                               AV_SAMPLE_FMT_S32P, AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_FLT};
    if (codec->sample_fmts == nullptr) return AV_SAMPLE_FMT_S16;
    for (AVSampleFormat want : preferred)
        for (const AVSampleFormat *f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f)
            if (*f == want) return want;
    return codec->sample_fmts[0];
}

// The rates at which libvorbis takes the speech bit rates above: it refuses
// 64 kb/s mono below 16 kHz, and any bit rate it manages above 48 kHz.
constexpr int VORBIS_MIN_RATE = 16000;
constexpr int VORBIS_MAX_RATE = 48000;

int PickRate(const AVCodec *codec, int rate) {
    if (codec->id == AV_CODEC_ID_OPUS) return 48000;
    if (codec->id == AV_CODEC_ID_VORBIS)
        return rate < VORBIS_MIN_RATE ? VORBIS_MIN_RATE : rate > VORBIS_MAX_RATE ? VORBIS_MAX_RATE : rate;
    if (codec->supported_samplerates == nullptr) return rate;
    int above = 0, best = 0;
    for (const int *r = codec->supported_samplerates; *r != 0; ++r) {
        if (*r == rate) return rate;
        if (*r > rate && (above == 0 || *r < above)) above = *r;
        if (*r > best) best = *r;
    }
    return above != 0 ? above : best;
}

// The rates the resampler is given, from the input's to the encoder's: a
// ratio of at most 48 up (1 kHz to Opus's 48 kHz) and 16 down (768 kHz to
// 48 kHz), so that its filters and each block it makes stay small.  Beyond
// them a rate is refused before anything is written: a header declaring
// 1 Hz would otherwise be hours of audio at the encoder's rate, and one
// declaring a gigahertz a filter of gigabytes.
constexpr uint32_t MIN_RESAMPLED_RATE = 1000;
constexpr uint32_t MAX_RESAMPLED_RATE = 768000;

// FLAC's frame headers code a rate below 65535 Hz, or a multiple of 10 Hz
// below 655350 Hz.
bool FlacHoldsRate(uint32_t rate) { return rate < 65535 || (rate % 10 == 0 && rate < 655350); }

// False, with one line in s->error, when the encoder's rate `encoded` is
// not one the input's rate is resampled to, or FLAC cannot hold the rate.
bool CheckRate(FrameSink *s, AVCodecID id, int encoded) {
    const std::string rate = std::to_string(s->rate) + " Hz";
    const std::string ext = std::string(".") + s->format->extension;
    if (id == AV_CODEC_ID_FLAC && !FlacHoldsRate(s->rate))
        return Fail(s, "a sample rate of " + rate + " cannot be held by " + ext +
                           " (FLAC holds rates below 65535 Hz, and multiples of 10 Hz below 655350 Hz); "
                           ".wav, .aiff and .caf hold any rate", 0);
    if (uint32_t(encoded) != s->rate && (s->rate < MIN_RESAMPLED_RATE || s->rate > MAX_RESAMPLED_RATE))
        return Fail(s, "a sample rate of " + rate + " would be resampled to " + std::to_string(encoded) + " Hz for " +
                           ext + ", and quorbel resamples rates from " + std::to_string(MIN_RESAMPLED_RATE) + " to " +
                           std::to_string(MAX_RESAMPLED_RATE) + " Hz only; .wav, .aiff and .caf hold any rate", 0);
    return true;
}

// The encoder's channel layout of `channels` channels; false when it has none.
bool PickLayout(const AVCodec *codec, uint32_t channels, AVChannelLayout *layout) {
    if (codec->ch_layouts == nullptr) {
        av_channel_layout_default(layout, int(channels));
        return true;
    }
    for (const AVChannelLayout *l = codec->ch_layouts; l->nb_channels != 0; ++l) {
        if (l->nb_channels == int(channels)) return av_channel_layout_copy(layout, l) == 0;
    }
    return false;
}

// Sends `frame` (null: the end) to the encoder and writes its packets.
bool EncodeFrame(FrameSink *s, AVFrame *frame) {
    int r = avcodec_send_frame(s->encoder, frame);
    if (r < 0) return MediaFail(s, "the encoder refused the audio", r);
    for (;;) {
        r = avcodec_receive_packet(s->encoder, s->packet);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
        if (r < 0) return MediaFail(s, "the encoder failed", r);
        const int64_t until = s->packet->pts;
        av_packet_rescale_ts(s->packet, s->encoder->time_base, s->stream->time_base);
        s->packet->stream_index = s->stream->index;
        r = av_interleaved_write_frame(s->out, s->packet);
        if (r < 0) return MediaFail(s, "the muxer failed", r);
        // The other streams up to this packet's time.
        if (s->remuxing) r = CopyRemuxPackets(s->remux, s->out, until, s->encoder->time_base);
        if (r < 0 && !RemuxRefusal(s->remux).empty()) return Fail(s, RemuxRefusal(s->remux), 0);
        if (r < 0) return MediaFail(s, "the muxer failed", r);
    }
}

// Encodes whole encoder frames from the fifo (with `all`, the rest too).
bool EncodeFifo(FrameSink *s, bool all) {
    const int size = s->frameSize;
    while (av_audio_fifo_size(s->fifo) >= size || (all && av_audio_fifo_size(s->fifo) > 0)) {
        const int count = av_audio_fifo_size(s->fifo) < size ? av_audio_fifo_size(s->fifo) : size;
        av_frame_unref(s->frame);
        s->frame->nb_samples = count;
        s->frame->format = s->encoder->sample_fmt;
        s->frame->sample_rate = s->encoder->sample_rate;
        av_channel_layout_copy(&s->frame->ch_layout, &s->encoder->ch_layout);
        int r = av_frame_get_buffer(s->frame, 0);
        if (r < 0) return MediaFail(s, "no memory for the encoder", r);
        if (av_audio_fifo_read(s->fifo, reinterpret_cast<void **>(s->frame->extended_data), count) != count)
            return MediaFail(s, "no memory for the encoder", AVERROR(ENOMEM));
        s->frame->pts = s->pts;
        s->pts += count;
        if (!EncodeFrame(s, s->frame)) return false;
    }
    return true;
}

// Converts `frames` input frames (null: swr's remainder) into the fifo.
bool Queue(FrameSink *s, const int16_t *samples, size_t frames) {
    const int in = int(frames);
    const int room = swr_get_out_samples(s->swr, in);
    if (room < 0) return MediaFail(s, "the resampler failed", room);
    if (room == 0) return true;
    uint8_t **planes = nullptr;
    int r = av_samples_alloc_array_and_samples(&planes, nullptr, s->encoder->ch_layout.nb_channels, room,
                                               s->encoder->sample_fmt, 0);
    if (r < 0) return MediaFail(s, "no memory for the encoder", r);
    const uint8_t *source = reinterpret_cast<const uint8_t *>(samples);
    const int got = swr_convert(s->swr, planes, room, samples != nullptr ? &source : nullptr, in);
    if (got > 0) r = av_audio_fifo_write(s->fifo, reinterpret_cast<void **>(planes), got);
    av_freep(&planes[0]);
    av_freep(&planes);
    if (got < 0) return MediaFail(s, "the resampler failed", got);
    if (r < 0) return MediaFail(s, "no memory for the encoder", r);
    return EncodeFifo(s, false);
}

// True for the muxers that, unless asked to be bit-exact, mark each file
// with something of its own: Ogg's random stream serial numbers,
// Matroska's random segment and track UIDs and its date of writing.  Asked,
// Ogg numbers its streams from 0 and Matroska derives its UIDs from the
// streams' order and leaves the date out, so the same input and settings
// give the same bytes on every run.  (The other muxers give them already;
// their bytes stay as they were.)
bool MarksEachFile(const char *muxer) {
    for (const char *m : {"ogg", "opus", "matroska", "webm"})
        if (std::strcmp(muxer, m) == 0) return true;
    return false;
}

bool OpenEncoded(FrameSink *s, const SinkSettings &settings) {
    int r = avformat_alloc_output_context2(&s->out, nullptr, s->format->muxer, nullptr);
    if (r < 0 || s->out == nullptr) return MediaFail(s, "no muxer for this format", r);
    const bool bitExact = MarksEachFile(s->format->muxer);
    if (bitExact) s->out->flags |= AVFMT_FLAG_BITEXACT;
    const AVCodecID id = s->out->oformat->audio_codec;
    const AVCodec *codec = avcodec_find_encoder(id);
    if (codec == nullptr) return Fail(s, "this build of FFmpeg has no encoder for the format its name asks for", 0);
    s->encoder = avcodec_alloc_context3(codec);
    s->frame = av_frame_alloc();
    s->packet = av_packet_alloc();
    if (s->encoder == nullptr || s->frame == nullptr || s->packet == nullptr)
        return MediaFail(s, "no memory", AVERROR(ENOMEM));
    if (!PickLayout(codec, s->channels, &s->encoder->ch_layout))
        return Fail(s, "its format cannot hold " + std::to_string(s->channels) + " channels", 0);
    s->encoder->sample_fmt = PickSampleFormat(codec);
    s->encoder->sample_rate = PickRate(codec, int(s->rate));
    if (!CheckRate(s, id, s->encoder->sample_rate)) return false;
    s->encoder->time_base = AVRational{1, s->encoder->sample_rate};
    s->encoder->bit_rate = SpeechBitRate(id, s->channels);
    if (id == AV_CODEC_ID_FLAC) s->encoder->bits_per_raw_sample = 16;
    // FFmpeg's AAC encoder searches its quantisers in two loops by default,
    // which takes about three times as long as its fast coder for a
    // difference that speech at these rates does not show.
    if (id == AV_CODEC_ID_AAC) av_opt_set(s->encoder->priv_data, "aac_coder", "fast", 0);
    // libopus's unconstrained VBR spends nearly twice the asked rate on the
    // robot voice's pulses; constrained, it keeps to the rate on average.
    if (id == AV_CODEC_ID_OPUS) av_opt_set(s->encoder->priv_data, "vbr", "constrained", 0);
    if (s->out->oformat->flags & AVFMT_GLOBALHEADER) s->encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (bitExact) s->encoder->flags |= AV_CODEC_FLAG_BITEXACT;
    r = avcodec_open2(s->encoder, codec, nullptr);
    if (r < 0) return MediaFail(s, "the encoder cannot take this audio", r);

    s->remux = settings.remux;
    std::string refusal;
    const std::string extension = std::string(".") + s->format->extension;
    r = AddRemuxStreams(s->remux, s->out, extension.c_str(), codec, s->format->container, &s->stream, &refusal);
    if (!refusal.empty()) return Fail(s, refusal, 0);
    if (r < 0) return MediaFail(s, "the input's other streams cannot be set up", r);
    s->remuxing = RemuxHasStreams(s->remux);
    r = avcodec_parameters_from_context(s->stream->codecpar, s->encoder);
    if (r >= 0) r = CopyRemuxTags(s->remux, s->out, s->stream);
    if (r < 0) return MediaFail(s, "no memory", r);
    s->stream->time_base = s->encoder->time_base;

    // The input's layout, as swr sees it: the encoder's with the same count.
    AVChannelLayout inLayout = {};  // copied into, so it must hold no layout first
    av_channel_layout_copy(&inLayout, &s->encoder->ch_layout);
    r = swr_alloc_set_opts2(&s->swr, &s->encoder->ch_layout, s->encoder->sample_fmt, s->encoder->sample_rate,
                            &inLayout, AV_SAMPLE_FMT_S16, int(s->rate), 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    if (r >= 0) r = swr_init(s->swr);
    if (r < 0) return MediaFail(s, "the resampler cannot take this audio", r);
    s->frameSize = s->encoder->frame_size > 0 && !(codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE)
                       ? s->encoder->frame_size
                       : 4096;
    s->fifo = av_audio_fifo_alloc(s->encoder->sample_fmt, s->encoder->ch_layout.nb_channels, s->frameSize);
    if (s->fifo == nullptr) return MediaFail(s, "no memory", AVERROR(ENOMEM));
    // The processed audio keeps the input's timing in a video container.
    if (s->remuxing && s->format->container) s->pts = RemuxStart(s->remux, s->encoder->time_base);

    uint8_t *buffer = static_cast<uint8_t *>(av_malloc(65536));
    if (buffer == nullptr) return MediaFail(s, "no memory", AVERROR(ENOMEM));
    s->avio = avio_alloc_context(buffer, 65536, 1, s, nullptr, WriteOut, s->seekable ? SeekOut : nullptr);
    if (s->avio == nullptr) {
        av_free(buffer);
        return MediaFail(s, "no memory", AVERROR(ENOMEM));
    }
    if (!s->seekable) s->avio->seekable = 0;
    s->out->pb = s->avio;
    s->out->flags |= AVFMT_FLAG_CUSTOM_IO;
    AVDictionary *options = nullptr;
    // An MP4's edit list in the audio's own time scale keeps its length exact.
    if (std::strcmp(s->format->muxer, "ipod") == 0 || std::strcmp(s->format->muxer, "mp4") == 0 ||
        std::strcmp(s->format->muxer, "mov") == 0)
        av_dict_set_int(&options, "movie_timescale", s->encoder->sample_rate, 0);
    r = avformat_write_header(s->out, &options);
    av_dict_free(&options);
    if (r < 0) return MediaFail(s, "the output cannot be started", r);
    return true;
}

}  // namespace

FrameSink *OpenFrameSink(const SinkFormat *format, int fd, bool seekable, const SinkSettings &settings,
                         const std::string &name, std::string *error) {
    FrameSink *s = new FrameSink;
    s->format = format;
    s->fd = fd;
    s->seekable = seekable;
    s->start = settings.start;
    s->channels = settings.channels;
    s->rate = settings.sampleRate;
    s->name = name;
    bool ok = false;
    std::string text;
    if (format->muxer == nullptr)
        ok = StartWaveWriter(&s->wave, fd, seekable, settings.start, s->channels, s->rate, &text) ||
             WaveFailed(s, text);
    else
        ok = OpenEncoded(s, settings);
    if (!ok) {
        *error = s->error;
        const int why = s->why;
        CloseFrameSink(s);
        errno = why;
        return nullptr;
    }
    return s;
}

bool WriteSinkFrames(FrameSink *s, const int16_t *samples, size_t frames) {
    if (!s->error.empty()) return false;
    std::string text;
    if (s->format->muxer == nullptr) return WriteWaveFrames(&s->wave, samples, frames, &text) || WaveFailed(s, text);
    s->frames += frames;
    return Queue(s, samples, frames);
}

bool FinishFrameSink(FrameSink *s) {
    if (!s->error.empty()) return false;
    std::string text;
    if (s->format->muxer == nullptr) return FinishWaveWriter(&s->wave, &text) || WaveFailed(s, text);
    if (!Queue(s, nullptr, 0) || !EncodeFifo(s, true) || !EncodeFrame(s, nullptr)) return false;
    // The rest of the other streams.
    if (s->remuxing) {
        const int r = CopyRemuxPackets(s->remux, s->out, AV_NOPTS_VALUE, s->encoder->time_base);
        if (r < 0 && !RemuxRefusal(s->remux).empty()) return Fail(s, RemuxRefusal(s->remux), 0);
        if (r < 0) return MediaFail(s, "the muxer failed", r);
    }
    const int r = av_write_trailer(s->out);
    if (r < 0) return MediaFail(s, "the output cannot be finished", r);
    if (s->why != 0) return Fail(s, std::strerror(s->why), s->why);
    // What follows on the same file (a shell's next command) follows the output.
    if (s->seekable && lseek(s->fd, off_t(s->start + s->extent), SEEK_SET) < 0) return WriteFailed(s);
    return true;
}

const std::string &SinkError(const FrameSink *s) { return s->error; }
int SinkErrno(const FrameSink *s) { return s->why; }

void CloseFrameSink(FrameSink *s) {
    if (s == nullptr) return;
    if (s->out != nullptr) avformat_free_context(s->out);
    if (s->avio != nullptr) {
        av_freep(&s->avio->buffer);
        avio_context_free(&s->avio);
    }
    avcodec_free_context(&s->encoder);
    swr_free(&s->swr);
    if (s->fifo != nullptr) av_audio_fifo_free(s->fifo);
    av_frame_free(&s->frame);
    av_packet_free(&s->packet);
    delete s;
}

}  // namespace quorbel
