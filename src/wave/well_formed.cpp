// SPDX-License-Identifier: MIT
// Recognising the canonical layout, and rewriting it where the effect would
// not give a well-formed output from it.
#include "wave/well_formed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "wave/fd_io.h"
#include "wave/le_bytes.h"
#include "quorbel.h"
#include "wave/wav_header.h"

namespace quorbel {
namespace {

constexpr size_t HEADER_SIZE = WAV_HEADER_SIZE;
constexpr uint64_t MAX_DATA_SIZE = 0xFFFFFFFFu - 36;  // the RIFF size, data + 36, has 32 bits
constexpr uint32_t MAX_CHANNELS = 0x7FFF;             // the block alignment, 2 x channels, has 16 bits
constexpr uint32_t MAX_SAMPLE_RATE = 0x7FFFFFFF;      // the effect reads the rate as a signed 32-bit value
constexpr uint64_t MAX_BYTE_RATE = 0xFFFFFFFFu;       // 2 x channels x rate, 32 bits

// Data sizes that writers of streams put in the header, since a stream
// cannot know its length: -1 (ffmpeg), 0x7FFFF000 (sox), and INT32_MAX.
bool MarksUnknownLength(uint32_t size) { return size == 0xFFFFFFFFu || size == 0x7FFFF000u || size == 0x7FFFFFFFu; }

// A data size that marks an unknown length, or such a mark in whole frames
// of `frameBytes`, as the effect writes it again in the header of a stream
// it makes from one (channels x N x 2 bytes): quorbel's own streams read
// back as streams.
bool MarksUnknownDataSize(uint32_t size, uint32_t frameBytes) {
    for (const uint32_t mark : {0xFFFFFFFFu, 0x7FFFF000u, 0x7FFFFFFFu})
        if (size == mark || size == mark / frameBytes * frameBytes) return true;
    return false;
}

bool IsCanonicalHeader(const unsigned char *h) {
    return std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WAVE", 4) == 0 &&
           std::memcmp(h + 12, "fmt ", 4) == 0 && GetLe32(h + 16) == 16 &&  // fmt chunk of 16 bytes
           GetLe16(h + 20) == 1 &&                                           // PCM
           GetLe16(h + 34) == 16 &&                                          // 16 bits per sample
           std::memcmp(h + 36, "data", 4) == 0;
}

// False, with the field named in *error, when a 16-bit PCM WAVE header
// cannot hold this channel count and sample rate.
bool CheckFormat(uint64_t channels, uint64_t sampleRate, const std::string &name, std::string *error) {
    if (channels == 0) {
        *error = name + " declares 0 channels";
    } else if (channels > MAX_CHANNELS) {
        *error = name + " has " + std::to_string(channels) + " channels; a 16-bit WAVE file holds at most " +
                 std::to_string(MAX_CHANNELS) + " (its block alignment has 16 bits)";
    } else if (sampleRate == 0) {
        *error = name + " declares a sample rate of 0 Hz";
    } else if (sampleRate > MAX_SAMPLE_RATE) {
        *error = name + " declares a sample rate of " + std::to_string(sampleRate) +
                 " Hz; a WAVE file holds at most " + std::to_string(MAX_SAMPLE_RATE) + " Hz";
    } else if (2 * channels * sampleRate > MAX_BYTE_RATE) {
        *error = name + ": " + std::to_string(channels) + " channels at " + std::to_string(sampleRate) +
                 " Hz give a byte rate of " + std::to_string(2 * channels * sampleRate) +
                 ", more than the 32 bits of a WAVE header's byte rate hold";
    } else {
        return true;
    }
    return false;
}

std::string TooLong(const std::string &name, uint64_t dataBytes) {
    return name + " would give " + std::to_string(dataBytes) +
           " bytes of samples; a WAVE file holds less than 4 GiB (" + std::to_string(MAX_DATA_SIZE) + " bytes)";
}


std::string CannotWrite(const std::string &copyName, const std::string &name) {
    return "cannot write " + copyName + " (the 16-bit copy of " + name + "): " + std::strerror(errno);
}

}  // namespace

bool WaveHolds(uint64_t channels, uint64_t sampleRate, uint64_t dataBytes, const std::string &name, std::string *error) {
    if (!CheckFormat(channels, sampleRate, name, error)) return false;
    if (dataBytes != UINT64_MAX && dataBytes > MAX_DATA_SIZE) {
        *error = TooLong(name, dataBytes);
        return false;
    }
    return true;
}

namespace {

// What the first `got` bytes of an input say before its length is known:
// CANONICAL (with the format checked), OTHER, NOT_AUDIO or REFUSED.
InputKind InspectHeader(const unsigned char *h, size_t got, const std::string &name, std::string *error) {
    if (got == 0) {
        *error = name + " is empty";
        return InputKind::NOT_AUDIO;
    }
    if (got < HEADER_SIZE) {
        if (got >= 4 && std::memcmp(h, "RIFF", 4) == 0) {
            *error = name + " is shorter than the 44-byte header of a WAVE file";
            return InputKind::NOT_AUDIO;
        }
        return InputKind::OTHER;
    }
    if (!IsCanonicalHeader(h)) return InputKind::OTHER;
    if (!CheckFormat(GetLe16(h + 22), GetLe32(h + 24), name, error)) return InputKind::REFUSED;
    return InputKind::CANONICAL;
}

}  // namespace

InputKind InspectInput(int fd, const std::string &name, CanonicalLayout *layout, std::string *error) {
    struct stat st;
    unsigned char h[HEADER_SIZE];
    const ssize_t got = fstat(fd, &st) == 0 ? ReadAt(fd, h, HEADER_SIZE, 0) : -1;
    if (got < 0) {
        *error = "cannot read " + name + ": " + std::strerror(errno);
        return InputKind::UNREADABLE;
    }
    const InputKind kind = InspectHeader(h, size_t(got), name, error);
    if (kind != InputKind::CANONICAL) return kind;

    const uint32_t channels = GetLe16(h + 22), sampleRate = GetLe32(h + 24);
    const uint64_t available = uint64_t(st.st_size) - HEADER_SIZE;
    const uint32_t declared = GetLe32(h + 40), riffSize = GetLe32(h + 4);
    // A stream's writer marks the data size, or the RIFF size with a data
    // size to match, as unknown: the samples are what is there.
    const bool unknownLength =
        MarksUnknownDataSize(declared, 2 * channels) || (MarksUnknownLength(riffSize) && declared > available);
    const uint64_t frameBytes = 2 * uint64_t(channels);
    const uint64_t dataBytes = (unknownLength ? available : declared) / frameBytes * frameBytes;
    if (dataBytes > MAX_DATA_SIZE) {
        *error = TooLong(name, dataBytes);
        return InputKind::REFUSED;
    }
    layout->channels = channels;
    layout->sampleRate = sampleRate;
    layout->declaredBytes = dataBytes;
    layout->dataBytes = PaddedDataBytes(available, dataBytes, uint32_t(frameBytes));
    layout->copyBytes = (available < layout->dataBytes ? available : layout->dataBytes) & ~uint64_t(1);
    // The effect reads every word to the end of the file, pads single words
    // with zeros up to the declared size, and ends a short two-channel file
    // in half a frame: as it is, the file must hold exactly its declared
    // frames (an odd last byte is ignored), or be a short mono file whose
    // padding the effect writes.
    layout->direct = !unknownLength && available <= dataBytes + 1 &&
                     (available >= dataBytes || (channels == 1 && layout->dataBytes == dataBytes));
    return InputKind::CANONICAL;
}

InputKind InspectStreamHeader(const unsigned char *header, size_t got, const std::string &name, StreamLayout *layout,
                              std::string *error) {
    const InputKind kind = InspectHeader(header, got, name, error);
    if (kind != InputKind::CANONICAL) return kind;
    const uint32_t declared = GetLe32(header + 40), riffSize = GetLe32(header + 4);
    layout->frameBytes = 2 * uint32_t(GetLe16(header + 22));
    if (MarksUnknownDataSize(declared, layout->frameBytes)) {
        layout->dataBytes = UINT64_MAX;
        layout->padded = false;
        return kind;
    }
    layout->dataBytes = declared / layout->frameBytes * layout->frameBytes;
    if (layout->dataBytes > MAX_DATA_SIZE) {
        *error = TooLong(name, layout->dataBytes);
        return InputKind::REFUSED;
    }
    // With the RIFF size marked unknown, a stream that ends early ends there,
    // as a file saved from it does.
    layout->padded = !MarksUnknownLength(riffSize);
    return kind;
}

namespace {

constexpr size_t RIFF_HEADER_SIZE = 12;   // "RIFF", its size, "WAVE"
constexpr size_t CHUNK_HEADER_SIZE = 8;   // tag, size
constexpr uint32_t FMT_PCM_SIZE = 16;     // the fields every PCM "fmt " has
constexpr uint32_t FMT_EXTENSIBLE_SIZE = 40;
constexpr uint32_t EXTENSION_SIZE = 22;   // valid bits, channel mask, sub-format GUID
constexpr uint16_t TAG_PCM = 1;
constexpr uint16_t TAG_FLOAT = 3;
constexpr uint16_t TAG_EXTENSIBLE = 0xFFFE;

// The tail of every sub-format GUID of WAVE_FORMAT_EXTENSIBLE that stands
// for a plain format tag (after its first four bytes: the tag, in 32 bits).
constexpr unsigned char GUID_TAIL[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Reads the "fmt " body `f` of `size` bytes into *format; false when it is
// no PCM a stream is read as, sample for sample, as FFmpeg reads it.
bool ParsePcmFormat(const unsigned char *f, uint32_t size, WaveStreamFormat *format) {
    uint16_t tag = GetLe16(f);
    const uint32_t channels = GetLe16(f + 2), sampleRate = GetLe32(f + 4), align = GetLe16(f + 12);
    uint32_t bits = GetLe16(f + 14);
    if (tag == TAG_EXTENSIBLE) {
        // The valid bits are the sample's, when given; only all of the
        // container's are taken.
        if (size < FMT_EXTENSIBLE_SIZE || GetLe16(f + 16) < EXTENSION_SIZE) return false;
        const uint32_t valid = GetLe16(f + 18);
        if (valid != 0 && valid != bits) return false;
        if (GetLe16(f + 26) != 0 || std::memcmp(f + 28, GUID_TAIL, sizeof GUID_TAIL) != 0) return false;
        tag = GetLe16(f + 24);
    }
    const bool integer = tag == TAG_PCM && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    const bool floating = tag == TAG_FLOAT && (bits == 32 || bits == 64);
    std::string unused;
    if (!(integer || floating) || align != channels * (bits / 8) || !CheckFormat(channels, sampleRate, "", &unused))
        return false;
    format->channels = channels;
    format->sampleRate = sampleRate;
    format->bits = bits;
    format->floating = floating;
    return true;
}

}  // namespace

WaveWalk WalkWaveStream(const unsigned char *h, size_t got, size_t *need, WaveStreamFormat *format) {
    if (got < RIFF_HEADER_SIZE) {
        *need = RIFF_HEADER_SIZE;
        return WaveWalk::MORE;
    }
    if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0) return WaveWalk::OTHER;
    bool formatFound = false;
    for (size_t at = RIFF_HEADER_SIZE;;) {
        if (at + CHUNK_HEADER_SIZE > WAVE_STREAM_HEADER_MAX) return WaveWalk::OTHER;
        if (at + CHUNK_HEADER_SIZE > got) {
            *need = at + CHUNK_HEADER_SIZE;
            return WaveWalk::MORE;
        }
        const uint32_t size = GetLe32(h + at + 4);
        const size_t body = at + CHUNK_HEADER_SIZE;
        if (std::memcmp(h + at, "data", 4) == 0) {
            if (!formatFound) return WaveWalk::OTHER;
            const uint32_t frameBytes = format->channels * (format->bits / 8);
            format->dataStart = body;
            format->layout.frameBytes = frameBytes;
            // 0 and 0xFFFFFFFF: the writer could not know the length.
            format->layout.dataBytes = size == 0 || size == 0xFFFFFFFFu ? UINT64_MAX : size / frameBytes * frameBytes;
            format->layout.padded = false;
            return WaveWalk::PCM;
        }
        // A LIST chunk holds its list's type at least: FFmpeg's reader
        // refuses a shorter one, and so the stream is left to it, for one
        // verdict whether the bytes come from a file or a pipe.
        if (std::memcmp(h + at, "LIST", 4) == 0 && size < 4) return WaveWalk::OTHER;
        // The next chunk's header, past this chunk's body and its pad byte.
        const uint64_t next = uint64_t(body) + size + (size & 1);
        if (next + CHUNK_HEADER_SIZE > WAVE_STREAM_HEADER_MAX) return WaveWalk::OTHER;
        if (next + CHUNK_HEADER_SIZE > got) {
            *need = size_t(next) + CHUNK_HEADER_SIZE;
            return WaveWalk::MORE;
        }
        if (std::memcmp(h + at, "fmt ", 4) == 0 && !formatFound) {
            if (size < FMT_PCM_SIZE || !ParsePcmFormat(h + body, size, format)) return WaveWalk::OTHER;
            formatFound = true;
        }
        at = size_t(next);
    }
}

uint64_t PaddedDataBytes(uint64_t heldBytes, uint64_t dataBytes, uint32_t frameBytes) {
    if (heldBytes >= dataBytes || dataBytes - heldBytes <= PAD_BYTES_MAX || frameBytes == 0) return dataBytes;
    return heldBytes / frameBytes * frameBytes;
}

std::string ShortInputWarning(const std::string &name, uint64_t heldBytes, uint64_t dataBytes, uint32_t frameBytes) {
    if (heldBytes >= dataBytes || frameBytes == 0) return "";
    const std::string shortBy =
        "warning: " + name + " holds " + std::to_string(heldBytes / frameBytes) + " of the " + std::to_string(dataBytes / frameBytes) +
        " frames it declares (cut short); ";
    if (PaddedDataBytes(heldBytes, dataBytes, frameBytes) == dataBytes)
        return shortBy + "the missing frames are processed as silence";
    return shortBy + "the output holds only those, as silence for the missing ones would be more than " +
           std::to_string(PAD_BYTES_MAX >> 30) + " GiB";
}

int WriteCanonicalCopy(int inputFd, const CanonicalLayout &layout, int outputFd, const std::string &name,
                        const std::string &copyName, std::string *error) {
    unsigned char block[65536];
    WavInfo info;
    info.channels = uint16_t(layout.channels);
    info.sampleRate = int32_t(layout.sampleRate);
    info.dataSize = uint32_t(layout.dataBytes);
    info.frameCount = uint32_t(layout.dataBytes / (2 * layout.channels));
    BuildWavHeader(info, block);
    if (!WriteAll(outputFd, block, HEADER_SIZE)) {
        *error = CannotWrite(copyName, name);
        return QUORBEL_ERR_OUTPUT_WRITE;
    }
    for (uint64_t done = 0; done < layout.copyBytes;) {
        const uint64_t left = layout.copyBytes - done;
        const size_t want = left < sizeof block ? size_t(left) : sizeof block;
        const ssize_t got = ReadAt(inputFd, block, want, HEADER_SIZE + done);
        if (got <= 0) {
            *error = "cannot read " + name + ": " + (got < 0 ? std::strerror(errno) : "it shrank while being read");
            return QUORBEL_ERR_INPUT_READ;
        }
        if (!WriteAll(outputFd, block, size_t(got))) {
            *error = CannotWrite(copyName, name);
            return QUORBEL_ERR_OUTPUT_WRITE;
        }
        done += uint64_t(got);
    }
    if (ftruncate(outputFd, off_t(HEADER_SIZE + layout.dataBytes)) != 0) {
        *error = CannotWrite(copyName, name);
        return QUORBEL_ERR_OUTPUT_WRITE;
    }
    return QUORBEL_OK;
}

}  // namespace quorbel
