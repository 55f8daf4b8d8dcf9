// SPDX-License-Identifier: MIT
// The WAVE rules on a descriptor: the chunk walk of a stream's header (which
// "fmt " counts, which formats are read sample for sample) and the
// well-formed test of a file with the canonical copy written from it.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "quorbel.h"
#include "test_support.h"
#include "wave/wave_writer.h"
#include "wave/well_formed.h"

namespace {

using namespace quorbel;
using testing_support::Bytes;

void Put(Bytes *b, const char *text) {
    for (int i = 0; i < 4; ++i) b->push_back(uint8_t(text[i]));
}
void PutLe(Bytes *b, uint64_t v, int size) {
    for (int i = 0; i < size; ++i) b->push_back(uint8_t(v >> (8 * i)));
}
void PutChunk(Bytes *b, const char *tag, const Bytes &body) {
    Put(b, tag);
    PutLe(b, body.size(), 4);
    b->insert(b->end(), body.begin(), body.end());
    if (body.size() & 1) b->push_back(0);
}

struct Fmt {
    uint16_t tag;  // 1 PCM, 3 float, 0xFFFE extensible
    uint16_t channels;
    uint32_t rate;
    uint16_t bits;
    uint16_t align;    // 0: channels x bits / 8
    uint16_t subTag;   // the extensible's sub-format
    uint8_t guidByte;  // the last byte of its GUID (0x71 for the standard one)
};

Bytes FmtBody(const Fmt &f) {
    const uint16_t align = f.align != 0 ? f.align : uint16_t(f.channels * f.bits / 8);
    Bytes b;
    PutLe(&b, f.tag, 2);
    PutLe(&b, f.channels, 2);
    PutLe(&b, f.rate, 4);
    PutLe(&b, uint64_t(f.rate) * align, 4);
    PutLe(&b, align, 2);
    PutLe(&b, f.bits, 2);
    if (f.tag == 0xFFFE) {
        PutLe(&b, 22, 2);
        PutLe(&b, f.bits, 2);
        PutLe(&b, f.channels == 1 ? 4 : 3, 4);
        PutLe(&b, f.subTag, 2);
        const uint8_t tail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, f.guidByte};
        PutLe(&b, 0, 2);
        b.insert(b.end(), tail, tail + 12);
    }
    return b;
}

// RIFF, WAVE, then the chunks as given.
Bytes Stream(const std::vector<std::pair<const char *, Bytes>> &chunks) {
    Bytes b;
    Put(&b, "RIFF");
    PutLe(&b, 0xFFFFFFFFu, 4);
    Put(&b, "WAVE");
    for (const auto &c : chunks) PutChunk(&b, c.first, c.second);
    return b;
}

// Each header in full, then its first samples: the walk's verdict and the
// format it read.
TEST(WaveStreamWalk, TakesTheFirstFmtOfAFormatItReadsSampleForSample) {
    const Bytes pcm16 = FmtBody({1, 1, 22050, 16, 0, 0, 0});
    const Bytes samples(64, 0x11);
    struct Case {
        const char *name;
        Bytes header;
        WaveWalk walk;
        uint32_t channels, bits;
        bool floating;
    };
    const Case cases[] = {
        {"plain_pcm", Stream({{"fmt ", pcm16}, {"data", samples}}), WaveWalk::PCM, 1, 16, false},
        {"float_64", Stream({{"fmt ", FmtBody({3, 2, 48000, 64, 0, 0, 0})}, {"data", samples}}), WaveWalk::PCM, 2, 64,
         true},
        {"extensible_float_64", Stream({{"fmt ", FmtBody({0xFFFE, 1, 48000, 64, 0, 3, 0x71})}, {"data", samples}}),
         WaveWalk::PCM, 1, 64, true},
        {"extensible_other_guid", Stream({{"fmt ", FmtBody({0xFFFE, 1, 48000, 16, 0, 1, 0x72})}, {"data", samples}}),
         WaveWalk::OTHER, 0, 0, false},
        {"data_before_fmt", Stream({{"data", samples}, {"fmt ", pcm16}}), WaveWalk::OTHER, 0, 0, false},
        {"second_fmt_ignored",
         Stream({{"fmt ", pcm16}, {"fmt ", FmtBody({1, 2, 8000, 8, 0, 0, 0})}, {"data", samples}}), WaveWalk::PCM, 1,
         16, false},
        {"block_alignment_of_two_channels", Stream({{"fmt ", FmtBody({1, 1, 22050, 16, 4, 0, 0})}, {"data", samples}}),
         WaveWalk::OTHER, 0, 0, false},
        {"block_alignment_short", Stream({{"fmt ", FmtBody({1, 2, 22050, 24, 3, 0, 0})}, {"data", samples}}),
         WaveWalk::OTHER, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WaveStreamFormat format{};
        size_t need = 0;
        const WaveWalk walk = WalkWaveStream(c.header.data(), c.header.size(), &need, &format);
        ASSERT_EQ(int(walk), int(c.walk)) << "need " << need;
        if (walk != WaveWalk::PCM) continue;
        EXPECT_EQ(format.channels, c.channels);
        EXPECT_EQ(format.bits, c.bits);
        EXPECT_EQ(format.floating, c.floating);
        EXPECT_EQ(format.layout.frameBytes, c.channels * c.bits / 8);
        EXPECT_EQ(format.dataStart, c.header.size() - samples.size());
        EXPECT_EQ(format.layout.dataBytes, samples.size() / format.layout.frameBytes * format.layout.frameBytes);
    }
}

// A file in a descriptor of its own, read from offset 0.
class WaveFile : public ::testing::Test {
protected:
    int Open(const Bytes &bytes) {
        const int fd = memfd_create("wave", 0);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        fds.push_back(fd);
        return fd;
    }
    Bytes Contents(int fd) {
        Bytes b(size_t(lseek(fd, 0, SEEK_END)));
        EXPECT_EQ(pread(fd, b.data(), b.size(), 0), ssize_t(b.size()));
        return b;
    }
    void TearDown() override {
        for (const int fd : fds) close(fd);
    }
    std::vector<int> fds;
};

// A canonical header: RIFF size `riff`, `channels` at 8000 Hz, data size
// `declared`, then `body`.
Bytes Canonical(uint32_t riff, uint16_t channels, uint32_t declared, const Bytes &body) {
    Bytes b = testing_support::Wave(channels, 8000, declared, body);
    b[4] = uint8_t(riff), b[5] = uint8_t(riff >> 8), b[6] = uint8_t(riff >> 16), b[7] = uint8_t(riff >> 24);
    return b;
}

// The RIFF size a stream's writer marks as unknown says nothing when the
// data size fits in the file: the declared frames are the samples, and what
// follows them is not.
TEST_F(WaveFile, UnknownRiffSizeWithADataSizeThatFitsKeepsTheDataSize) {
    Bytes body(1000, 0x22);
    for (const uint32_t riff : {0xFFFFFFFFu, 0x7FFFF000u}) {
        SCOPED_TRACE(riff);
        CanonicalLayout layout{};
        std::string error;
        ASSERT_EQ(int(InspectInput(Open(Canonical(riff, 2, 400, body)), "'in.wav'", &layout, &error)),
                  int(InputKind::CANONICAL))
            << error;
        EXPECT_EQ(layout.dataBytes, 400u);
        EXPECT_EQ(layout.copyBytes, 400u);
        EXPECT_FALSE(layout.direct) << "600 bytes follow the data";
        // With a data size past the file's end, the samples are what is there.
        ASSERT_EQ(int(InspectInput(Open(Canonical(riff, 2, 4000, body)), "'in.wav'", &layout, &error)),
                  int(InputKind::CANONICAL));
        EXPECT_EQ(layout.dataBytes, 1000u);
    }
}

// A two-channel file cut short in an odd number of bytes is rewritten with
// its even bytes and zeros to its declared size: the odd last byte, half a
// sample, is not copied.
TEST_F(WaveFile, RewrittenCopyDropsAnOddLastByte) {
    Bytes body(201);
    for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(0x40 + i % 64);
    CanonicalLayout layout{};
    std::string error;
    const int in = Open(Canonical(36 + 400, 2, 400, body));
    ASSERT_EQ(int(InspectInput(in, "'in.wav'", &layout, &error)), int(InputKind::CANONICAL)) << error;
    EXPECT_EQ(layout.dataBytes, 400u);
    EXPECT_EQ(layout.copyBytes, 200u);
    EXPECT_FALSE(layout.direct);
    const int out = Open({});
    ASSERT_EQ(WriteCanonicalCopy(in, layout, out, "'in.wav'", "'copy'", &error), QUORBEL_OK) << error;
    Bytes expected = testing_support::Wave(2, 8000, 400, Bytes(body.begin(), body.begin() + 200));
    expected.resize(44 + 400, 0);
    EXPECT_TRUE(Contents(out) == expected);
}

// The writer refuses the frames that would take its samples to 4 GiB
// (the RIFF size, data + 36, has 32 bits), having written none of them, and
// takes those that end exactly at the bound: the frames already written
// are set, not written, so that nothing near 4 GiB is.
TEST_F(WaveFile, WriterRefusesFramesPastWhatWaveHolds) {
    constexpr uint64_t MOST = 0xFFFFFFFFu - 36;  // bytes of samples: odd, so no whole frame ends on it
    const int16_t frame[2] = {1000, -1000};
    struct Case {
        uint32_t channels;
        uint64_t before;  // frames already written
        bool taken;
    };
    const Case cases[] = {
        {1, MOST / 2 - 1, true},  // up to the last whole frame within the bound
        {1, MOST / 2, false},
        {2, MOST / 4 - 1, true},
        {2, MOST / 4, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels after " + std::to_string(c.before) + " frames");
        const int fd = Open({});
        WaveWriter w;
        std::string error;
        ASSERT_TRUE(StartWaveWriter(&w, fd, true, 0, c.channels, 8000, &error)) << error;
        w.frames = c.before;  // as if written
        errno = EBADF;
        EXPECT_EQ(WriteWaveFrames(&w, frame, 1, &error), c.taken) << error;
        if (c.taken) continue;
        EXPECT_EQ(errno, 0) << "a length WAVE cannot hold, not a failed write";
        EXPECT_EQ(error, "it would hold " + std::to_string((c.before + 1) * 2 * c.channels) +
                             " or more bytes of samples; a WAVE file holds less than 4 GiB (4294967259 bytes)");
        EXPECT_EQ(Contents(fd).size(), 44u) << "frames written past the bound";
    }
}

}  // namespace
