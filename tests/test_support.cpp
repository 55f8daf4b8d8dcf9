// SPDX-License-Identifier: MIT
#include "test_support.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef QUORBEL_LIBRARY_PATH
#error "QUORBEL_LIBRARY_PATH names the built shared object"
#endif
#ifndef QUORBEL_SAMPLES_DIR
#error "QUORBEL_SAMPLES_DIR names the folder of the speech sample"
#endif

namespace testing_support {

// Loads the library under test and supplies what the tests need around a call: scratch folders,
// whole files, WAVE bytes, seeded signals and captured output. Call widens both paths and goes
// through Library, which opens the shared object on first use and keeps it open. WaveOf joins Wave
// and Words, which write their numbers through PutLe; Le16 and Le32 read such numbers back.
// Library, ScratchDir and WriteBytes abort the process when they fail, while an unreadable file is
// left to the caller.
QuorbelFn Library() {
    static const QuorbelFn function = [] {
        // RTLD_NOW makes an unresolved function symbol fail here rather than in the middle of a
        // test; RTLD_LOCAL keeps the library's names from resolving symbols of libraries loaded
        // later.
        void *library = dlopen(QUORBEL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            std::fprintf(stderr, "dlopen %s: %s\n", QUORBEL_LIBRARY_PATH, dlerror());
            std::abort();
        }
        void *symbol = dlsym(library, "Quorbel");
        if (symbol == nullptr) {
            std::fprintf(stderr, "dlsym Quorbel: %s\n", dlerror());
            std::abort();
        }
        QuorbelFn f;
        // Copies the bits because C++ does not promise a cast from an object pointer to a function
        // pointer.
        std::memcpy(&f, &symbol, sizeof f);
        return f;
    }();
    return function;
}

std::wstring Widen(const std::string &utf8) {
    std::wstring out;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(utf8.c_str());
    while (*p != 0) {
        uint32_t c = *p++;
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        // Drops the length bits of the lead byte. For C3 A9, extra is 1 and the mask 0x1F, so c is
        // 3, and the next line makes it 3 << 6 | 0x29 = 0xE9.
        if (extra > 0) c &= 0x3Fu >> extra;
        // The test for 0 keeps a sequence cut short from reading past the terminator.
        for (; extra > 0 && *p != 0; --extra) c = c << 6 | (*p++ & 0x3Fu);
        out.push_back(static_cast<wchar_t>(c));
    }
    return out;
}

int Call(const std::string &input, const std::string &output) {
    const std::wstring in = Widen(input), out = Widen(output);
    return Library()(in.c_str(), out.c_str());
}

ScratchDir::ScratchDir() {
    const char *base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the folder would land in the root.
    std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/quorbel-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    path_ = buffer.data();
    // mkdtemp creates the folder with mode 0700, closed to other users.
    chmod(path_.c_str(), 0755);
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    // Folders a test made unreadable or read-only must be open and writable
    // again to be emptied; each is opened before the walk goes into it.
    chmod(path_.c_str(), 0755);
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // chmod follows links, so a link is skipped to leave its target's mode alone.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(path_, ignored);
}

void WriteBytes(const std::string &path, const Bytes &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    // fclose is checked too, since buffered bytes may fail to reach the file only then.
    if (f == nullptr || (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) ||
        std::fclose(f) != 0) {
        std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        std::abort();
    }
}

bool ReadBytes(const std::string &path, Bytes *bytes) {
    bytes->clear();
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    uint8_t buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes->insert(bytes->end(), buffer, buffer + got);
    // fread returns 0 both at the end and on an error; only ferror tells them apart.
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

Bytes ReadBytes(const std::string &path) {
    Bytes bytes;
    // A read that fails midway has already stored some bytes, which are dropped here.
    if (!ReadBytes(path, &bytes)) bytes.clear();
    return bytes;
}

bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDir(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (const dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
    // readdir promises no order; sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

static void PutLe(Bytes *out, uint32_t v, int size) {
    for (int i = 0; i < size; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

static void PutText(Bytes *out, const char *text) {
    for (const char *p = text; *p != 0; ++p) out->push_back(static_cast<uint8_t>(*p));
}

// `dataSize` is written as given and not checked against `body`, so a header can declare more or
// less than follows.
Bytes Wave(uint16_t channels, int32_t sampleRate, uint32_t dataSize, const Bytes &body) {
    Bytes out;
    out.reserve(44 + body.size());
    PutText(&out, "RIFF");
    // The RIFF size leaves out its own 8 bytes of tag and size: 44 - 8 = 36, plus the data.
    PutLe(&out, dataSize + 36u, 4);
    PutText(&out, "WAVEfmt ");
    PutLe(&out, 16, 4);
    PutLe(&out, 1, 2);
    PutLe(&out, channels, 2);
    PutLe(&out, static_cast<uint32_t>(sampleRate), 4);
    PutLe(&out, uint32_t(channels) * static_cast<uint32_t>(sampleRate) * 2u, 4);
    // Only the low 16 bits are written, so 32768 channels give 0.
    PutLe(&out, uint32_t(channels) * 2u, 2);
    PutLe(&out, 16, 2);
    PutText(&out, "data");
    PutLe(&out, dataSize, 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes Words(const std::vector<int16_t> &samples) {
    Bytes out;
    out.reserve(2 * samples.size());
    for (int16_t s : samples) PutLe(&out, static_cast<uint16_t>(s), 2);
    return out;
}

Bytes WaveOf(uint16_t channels, int32_t sampleRate, const std::vector<int16_t> &samples) {
    return Wave(channels, sampleRate, static_cast<uint32_t>(2 * samples.size()), Words(samples));
}

uint64_t Rng::Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53, so 1.0 is never
// reached.
double Rng::Uniform() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }

int64_t Rng::Between(int64_t lo, int64_t hi) {
    // Needs lo <= hi and a span that fits in int64_t. Between(-2, 2) has span 5 and adds 0..4 to
    // -2.
    return lo + static_cast<int64_t>(Next() % static_cast<uint64_t>(hi - lo + 1));
}

// One noise value is drawn per sample, so with the same seed a shorter signal is the start of a
// longer one.
std::vector<int16_t> Voice(size_t count, uint64_t seed) {
    Rng rng(seed);
    std::vector<int16_t> out(count);
    double phase = 0.0;
    for (size_t i = 0; i < count; ++i) {
        const double pitch = 0.02 + 0.01 * std::sin(static_cast<double>(i) * 0.0005);
        phase += pitch;
        double v = 0.0;
        for (int h = 1; h <= 8; ++h) v += std::sin(phase * h) / h;
        v = 0.15 * v + 0.02 * (rng.Uniform() - 0.5);
        // No clamp is needed: the harmonics add up to less than 2.72, so |v| stays below 0.42.
        out[i] = static_cast<int16_t>(std::lround(v * 32767.0));
    }
    return out;
}

uint32_t Le32(const Bytes &bytes, size_t at) {
    // Does no bounds check: the caller ensures at + 4 <= bytes.size(). Widening before the shift
    // keeps a high top byte out of the sign bit of an int.
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
}

uint16_t Le16(const Bytes &bytes, size_t at) { return uint16_t(bytes[at] | bytes[at + 1] << 8); }

std::string CaptureStdout(const std::function<void()> &body) {
    // Sends text buffered earlier to the real output, so that it does not end up in the capture.
    std::fflush(stdout);
    FILE *capture = std::tmpfile();
    if (capture == nullptr) {
        std::perror("tmpfile");
        std::abort();
    }
    const int saved = dup(STDOUT_FILENO);
    // Swapping the descriptor rather than the FILE also catches output that bypasses this
    // program's stdout buffer.
    dup2(fileno(capture), STDOUT_FILENO);
    body();
    // Must come before the descriptor is restored, or text still buffered would miss the capture.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);

    std::string text;
    // The duplicated descriptor shares its file offset with `capture`, which therefore stands
    // after the captured text.
    std::rewind(capture);
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, capture)) > 0) text.append(buffer, got);
    std::fclose(capture);
    return text;
}

Bytes SpeechSample() { return ReadBytes(std::string(QUORBEL_SAMPLES_DIR) + "/speech.wav"); }

}  // namespace testing_support
