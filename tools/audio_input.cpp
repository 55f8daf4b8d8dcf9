// Recognising the canonical layout, and converting everything else with
// libsndfile when the build has it.
#include "audio_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if QUORBEL_HAVE_SNDFILE
#include <sndfile.h>
#endif

namespace quorbel_tool {
namespace {

constexpr size_t HEADER_SIZE = 44;  // RIFF header (12) + fmt chunk (8 + 16) + data chunk header (8)

// The bytes are put together by shifts, so the result is little-endian as in the file, whatever
// the host's byte order or the alignment of p.
uint16_t GetU16(const unsigned char *p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t GetU32(const unsigned char *p) {
    // Each byte is widened before the shift; otherwise it would be promoted to int, and a top byte
    // of 0x80 or more would be shifted into the sign bit.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Needs HEADER_SIZE readable bytes at h. Only the layout and sample format are tested; the sizes,
// channel count and sample rate play no part in the answer.
bool IsCanonicalHeader(const unsigned char *h) {
    return std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WAVE", 4) == 0 &&
           std::memcmp(h + 12, "fmt ", 4) == 0 && GetU32(h + 16) == 16 &&  // fmt chunk of 16 bytes
           GetU16(h + 20) == 1 &&                                           // PCM
           GetU16(h + 34) == 16 &&                                          // 16 bits per sample
           std::memcmp(h + 36, "data", 4) == 0;
}

std::string Quoted(const char *name) { return std::string("'") + name + "'"; }

// Reads up to `size` bytes at offset 0; returns the count or -1.
ssize_t ReadStart(int fd, unsigned char *buffer, size_t size) {
    // pread leaves the descriptor's own offset alone and may return fewer bytes than asked, hence
    // the loop. A count below `size` means the file ended early; an empty file gives 0, not an
    // error.
    size_t got = 0;
    while (got < size) {
        const ssize_t n = pread(fd, buffer + got, size - got, off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += size_t(n);
    }
    return ssize_t(got);
}

#if QUORBEL_HAVE_SNDFILE
void PutU16(unsigned char *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void PutU32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// write may accept only part of the buffer, so the loop moves on by what was taken. On false,
// errno still holds the cause, which callers put in their message.
bool WriteAll(int fd, const unsigned char *bytes, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        bytes += n;
        size -= size_t(n);
    }
    return true;
}

// libsndfile's clipping conversion of a normalised sample to 16 bits.
int16_t FloatToSample(double v) {
    const double scaled = v * 32768.0;
    // NaN fails both comparisons below and would reach lrint, which has no meaningful result for
    // it. Clipping comes before the cast for the same reason: 1.0 scales to 32768, one above the
    // int16_t range, and becomes 32767, while 0.5 becomes 16384.
    if (std::isnan(scaled)) return 0;
    if (scaled >= 32767.0) return 32767;
    if (scaled <= -32768.0) return -32768;
    return int16_t(std::lrint(scaled));
}

// The 44-byte header of a canonical 16-bit PCM file of `dataSize` bytes.
void BuildHeader(unsigned char *h, uint32_t channels, uint32_t sampleRate, uint32_t dataSize) {
    std::memcpy(h, "RIFF", 4);
    PutU32(h + 4, dataSize + 36);  // "WAVE" (4) + fmt chunk (8 + 16) + data chunk header (8)
    std::memcpy(h + 8, "WAVEfmt ", 8);
    PutU32(h + 16, 16);
    PutU16(h + 20, 1);
    PutU16(h + 22, channels);
    PutU32(h + 24, sampleRate);
    PutU32(h + 28, channels * sampleRate * 2);  // byte rate
    PutU16(h + 32, channels * 2);               // block alignment
    PutU16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    PutU32(h + 40, dataSize);
}

// For stereo, at 4 bytes a frame, this allows 1073741814 frames: 4294967256 data bytes, and
// 4294967292 once BuildHeader has added 36.
constexpr uint64_t MAX_DATA_SIZE = 0xFFFFFFFFu - 36;  // the RIFF size must fit in 32 bits
constexpr sf_count_t BLOCK_FRAMES = 4096;

struct SndFileCloser {
    SNDFILE *file;
    ~SndFileCloser() { sf_close(file); }
};
#endif

}  // namespace

#if QUORBEL_HAVE_SNDFILE
bool CanConvert() { return true; }
#else
bool CanConvert() { return false; }
#endif

InputKind InspectInput(const char *path, int *fd, std::string *error) {
    *fd = -1;
    // O_NONBLOCK keeps a FIFO without a writer from hanging; it is refused below.
    const int f = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (f < 0) {
        *error = "cannot open input " + Quoted(path) + ": " + std::strerror(errno);
        return InputKind::FAILED;
    }
    struct stat st;
    const char *reason = nullptr;
    if (fstat(f, &st) != 0)
        reason = std::strerror(errno);
    else if (S_ISDIR(st.st_mode))
        reason = std::strerror(EISDIR);
    else if (!S_ISREG(st.st_mode))
        reason = "not a regular file";
    if (reason != nullptr) {
        *error = "cannot open input " + Quoted(path) + ": " + reason;
        close(f);
        return InputKind::FAILED;
    }
    // Non-blocking mode was only wanted for the open itself, so the caller gets a descriptor
    // without it.
    const int flags = fcntl(f, F_GETFL);
    if (flags >= 0) fcntl(f, F_SETFL, flags & ~O_NONBLOCK);
    unsigned char header[HEADER_SIZE];
    const ssize_t got = ReadStart(f, header, HEADER_SIZE);
    if (got < 0) {
        *error = "cannot read input " + Quoted(path) + ": " + std::strerror(errno);
        // Closed only after the message is built, because close may change errno.
        close(f);
        return InputKind::FAILED;
    }
    *fd = f;
    // The length is tested first, since a file shorter than 44 bytes leaves the rest of `header`
    // uninitialised; such a file is OTHER. For both kinds the open descriptor now belongs to the
    // caller, whereas after FAILED *fd stays -1.
    return size_t(got) == HEADER_SIZE && IsCanonicalHeader(header) ? InputKind::CANONICAL : InputKind::OTHER;
}

#if QUORBEL_HAVE_SNDFILE
// Writes a zeroed header, then the samples block by block, and fills in the real header last, when
// the frame count is known. outputFd must be seekable, empty and positioned at 0. Neither
// descriptor is closed here, and after a failure the output may hold a partial file.
bool ConvertToCanonical(int inputFd, const char *name, int outputFd, std::string *error) {
    if (lseek(inputFd, 0, SEEK_SET) != 0) {
        *error = "cannot read input " + Quoted(name) + ": " + std::strerror(errno);
        return false;
    }
    SF_INFO info;
    // libsndfile requires the format field to be zero when opening for reading.
    std::memset(&info, 0, sizeof info);
    SNDFILE *file = sf_open_fd(inputFd, SFM_READ, &info, SF_FALSE);
    if (file == nullptr) {
        *error = Quoted(name) + " is not an audio file quorbel can read: " + sf_strerror(nullptr);
        return false;
    }
    SndFileCloser closer{file};
    const uint64_t channels = uint64_t(info.channels);
    // The header stores the channel count in 16 bits, and a zero count would make the divisions
    // below divide by zero.
    if (info.channels <= 0 || channels > 0xFFFF || info.samplerate <= 0) {
        *error = Quoted(name) + ": unsupported channel count or sample rate";
        return false;
    }
    // SF_COUNT_MAX stands for a length not known in advance; such input is let through here and
    // measured in the loop.
    if (info.frames != SF_COUNT_MAX && uint64_t(info.frames) > MAX_DATA_SIZE / (2 * channels)) {
        *error = Quoted(name) + " is too long for a 16-bit WAVE file (4 GiB of samples at most)";
        return false;
    }
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    // Floating-point files are read as double and clipped by FloatToSample; for other subtypes
    // libsndfile delivers 16-bit samples itself. Only the buffer for the chosen path gets a size.
    const bool floating = subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE;

    unsigned char header[HEADER_SIZE] = {};
    if (!WriteAll(outputFd, header, HEADER_SIZE)) {
        *error = std::string("cannot write temporary file: ") + std::strerror(errno);
        return false;
    }
    const size_t blockSamples = size_t(BLOCK_FRAMES) * size_t(channels);
    std::vector<short> samples(floating ? 0 : blockSamples);
    std::vector<double> values(floating ? blockSamples : 0);
    std::vector<unsigned char> bytes(2 * blockSamples);
    uint64_t frames = 0;
    for (;;) {
        const sf_count_t got = floating ? sf_readf_double(file, values.data(), BLOCK_FRAMES)
                                        : sf_readf_short(file, samples.data(), BLOCK_FRAMES);
        // Both end of input and a decoding error end the loop here; sf_error tells them apart
        // afterwards.
        if (got <= 0) break;
        const size_t count = size_t(got) * size_t(channels);
        for (size_t i = 0; i < count; ++i) {
            // The unsigned cast keeps the two's complement bits, so -2 becomes 0xFFFE and is
            // stored as FE FF.
            const uint16_t v = uint16_t(floating ? FloatToSample(values[i]) : samples[i]);
            bytes[2 * i] = uint8_t(v);
            bytes[2 * i + 1] = uint8_t(v >> 8);
        }
        frames += uint64_t(got);
        // Checked before the block is written, on the frames really decoded, so the 32-bit sizes
        // in the header cannot overflow.
        if (frames > MAX_DATA_SIZE / (2 * channels)) {
            *error = Quoted(name) + " is too long for a 16-bit WAVE file (4 GiB of samples at most)";
            return false;
        }
        if (!WriteAll(outputFd, bytes.data(), 2 * count)) {
            *error = std::string("cannot write temporary file: ") + std::strerror(errno);
            return false;
        }
    }
    if (sf_error(file) != SF_ERR_NO_ERROR) {
        *error = "cannot decode " + Quoted(name) + ": " + sf_strerror(file);
        return false;
    }
    BuildHeader(header, uint32_t(channels), uint32_t(info.samplerate), uint32_t(frames * channels * 2));
    // pwrite replaces the placeholder at offset 0, although the write position is now at the end
    // of the samples.
    if (pwrite(outputFd, header, HEADER_SIZE, 0) != ssize_t(HEADER_SIZE)) {
        *error = std::string("cannot write temporary file: ") + std::strerror(errno);
        return false;
    }
    return true;
}
#else
bool ConvertToCanonical(int, const char *name, int, std::string *error) {
    *error = Quoted(name) +
             " is not a 16-bit PCM WAVE file with the plain 44-byte header; this quorbel was built "
             "without libsndfile, which reads other layouts and formats: install it "
             "(apt-get install libsndfile1-dev) and rebuild quorbel";
    return false;
}
#endif

}  // namespace quorbel_tool
