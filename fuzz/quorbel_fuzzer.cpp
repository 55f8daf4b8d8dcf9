// SPDX-License-Identifier: MIT
// libFuzzer target: arbitrary bytes as the input file of a whole Quorbel
// call, built with AddressSanitizer and UndefinedBehaviorSanitizer.
//
// Each input is written to a private temporary folder and processed into
// another file there; then the target checks what must hold for every input:
//   - the result is QUORBEL_ERR_INPUT_FORMAT for a file shorter than 44 bytes
//     or declaring 0 channels, and QUORBEL_OK for every other file;
//   - on QUORBEL_OK the output is the 44-byte header computed here from the
//     fields at offsets 22, 24 and 40 (32-bit products that wrap), followed by
//     exactly the samples the loop's end-of-input rules give; for two
//     channels both samples of every frame are equal;
//   - on failure no output exists;
//   - processing the file in place gives the same bytes;
//   - no temporary file is left in the folder.
// A violation prints what it found and aborts, which libFuzzer records as a
// crash with the input that caused it.
//
// A file shorter than its declared frame count N is padded with zeros up to N
// (unless it has two channels), and N can be 2^31 - 1: the target lowers the
// declared data size of such inputs, in its own copy, so that no call pads
// more than MAX_PADDED_FRAMES frames.  Two-channel inputs and channel counts
// large enough to keep N small go through unchanged.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "quorbel.h"

namespace {

constexpr uint64_t MAX_PADDED_FRAMES = 8192;  // 16 analysis refreshes
constexpr size_t HEADER_SIZE = 44;

struct Scratch {
    std::string folder;
    std::string input, output;     // in.wav, out.wav in `folder`
    std::wstring wideInput, wideOutput;
};

std::wstring WidenAscii(const std::string &s) { return std::wstring(s.begin(), s.end()); }

Scratch &TheScratch() {
    static Scratch scratch;
    return scratch;
}

uint32_t GetLe16(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t GetLe32(const uint8_t *p) { return GetLe16(p) | GetLe16(p + 2) << 16; }
void PutLe16(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void PutLe32(uint8_t *p, uint32_t v) {
    PutLe16(p, v & 0xFFFFu);
    PutLe16(p + 2, v >> 16);
}

[[noreturn]] void Fail(const char *what, long long found, long long expected) {
    std::fprintf(stderr, "quorbel_fuzzer: %s: found %lld, expected %lld\n", what, found, expected);
    std::abort();
}

void RemoveScratch() {
    const Scratch &s = TheScratch();
    unlink(s.input.c_str());
    unlink(s.output.c_str());
    rmdir(s.folder.c_str());
}

bool WriteAll(const std::string &path, const uint8_t *data, size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    return close(fd) == 0 && done == size;
}

bool ReadAll(const std::string &path, std::vector<uint8_t> *bytes) {
    bytes->clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint8_t buffer[16384];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) bytes->insert(bytes->end(), buffer, buffer + n);
    close(fd);
    return n == 0;
}

// Only in.wav and (after a success) out.wav may be in the folder.
void CheckFolder(bool outputExpected) {
    const Scratch &s = TheScratch();
    DIR *dir = opendir(s.folder.c_str());
    if (dir == nullptr) Fail("scratch folder vanished", errno, 0);
    int others = 0;
    bool sawOutput = false;
    while (const dirent *e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name == "in.wav") continue;
        if (name == "out.wav") sawOutput = true;
        else ++others;
    }
    closedir(dir);
    if (others != 0) Fail("files left beside the output (temporary files?)", others, 0);
    if (sawOutput != outputExpected) Fail("output file present", sawOutput, outputExpected);
}

// The header the output must start with, from the input's three fields.
void ExpectedHeader(uint32_t channels, uint32_t sampleRate, uint32_t frameCount, uint8_t out[HEADER_SIZE]) {
    const uint32_t dataBytes = channels * frameCount * 2u;
    std::memcpy(out + 0, "RIFF", 4);
    PutLe32(out + 4, dataBytes + 36u);
    std::memcpy(out + 8, "WAVEfmt ", 8);
    PutLe32(out + 16, 16u);
    PutLe16(out + 20, 1u);
    PutLe16(out + 22, channels);
    PutLe32(out + 24, sampleRate);
    PutLe32(out + 28, channels * sampleRate * 2u);
    PutLe16(out + 32, (channels * 2u) & 0xFFFFu);
    PutLe16(out + 34, 16u);
    std::memcpy(out + 36, "data", 4);
    PutLe32(out + 40, dataBytes);
}

// Output samples for an input of `words` 16-bit words after the header:
// every word is processed; one channel or three and more pad with zeros up to
// N; two channels use the first word of each pair, write it twice, and end
// with one lone sample when a word is left over or N is not yet reached.
uint64_t ExpectedSamples(uint32_t channels, uint64_t words, uint64_t frameCount) {
    if (channels != 2) return words > frameCount ? words : frameCount;
    const uint64_t pairs = words / 2;
    const bool lone = words % 2 == 1 || pairs < frameCount;
    return 2 * pairs + (lone ? 1 : 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The library reports each call on standard output; keep the fuzzer's
    // own messages (standard error) readable.
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull >= 0) {
        dup2(devNull, STDOUT_FILENO);
        close(devNull);
    }
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/quorbel-fuzz-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        std::perror("quorbel_fuzzer: mkdtemp");
        std::abort();
    }
    Scratch &s = TheScratch();
    s.folder = buffer.data();
    s.input = s.folder + "/in.wav";
    s.output = s.folder + "/out.wav";
    s.wideInput = WidenAscii(s.input);
    s.wideOutput = WidenAscii(s.output);
    std::atexit(RemoveScratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const Scratch &s = TheScratch();
    std::vector<uint8_t> file(data, data + size);

    const bool hasHeader = size >= HEADER_SIZE;
    const uint32_t channels = hasHeader ? GetLe16(file.data() + 22) : 0;
    const uint32_t sampleRate = hasHeader ? GetLe32(file.data() + 24) : 0;
    uint32_t dataSize = hasHeader ? GetLe32(file.data() + 40) : 0;
    if (channels != 0 && channels != 2 && uint64_t(dataSize / 2) / channels > MAX_PADDED_FRAMES) {
        dataSize = uint32_t(dataSize % (2 * channels * MAX_PADDED_FRAMES));
        PutLe32(file.data() + 40, dataSize);
    }
    const bool valid = hasHeader && channels != 0;
    const uint32_t frameCount = valid ? (dataSize / 2u) / channels : 0;

    if (!WriteAll(s.input, file.data(), file.size())) Fail("cannot write the input", errno, 0);
    unlink(s.output.c_str());

    const int result = Quorbel(s.wideInput.c_str(), s.wideOutput.c_str());
    switch (result) {
    case QUORBEL_OK:
    case QUORBEL_ERR_NULL_PATH:
    case QUORBEL_ERR_PATH_ENCODING:
    case QUORBEL_ERR_INPUT_OPEN:
    case QUORBEL_ERR_INPUT_FORMAT:
    case QUORBEL_ERR_INPUT_READ:
    case QUORBEL_ERR_OUTPUT_OPEN:
    case QUORBEL_ERR_OUTPUT_WRITE:
    case QUORBEL_ERR_NO_MEMORY:
        break;
    default:
        Fail("result is no named value", result, QUORBEL_OK);
    }
    const int expectedResult = valid ? QUORBEL_OK : QUORBEL_ERR_INPUT_FORMAT;
    if (result != expectedResult) Fail("result", result, expectedResult);
    CheckFolder(result == QUORBEL_OK);
    if (result != QUORBEL_OK) return 0;

    std::vector<uint8_t> output;
    if (!ReadAll(s.output, &output)) Fail("cannot read the output", errno, 0);
    const uint64_t words = (size - HEADER_SIZE) / 2;
    const uint64_t expectedBytes = HEADER_SIZE + 2 * ExpectedSamples(channels, words, frameCount);
    if (output.size() != expectedBytes) Fail("output size", (long long)output.size(), (long long)expectedBytes);
    uint8_t header[HEADER_SIZE];
    ExpectedHeader(channels, sampleRate, frameCount, header);
    for (size_t i = 0; i < HEADER_SIZE; ++i) {
        if (output[i] != header[i]) Fail("output header byte differs at offset", (long long)i, header[i]);
    }
    if (channels == 2) {
        for (size_t i = HEADER_SIZE; i + 4 <= output.size(); i += 4) {
            if (GetLe16(&output[i]) != GetLe16(&output[i + 2]))
                Fail("two channels of an output frame differ at offset", (long long)i, 0);
        }
    }

    // In place: the same bytes, read before anything is replaced.
    if (Quorbel(s.wideInput.c_str(), s.wideInput.c_str()) != QUORBEL_OK) Fail("in-place call failed", 0, 0);
    std::vector<uint8_t> inPlace;
    if (!ReadAll(s.input, &inPlace)) Fail("cannot read the in-place output", errno, 0);
    if (inPlace != output) Fail("in-place output differs; size", (long long)inPlace.size(), (long long)output.size());
    CheckFolder(true);
    return 0;
}
