// SPDX-License-Identifier: MIT
// The other streams of the input, from the source's demuxer to the sink's
// muxer (remux.h).
#include "media/remux.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "wave/fd_io.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/mem.h>
}

namespace quorbel {
namespace {

// Text subtitles on their way into another container's text format, as
// ffmpeg converts them when asked for that codec: decoded to their text
// and times, encoded again.
struct SubtitleConverter {
    AVCodecContext *decoder = nullptr;
    AVCodecContext *encoder = nullptr;
};

void FreeConverter(SubtitleConverter **c) {
    if (*c == nullptr) return;
    avcodec_free_context(&(*c)->decoder);
    avcodec_free_context(&(*c)->encoder);
    delete *c;
    *c = nullptr;
}

}  // namespace

struct Remux {
    const AVFormatContext *input = nullptr;
    size_t heldMost = REMUX_HELD_BYTES;  // bytes of packets held in memory, at most
    int audio = -1;                  // the input's first audio stream
    bool keep = false;               // the other streams' packets are held
    bool all = false;                // all of them; else only covers (one small packet each)
    int64_t start = 0;               // the first audio's time, in 1/startRate
    int startRate = 1;
    std::mutex lock;                 // over what follows
    // The packets on their way to the sink, in the order the demuxer read
    // them: the oldest in memory, those after them in the spill file while
    // it holds any.  The audio the sink waits for may lie far behind them
    // in the input (a picture that goes on after the audio has ended): past
    // heldMost they wait in the file, so that memory stays the same however
    // long the input is.
    std::deque<AVPacket *> held;
    size_t heldBytes = 0;            // of `held`, as PacketBytes counts them
    int spill = -1;                  // a temporary file without a name, or -1
    uint64_t spillRead = 0;          // its oldest packet's offset
    uint64_t spillWrite = 0;         // its end
    bool spillFailed = false;        // it could not be made or written: the rest is held in memory
    std::deque<AVPacket *> late;     // after the file's packets, once it could take no more
    size_t lateBytes = 0;
    std::vector<uint8_t> record;     // one packet on its way to or from the file
    std::vector<int> map;            // input stream -> output stream, or -1
    bool mapped = false;             // a sink has said which streams it takes
    std::vector<SubtitleConverter *> convert;  // input stream -> its converter, or null
    std::vector<uint8_t> encoded;    // a converted subtitle on its way out
    std::string refusal;             // why a stream could not be carried on, once it was met
};

namespace {

// The output stream the packets of input stream `index` go to, or -1; all
// are taken until a sink has said.  Under r->lock.
int Target(const Remux *r, int index) {
    if (!r->mapped) {
        if (index == r->audio || index < 0 || unsigned(index) >= r->input->nb_streams) return -1;
        return r->all || (r->input->streams[index]->disposition & AV_DISPOSITION_ATTACHED_PIC) ? index : -1;
    }
    return index >= 0 && size_t(index) < r->map.size() ? r->map[size_t(index)] : -1;
}

}  // namespace

Remux *NewRemux(const AVFormatContext *input, int audioStream, bool keepStreams, size_t heldBytes) {
    Remux *r = new (std::nothrow) Remux;
    if (r == nullptr) return nullptr;
    r->heldMost = heldBytes;
    r->input = input;
    r->audio = audioStream;
    r->keep = input->nb_streams > 1;
    r->all = keepStreams;
    return r;
}

void FreeRemux(Remux **remux) {
    Remux *r = *remux;
    if (r == nullptr) return;
    for (AVPacket *p : r->held) av_packet_free(&p);
    for (AVPacket *p : r->late) av_packet_free(&p);
    for (SubtitleConverter *&c : r->convert) FreeConverter(&c);
    if (r->spill >= 0) close(r->spill);
    delete r;
    *remux = nullptr;
}

void SetRemuxStart(Remux *r, int64_t startPts, int rate) {
    r->start = startPts;
    r->startRate = rate;
}

namespace {

// What a held packet costs in memory: its bytes, its side data and its
// record, so that a flood of small packets is bounded too.
constexpr size_t PACKET_OVERHEAD = sizeof(AVPacket) + 64;

size_t PacketBytes(const AVPacket *p) {
    size_t bytes = size_t(p->size) + PACKET_OVERHEAD;
    for (int k = 0; k < p->side_data_elems; ++k) bytes += p->side_data[k].size;
    return bytes;
}

// A spilled packet: these fields, then its bytes, then each side data's
// type, size and bytes.
enum SpillField { TOTAL, STREAM, FLAGS, PTS, DTS, DURATION, POS, BASE_NUM, BASE_DEN, SIZE, SIDES, FIELDS };
constexpr size_t SPILL_HEADER = FIELDS * sizeof(int64_t);

// A private file under $TMPDIR (or /tmp) that has no name, or loses it at
// once: nothing is left behind however the process ends.
int OpenSpillFile() {
    const char *base = std::getenv("TMPDIR");
    if (base == nullptr || base[0] == '\0') base = "/tmp";
#ifdef O_TMPFILE
    const int unnamed = open(base, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (unnamed >= 0) return unnamed;
#endif
    std::string name = std::string(base) + "/quorbel-held-XXXXXX";
    const int fd = mkostemp(&name[0], O_CLOEXEC);
    if (fd >= 0) unlink(name.c_str());
    return fd;
}

void PutField(std::vector<uint8_t> *record, size_t at, int64_t value) {
    std::memcpy(record->data() + at, &value, sizeof value);
}

int64_t GetField(const uint8_t *record, size_t at) {
    int64_t value;
    std::memcpy(&value, record + at, sizeof value);
    return value;
}

// Appends `p` to the spill file; false when it cannot (nothing appended).
// Under r->lock.
bool SpillPacket(Remux *r, const AVPacket *p) {
    if (r->spill < 0) r->spill = OpenSpillFile();
    if (r->spill < 0) return false;
    std::vector<uint8_t> &rec = r->record;
    size_t total = SPILL_HEADER + size_t(p->size);
    for (int k = 0; k < p->side_data_elems; ++k) total += 2 * sizeof(int64_t) + p->side_data[k].size;
    rec.resize(total);
    const int64_t fields[FIELDS] = {int64_t(total), p->stream_index, p->flags,        p->pts,
                                    p->dts,         p->duration,     p->pos,          p->time_base.num,
                                    p->time_base.den, p->size,       p->side_data_elems};
    for (size_t f = 0; f < FIELDS; ++f) PutField(&rec, f * sizeof(int64_t), fields[f]);
    size_t at = SPILL_HEADER;
    if (p->size > 0) std::memcpy(rec.data() + at, p->data, size_t(p->size));
    at += size_t(p->size);
    for (int k = 0; k < p->side_data_elems; ++k) {
        const AVPacketSideData &sd = p->side_data[k];
        PutField(&rec, at, sd.type);
        PutField(&rec, at + sizeof(int64_t), int64_t(sd.size));
        at += 2 * sizeof(int64_t);
        if (sd.size > 0) std::memcpy(rec.data() + at, sd.data, sd.size);
        at += sd.size;
    }
    if (!WriteAllAt(r->spill, rec.data(), total, r->spillWrite)) return false;
    r->spillWrite += total;
    return true;
}

// Moves the spill file's oldest packet to the end of r->held.  0 or a
// negative AVERROR.  Under r->lock.
int UnspillPacket(Remux *r) {
    std::vector<uint8_t> &rec = r->record;
    rec.resize(SPILL_HEADER);
    if (ReadAt(r->spill, rec.data(), SPILL_HEADER, r->spillRead) != ssize_t(SPILL_HEADER)) return AVERROR(EIO);
    const int64_t total = GetField(rec.data(), TOTAL * sizeof(int64_t));
    if (total < int64_t(SPILL_HEADER) || uint64_t(total) > r->spillWrite - r->spillRead) return AVERROR(EIO);
    rec.resize(size_t(total));
    const size_t rest = size_t(total) - SPILL_HEADER;
    if (ReadAt(r->spill, rec.data() + SPILL_HEADER, rest, r->spillRead + SPILL_HEADER) != ssize_t(rest))
        return AVERROR(EIO);
    const uint8_t *f = rec.data();
    const auto field = [f](SpillField k) { return GetField(f, size_t(k) * sizeof(int64_t)); };
    AVPacket *p = av_packet_alloc();
    if (p == nullptr || av_new_packet(p, int(field(SIZE))) < 0) {
        av_packet_free(&p);
        return AVERROR(ENOMEM);
    }
    p->stream_index = int(field(STREAM));
    p->flags = int(field(FLAGS));
    p->pts = field(PTS);
    p->dts = field(DTS);
    p->duration = field(DURATION);
    p->pos = field(POS);
    p->time_base = AVRational{int(field(BASE_NUM)), int(field(BASE_DEN))};
    size_t at = SPILL_HEADER;
    if (p->size > 0) std::memcpy(p->data, rec.data() + at, size_t(p->size));
    at += size_t(p->size);
    for (int64_t k = 0; k < field(SIDES); ++k) {
        const int64_t type = GetField(f, at);
        const size_t size = size_t(GetField(f, at + sizeof(int64_t)));
        at += 2 * sizeof(int64_t);
        uint8_t *data = av_packet_new_side_data(p, AVPacketSideDataType(type), size);
        if (data == nullptr) {
            av_packet_free(&p);
            return AVERROR(ENOMEM);
        }
        if (size > 0) std::memcpy(data, rec.data() + at, size);
        at += size;
    }
    r->spillRead += uint64_t(total);
    r->heldBytes += PacketBytes(p);
    r->held.push_back(p);
    if (r->spillRead == r->spillWrite) {
        // Drained: the file starts again from nothing.
        r->spillRead = r->spillWrite = 0;
        if (ftruncate(r->spill, 0) != 0) {
            close(r->spill);
            r->spill = -1;
        }
    }
    return 0;
}

// Brings packets back from the spill file while memory has room for them,
// at least one when r->held is empty, and those after the file's once it
// is drained.  Under r->lock.
int Unspill(Remux *r) {
    while (r->spillWrite > r->spillRead && (r->held.empty() || r->heldBytes < r->heldMost / 2)) {
        const int u = UnspillPacket(r);
        if (u < 0) return u;
    }
    if (r->spillWrite == r->spillRead && !r->late.empty()) {
        r->held.insert(r->held.end(), r->late.begin(), r->late.end());
        r->late.clear();
        r->heldBytes += r->lateBytes;
        r->lateBytes = 0;
    }
    return 0;
}

}  // namespace

int KeepRemuxPacket(Remux *r, AVPacket *packet) {
    std::lock_guard<std::mutex> hold(r->lock);
    if (!r->keep || Target(r, packet->stream_index) < 0) {
        av_packet_unref(packet);
        return 0;
    }
    const bool spilled = r->spillWrite > r->spillRead;
    if (!r->spillFailed && (spilled || r->heldBytes + PacketBytes(packet) > r->heldMost)) {
        if (SpillPacket(r, packet)) {
            av_packet_unref(packet);
            return 0;
        }
        // No room on disk either: the rest is held in memory, after what
        // the file holds.
        r->spillFailed = true;
    }
    AVPacket *copy = av_packet_alloc();
    if (copy == nullptr) {
        av_packet_unref(packet);
        return AVERROR(ENOMEM);
    }
    av_packet_move_ref(copy, packet);
    (spilled ? r->lateBytes : r->heldBytes) += PacketBytes(copy);
    (spilled ? r->late : r->held).push_back(copy);
    return 0;
}

size_t RemuxHeldBytes(Remux *r) {
    std::lock_guard<std::mutex> hold(r->lock);
    return r->heldBytes + r->lateBytes;
}

bool RemuxHasStreams(const Remux *r) { return r != nullptr && r->keep; }

namespace {

// A FLAC metadata block's length field has 24 bits; a picture block holds
// its picture after its fields (type, MIME type, description, size, depth,
// colours, length: 32 bytes) and the two strings, which take no more than
// the rest of the room here.
constexpr uint64_t FLAC_BLOCK_MAX = 0xFFFFFF;
constexpr uint64_t FLAC_PICTURE_FIELDS = 32 + 256;

// The formats that hold a cover (an attached picture) beside their audio.
bool HoldsCover(const AVOutputFormat *format) {
    for (const char *name : {"mp3", "ipod", "mp4", "mov", "flac", "matroska"})
        if (std::strcmp(format->name, name) == 0) return true;
    return false;
}

bool IsAttachment(const AVStream *st) { return st->codecpar->codec_type == AVMEDIA_TYPE_ATTACHMENT; }

bool IsMovFamily(const AVOutputFormat *format) {
    return std::strcmp(format->name, "mp4") == 0 || std::strcmp(format->name, "mov") == 0 ||
           std::strcmp(format->name, "ipod") == 0;
}

// Whether the muxer of `format` takes the stream `st` as it is.  A cover
// is not a video track: the formats that hold one take it as a picture.
bool Holds(const AVOutputFormat *format, const AVStream *st) {
    if (IsAttachment(st)) return std::strcmp(format->name, "matroska") == 0;
    const AVCodecID id = st->codecpar->codec_id;
    if ((st->disposition & AV_DISPOSITION_ATTACHED_PIC) && HoldsCover(format) &&
        (id == AV_CODEC_ID_PNG || id == AV_CODEC_ID_MJPEG || id == AV_CODEC_ID_BMP))
        return true;
    return avformat_query_codec(format, st->codecpar->codec_id, FF_COMPLIANCE_NORMAL) != 0;
}

// The rotation a video is shown with, in degrees (its display matrix), or
// 0.  Only the MP4 family's muxers write it: FFmpeg's Matroska and WebM
// muxers leave it out.
double Rotation(const AVStream *st) {
    for (int k = 0; k < st->nb_side_data; ++k) {
        const AVPacketSideData &sd = st->side_data[k];
        if (sd.type != AV_PKT_DATA_DISPLAYMATRIX || sd.size < 9 * sizeof(int32_t)) continue;
        const double degrees = av_display_rotation_get(reinterpret_cast<const int32_t *>(sd.data));
        return degrees == degrees ? degrees + 0.0 : 0;  // as ffprobe gives it; NaN: none
    }
    return 0;
}

bool IsText(const AVStream *st) {
    const AVCodecDescriptor *d = avcodec_descriptor_get(st->codecpar->codec_id);
    return st->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE && d != nullptr && (d->props & AV_CODEC_PROP_TEXT_SUB);
}

// Whether a container of `format` takes the stream `st` as the remux
// writes it: as it is, as text in its own text format, and with its
// rotation.
bool TakesStream(const AVOutputFormat *format, const AVStream *st) {
    if (Rotation(st) != 0 && !IsMovFamily(format)) return false;
    if (IsAttachment(st)) return std::strcmp(format->name, "matroska") == 0;
    if (avformat_query_codec(format, st->codecpar->codec_id, FF_COMPLIANCE_NORMAL) == 1) return true;
    return IsText(st) && (format->subtitle_codec != AV_CODEC_ID_NONE || IsMovFamily(format));
}

bool MadeAgain(const AVFormatContext *input, const AVStream *st);

// The formats quorbel writes that hold every stream of `input` the remux
// keeps (its audio made again), for a refusal's advice: ".mkv", ".mp4 or
// .mov", or "" when none does.
std::string WholeHolder(const AVFormatContext *input, int audio) {
    static const char *const containers[][2] = {{"matroska", ".mkv"}, {"mp4", ".mp4"}, {"mov", ".mov"}};
    std::string holders;
    for (const auto &c : containers) {
        const AVOutputFormat *format = av_guess_format(c[0], nullptr, nullptr);
        if (format == nullptr) continue;
        bool all = true;
        for (unsigned i = 0; all && i < input->nb_streams; ++i)
            if (int(i) != audio && !MadeAgain(input, input->streams[i])) all = TakesStream(format, input->streams[i]);
        if (all) holders += (holders.empty() ? "" : " or ") + std::string(c[1]);
    }
    return holders;
}

// "stream 2 (subtitle: hdmv_pgs_subtitle)", "stream 3 (attachment 'font.ttf')".
std::string StreamName(const AVStream *st, unsigned index) {
    const char *type = av_get_media_type_string(st->codecpar->codec_type);
    std::string what = type != nullptr ? type : "data";
    const AVDictionaryEntry *file = av_dict_get(st->metadata, "filename", nullptr, 0);
    if (IsAttachment(st) && file != nullptr) return "stream " + std::to_string(index) + " (" + what + " '" + file->value + "')";
    std::string codec = avcodec_get_name(st->codecpar->codec_id);
    if (st->codecpar->codec_id == AV_CODEC_ID_NONE && st->codecpar->codec_tag != 0) {
        char fourcc[AV_FOURCC_MAX_STRING_SIZE] = {};
        codec = av_fourcc_make_string(fourcc, st->codecpar->codec_tag);
    }
    return "stream " + std::to_string(index) + " (" + what + ": " + codec + ")";
}

// Streams of an MP4 or MOV that its muxer makes again from what the
// output keeps: the timecode track from the video's "timecode" tag, the
// chapter track from the chapters.
bool MadeAgain(const AVFormatContext *input, const AVStream *st) {
    const AVCodecParameters *p = st->codecpar;
    if (p->codec_type != AVMEDIA_TYPE_DATA) return false;
    if (p->codec_tag == MKTAG('t', 'm', 'c', 'd')) return true;
    return p->codec_id == AV_CODEC_ID_BIN_DATA && p->codec_tag == MKTAG('t', 'e', 'x', 't') && input->nb_chapters > 0;
}

// The converter of the text subtitles `from` into the text format of
// `out`'s container, with `to`'s parameters set; null when they are no
// text or the container has no text format.
SubtitleConverter *NewConverter(const AVStream *from, const AVFormatContext *out, AVStream *to, int *error) {
    *error = 0;
    const AVCodecDescriptor *d = avcodec_descriptor_get(from->codecpar->codec_id);
    const AVCodecID target = out->oformat->subtitle_codec != AV_CODEC_ID_NONE ? out->oformat->subtitle_codec
                             : IsMovFamily(out->oformat)                     ? AV_CODEC_ID_MOV_TEXT
                                                                             : AV_CODEC_ID_NONE;
    if (d == nullptr || !(d->props & AV_CODEC_PROP_TEXT_SUB) || target == AV_CODEC_ID_NONE) return nullptr;
    const AVCodecDescriptor *t = avcodec_descriptor_get(target);
    const AVCodec *decoder = avcodec_find_decoder(from->codecpar->codec_id);
    const AVCodec *encoder = avcodec_find_encoder(target);
    if (t == nullptr || !(t->props & AV_CODEC_PROP_TEXT_SUB) || decoder == nullptr || encoder == nullptr) return nullptr;
    SubtitleConverter *c = new (std::nothrow) SubtitleConverter;
    if (c == nullptr) {
        *error = AVERROR(ENOMEM);
        return nullptr;
    }
    c->decoder = avcodec_alloc_context3(decoder);
    c->encoder = avcodec_alloc_context3(encoder);
    int r = c->decoder != nullptr && c->encoder != nullptr ? 0 : AVERROR(ENOMEM);
    if (r >= 0) r = avcodec_parameters_to_context(c->decoder, from->codecpar);
    if (r >= 0) {
        c->decoder->pkt_timebase = from->time_base;
        r = avcodec_open2(c->decoder, decoder, nullptr);
    }
    if (r >= 0 && c->decoder->subtitle_header != nullptr) {
        // The styles the text refers to (an ASS header).
        const int size = c->decoder->subtitle_header_size;
        c->encoder->subtitle_header = static_cast<uint8_t *>(av_mallocz(size_t(size) + 1));
        if (c->encoder->subtitle_header == nullptr) r = AVERROR(ENOMEM);
        else std::memcpy(c->encoder->subtitle_header, c->decoder->subtitle_header, size_t(size));
        c->encoder->subtitle_header_size = size;
    }
    if (r >= 0) {
        c->encoder->time_base = AV_TIME_BASE_Q;
        if (out->oformat->flags & AVFMT_GLOBALHEADER) c->encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        r = avcodec_open2(c->encoder, encoder, nullptr);
    }
    if (r >= 0) r = avcodec_parameters_from_context(to->codecpar, c->encoder);
    if (r < 0) {
        FreeConverter(&c);
        *error = r;
    }
    return c;
}

// Copies the side data of `from` (a phone video's rotation, ...) to `to`.
int CopySideData(const AVStream *from, AVStream *to) {
    for (int k = 0; k < from->nb_side_data; ++k) {
        const AVPacketSideData &sd = from->side_data[k];
        uint8_t *data = av_stream_new_side_data(to, sd.type, sd.size);
        if (data == nullptr) return AVERROR(ENOMEM);
        std::memcpy(data, sd.data, sd.size);
    }
    return 0;
}

}  // namespace

namespace {

// The input's codec tag (hvc1 or hev1 for HEVC, tx3g or text for a
// QuickTime text track) where the muxer takes it for that codec, as
// `ffmpeg -c copy` keeps it; else 0, for the muxer's own.
uint32_t KeptCodecTag(const AVOutputFormat *format, const AVCodecParameters *from) {
    unsigned int own = 0;
    if (from->codec_tag == 0) return 0;
    if (format->codec_tag == nullptr || av_codec_get_id(format->codec_tag, from->codec_tag) == from->codec_id ||
        av_codec_get_tag2(format->codec_tag, from->codec_id, &own) == 0)
        return from->codec_tag;
    return 0;
}

}  // namespace

int AddRemuxStreams(Remux *r, AVFormatContext *out, const char *extension, const AVCodec *codec, bool container,
                    AVStream **audio, std::string *refusal) {
    *audio = nullptr;
    const unsigned count = r != nullptr && r->keep ? r->input->nb_streams : 0;
    std::vector<int> map(count, -1);
    std::vector<SubtitleConverter *> convert(count, nullptr);
    int result = 0;
    for (unsigned i = 0; result == 0 && (i < count || *audio == nullptr); ++i) {
        if (i >= count || int(i) == r->audio) {
            if (*audio == nullptr) *audio = avformat_new_stream(out, codec);
            if (*audio == nullptr) {
                result = AVERROR(ENOMEM);
                break;
            }
            if (i < count) {
                // The stream's tags (language, title, handler name), but
                // not those of the encoding it had.
                const AVStream *from = r->input->streams[i];
                (*audio)->disposition = from->disposition;
                av_dict_copy(&(*audio)->metadata, from->metadata, 0);
                av_dict_set(&(*audio)->metadata, "vendor_id", nullptr, 0);
                av_dict_set(&(*audio)->metadata, "encoder", nullptr, 0);
            }
            continue;
        }
        const AVStream *from = r->input->streams[i];
        const bool cover = (from->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
        // An audio format keeps the audio, its tags and its cover.
        if ((!container || !r->all) && !(cover && HoldsCover(out->oformat))) continue;
        if (MadeAgain(r->input, from)) continue;
        const std::string holder = WholeHolder(r->input, r->audio);
        const std::string advice = holder.empty() ? "no format quorbel writes holds all of its streams"
                                                  : holder + " holds the whole file";
        if (!cover && Rotation(from) != 0 && !IsMovFamily(out->oformat)) {
            char degrees[32];
            std::snprintf(degrees, sizeof degrees, "%g", Rotation(from));
            *refusal = "its " + StreamName(from, i) + " is rotated by " + degrees + " degrees for display, which " +
                       extension + " cannot hold (FFmpeg's Matroska and WebM muxers write no rotation); " + advice;
            result = AVERROR(EINVAL);
            break;
        }
        // A FLAC picture block's length has 24 bits: its muxer drops a
        // larger cover without a word.
        if (cover && std::strcmp(out->oformat->name, "flac") == 0 &&
            uint64_t(from->attached_pic.size) + FLAC_PICTURE_FIELDS > FLAC_BLOCK_MAX) {
            *refusal = "its " + StreamName(from, i) + " is a cover of " + std::to_string(from->attached_pic.size) +
                       " bytes, more than the 16 MiB a FLAC picture block holds; .m4a, .mka and .mp3 hold it";
            result = AVERROR(EINVAL);
            break;
        }
        AVStream *to = nullptr;
        if (Holds(out->oformat, from)) {
            to = avformat_new_stream(out, nullptr);
            if (to == nullptr || avcodec_parameters_copy(to->codecpar, from->codecpar) < 0) {
                result = AVERROR(ENOMEM);
                break;
            }
            to->codecpar->codec_tag = KeptCodecTag(out->oformat, from->codecpar);
        } else if (from->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE) {
            to = avformat_new_stream(out, nullptr);
            if (to == nullptr) {
                result = AVERROR(ENOMEM);
                break;
            }
            convert[i] = NewConverter(from, out, to, &result);
            if (result < 0) break;
        }
        if (to == nullptr || (from->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE && !Holds(out->oformat, from) &&
                              convert[i] == nullptr)) {
            *refusal = "its " + StreamName(from, i) + " cannot be held by " + extension + "; " + advice;
            result = AVERROR(EINVAL);
            break;
        }
        // As ffmpeg copies a stream: its timing and frame rate (which the
        // timecode track of an MP4 or MOV is made from), its tags and its
        // side data.
        to->time_base = from->time_base;
        to->avg_frame_rate = from->avg_frame_rate;
        to->r_frame_rate = from->r_frame_rate;
        to->sample_aspect_ratio = from->sample_aspect_ratio;
        to->disposition = from->disposition;
        av_dict_copy(&to->metadata, from->metadata, 0);
        result = CopySideData(from, to);
        map[i] = to->index;
    }
    if (r != nullptr) {
        std::lock_guard<std::mutex> hold(r->lock);
        r->map = map;
        r->mapped = true;
        for (SubtitleConverter *&c : r->convert) FreeConverter(&c);
        r->convert = convert;
        // What the output does not take is not held any longer.
        bool any = false;
        for (const int m : map) any = any || m >= 0;
        for (auto p = r->held.begin(); p != r->held.end();) {
            if (Target(r, (*p)->stream_index) >= 0) {
                ++p;
                continue;
            }
            r->heldBytes -= PacketBytes(*p);
            av_packet_free(&*p);
            p = r->held.erase(p);
        }
        if (!any) r->keep = false;
    } else {
        for (SubtitleConverter *&c : convert) FreeConverter(&c);
    }
    return result;
}

int CopyRemuxTags(const Remux *r, AVFormatContext *out, AVStream *audio) {
    if (r == nullptr) return 0;
    av_dict_copy(&out->metadata, r->input->metadata, 0);
    if (r->audio >= 0) av_dict_copy(&out->metadata, r->input->streams[r->audio]->metadata, AV_DICT_DONT_OVERWRITE);
    // What describes the input's own encoding and container, not the
    // recording: the muxer writes its own.
    static const char *const dropped[] = {"encoder",       "handler_name",      "vendor_id",
                                          "major_brand",   "minor_version",     "compatible_brands",
                                          "duration"};
    for (const char *key : dropped) av_dict_set(&out->metadata, key, nullptr, 0);
    // Ogg and Opus keep their tags with the stream.
    const char *name = out->oformat->name;
    if (std::strcmp(name, "ogg") == 0 || std::strcmp(name, "opus") == 0) av_dict_copy(&audio->metadata, out->metadata, 0);
    // The chapters, where the format keeps them.
    const AVFormatContext *in = r->input;
    if (in->nb_chapters == 0) return 0;
    AVChapter **chapters = static_cast<AVChapter **>(av_calloc(in->nb_chapters, sizeof *chapters));
    if (chapters == nullptr) return AVERROR(ENOMEM);
    out->chapters = chapters;
    for (unsigned c = 0; c < in->nb_chapters; ++c) {
        AVChapter *to = static_cast<AVChapter *>(av_mallocz(sizeof *to));
        if (to == nullptr) return AVERROR(ENOMEM);
        const AVChapter *from = in->chapters[c];
        to->id = from->id;
        to->time_base = from->time_base;
        to->start = from->start;
        to->end = from->end;
        av_dict_copy(&to->metadata, from->metadata, 0);
        out->chapters[out->nb_chapters++] = to;
    }
    return 0;
}

int64_t RemuxStart(const Remux *r, AVRational timeBase) {
    return av_rescale_q(r->start, AVRational{1, r->startRate}, timeBase);
}

namespace {

// The subtitle in `packet` converted and written as output stream
// `target`, as ffmpeg writes a converted subtitle: its time is that of its
// display, its duration the display's.  A packet that does not decode
// (damaged) is skipped.  0 or the muxer's negative AVERROR.
int ConvertSubtitle(Remux *r, SubtitleConverter *c, const AVPacket *packet, AVFormatContext *out, int target) {
    constexpr size_t MOST_BYTES = 1 << 20;  // of one encoded subtitle
    AVSubtitle sub;
    int got = 0;
    if (avcodec_decode_subtitle2(c->decoder, &sub, &got, const_cast<AVPacket *>(packet)) < 0 || !got) return 0;
    if (sub.pts == AV_NOPTS_VALUE && packet->pts != AV_NOPTS_VALUE)
        sub.pts = av_rescale_q(packet->pts, c->decoder->pkt_timebase, AV_TIME_BASE_Q);
    if (sub.pts != AV_NOPTS_VALUE) sub.pts += av_rescale_q(sub.start_display_time, AVRational{1, 1000}, AV_TIME_BASE_Q);
    sub.end_display_time -= sub.start_display_time;
    sub.start_display_time = 0;
    r->encoded.resize(MOST_BYTES);
    const int size = avcodec_encode_subtitle(c->encoder, r->encoded.data(), int(r->encoded.size()), &sub);
    int result = 0;
    if (size < 0) {
        // An event the encoder cannot hold is refused, never left out
        // (mov_text holds 65535 bytes of text in one).
        size_t text = 0;
        for (unsigned k = 0; k < sub.num_rects; ++k) {
            // An ASS event's text follows its eight fields (ReadOrder,
            // Layer, Style, ...).
            const char *ass = sub.rects[k]->ass;
            for (int field = 0; ass != nullptr && field < 8; ++field) {
                ass = std::strchr(ass, ',');
                if (ass != nullptr) ++ass;
            }
            if (ass != nullptr) text += std::strlen(ass);
        }
        const AVStream *from = r->input->streams[packet->stream_index];
        const char *codec = avcodec_get_name(c->encoder->codec_id);
        char why[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(size, why, sizeof why);
        r->refusal = "its " + StreamName(from, unsigned(packet->stream_index)) + " has an event " +
                     (c->encoder->codec_id == AV_CODEC_ID_MOV_TEXT && text > 0xFFFF
                          ? std::string("of more than 65535 bytes of text, which ") + codec + " cannot hold"
                          : std::string("that ") + codec + " cannot hold (" + why + ")") +
                     "; .mkv holds it";
        avsubtitle_free(&sub);
        return AVERROR(EINVAL);
    }
    AVPacket *q = size > 0 ? av_packet_alloc() : nullptr;
    if (q != nullptr && av_new_packet(q, size) == 0) {
        std::memcpy(q->data, r->encoded.data(), size_t(size));
        const AVRational to = out->streams[target]->time_base;
        q->pts = q->dts = sub.pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(sub.pts, AV_TIME_BASE_Q, to);
        q->duration = av_rescale_q(sub.end_display_time, AVRational{1, 1000}, to);
        q->stream_index = target;
        result = av_interleaved_write_frame(out, q);
    } else if (size > 0) {
        result = AVERROR(ENOMEM);
    }
    av_packet_free(&q);
    avsubtitle_free(&sub);
    return result;
}

}  // namespace

const std::string &RemuxRefusal(const Remux *r) { return r->refusal; }

int CopyRemuxPackets(Remux *r, AVFormatContext *out, int64_t until, AVRational timeBase) {
    for (;;) {
        AVPacket *p = nullptr;
        int target = -1;
        {
            std::lock_guard<std::mutex> hold(r->lock);
            const int u = Unspill(r);
            if (u < 0) return u;
            if (r->held.empty()) return 0;
            p = r->held.front();
            target = Target(r, p->stream_index);
            const AVRational from = r->input->streams[p->stream_index]->time_base;
            const int64_t t = p->dts != AV_NOPTS_VALUE ? p->dts : p->pts;
            if (target >= 0 && until != AV_NOPTS_VALUE && t != AV_NOPTS_VALUE &&
                av_compare_ts(t, from, until, timeBase) > 0)
                return 0;
            r->held.pop_front();
            r->heldBytes -= PacketBytes(p);
        }
        SubtitleConverter *converter =
            target >= 0 && size_t(p->stream_index) < r->convert.size() ? r->convert[size_t(p->stream_index)] : nullptr;
        if (converter != nullptr) {
            const int written = ConvertSubtitle(r, converter, p, out, target);
            av_packet_free(&p);
            if (written < 0) return written;
        } else if (target >= 0) {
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
