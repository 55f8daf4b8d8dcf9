#include "hardening_support.h"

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
#include <sys/wait.h>
#include <unistd.h>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define QUORBEL_HAVE_VALGRIND_H 1
#endif

#ifndef QUORBEL_LIBRARY_PATH
#error "QUORBEL_LIBRARY_PATH names the built shared object"
#endif

namespace hardening {

QuorbelFn LoadQuorbel() {
    static QuorbelFn function = [] {
        void *library = dlopen(QUORBEL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            std::fprintf(stderr, "dlopen %s: %s\n", QUORBEL_LIBRARY_PATH, dlerror());
            std::abort();
        }
        QuorbelFn f;
        void *symbol = dlsym(library, "Quorbel");
        if (symbol == nullptr) {
            std::fprintf(stderr, "dlsym Quorbel: %s\n", dlerror());
            std::abort();
        }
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
        if (extra > 0) c &= 0x3Fu >> extra;
        for (; extra > 0 && *p != 0; --extra) c = c << 6 | (*p++ & 0x3Fu);
        out.push_back(static_cast<wchar_t>(c));
    }
    return out;
}

int RunQuorbel(const std::string &input, const std::string &output) {
    const std::wstring in = Widen(input), out = Widen(output);
    return LoadQuorbel()(in.c_str(), out.c_str());
}

ScratchDir::ScratchDir() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/quorbel-hardening-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    path_ = buffer.data();
    chmod(path_.c_str(), 0755);
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    // Folders a test made read-only must be writable again to be emptied.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(path_, ignored);
}

static void PutLe16(std::vector<uint8_t> *v, uint32_t x) {
    v->push_back(uint8_t(x));
    v->push_back(uint8_t(x >> 8));
}
static void PutLe32(std::vector<uint8_t> *v, uint32_t x) {
    PutLe16(v, x & 0xFFFF);
    PutLe16(v, x >> 16);
}
static void PutText(std::vector<uint8_t> *v, const char *s) {
    v->insert(v->end(), s, s + std::strlen(s));
}

std::vector<uint8_t> WaveFile(uint16_t channels, int32_t sampleRate, uint32_t dataSize,
                              const std::vector<uint8_t> &body) {
    std::vector<uint8_t> v;
    PutText(&v, "RIFF");
    PutLe32(&v, dataSize + 36u);
    PutText(&v, "WAVEfmt ");
    PutLe32(&v, 16);
    PutLe16(&v, 1);
    PutLe16(&v, channels);
    PutLe32(&v, uint32_t(sampleRate));
    PutLe32(&v, uint32_t(sampleRate) * channels * 2u);
    PutLe16(&v, channels * 2u);
    PutLe16(&v, 16);
    PutText(&v, "data");
    PutLe32(&v, dataSize);
    v.insert(v.end(), body.begin(), body.end());
    return v;
}

std::vector<uint8_t> SignalBody(size_t words) {
    std::vector<uint8_t> v;
    v.reserve(2 * words);
    uint32_t noise = 12345;
    for (size_t i = 0; i < words; ++i) {
        const double t = double(i) / 16000.0;
        double x = 0.3 * std::sin(2 * M_PI * 140 * t) + 0.2 * std::sin(2 * M_PI * 280 * t) +
                   0.1 * std::sin(2 * M_PI * 910 * t);
        noise = noise * 1664525u + 1013904223u;
        x += 0.02 * (double(noise >> 8) / double(1u << 24) - 0.5);
        PutLe16(&v, uint16_t(int16_t(std::lround(x * 32767.0))));
    }
    return v;
}

std::vector<uint8_t> SignalWave(uint16_t channels, size_t frames) {
    const size_t words = frames * channels;
    return WaveFile(channels, 16000, uint32_t(2 * words), SignalBody(words));
}

void WriteFile(const std::string &path, const std::vector<uint8_t> &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        std::abort();
    }
}

bool ReadFile(const std::string &path, std::vector<uint8_t> *bytes) {
    bytes->clear();
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    uint8_t buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes->insert(bytes->end(), buffer, buffer + got);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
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
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> TempFilesIn(const std::string &dir) {
    std::vector<std::string> temps;
    for (const std::string &name : ListDir(dir)) {
        if (name.rfind(".quorbel-", 0) == 0) temps.push_back(name);
    }
    return temps;
}

bool UnderValgrind() {
#if defined(QUORBEL_HAVE_VALGRIND_H)
    return RUNNING_ON_VALGRIND != 0;
#else
    return false;
#endif
}

ChildOutcome RunInChild(const std::function<int()> &body) {
    ChildOutcome outcome{false, -1, 0, 0};
    int fds[2];
    if (pipe(fds) != 0) return outcome;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return outcome;
    }
    if (pid == 0) {
        close(fds[0]);
        int message[2];
        message[0] = body();
        message[1] = errno;
        std::fflush(stdout);
        const bool sent = write(fds[1], message, sizeof message) == static_cast<ssize_t>(sizeof message);
        _exit(sent ? 0 : 1);
    }
    close(fds[1]);
    int message[2];
    ssize_t got;
    do {
        got = read(fds[0], message, sizeof message);
    } while (got < 0 && errno == EINTR);
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
    if (got == static_cast<ssize_t>(sizeof message) && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        outcome.reported = true;
        outcome.result = message[0];
        outcome.error = message[1];
    }
    return outcome;
}

}  // namespace hardening
