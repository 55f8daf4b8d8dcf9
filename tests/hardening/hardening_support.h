// Shared pieces of the hardening tests: the library loaded as a host loads
// it, scratch folders, WAVE bytes, forked children.
#ifndef QUORBEL_TESTS_HARDENING_SUPPORT_H
#define QUORBEL_TESTS_HARDENING_SUPPORT_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quorbel.h"

namespace hardening {

// The built shared object, opened with dlopen and Quorbel looked up by name
// (once per process; the handle stays open).
QuorbelFn LoadQuorbel();

// Quorbel on narrow paths (ASCII or UTF-8; widened code point by code point).
int RunQuorbel(const std::string &input, const std::string &output);
std::wstring Widen(const std::string &utf8);

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when
// the object goes away.  Mode 0755 so that a child without privileges can
// reach what the test puts in it.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A canonical 44-byte header declaring `channels`, `sampleRate` and
// `dataSize`, followed by `body`.
std::vector<uint8_t> WaveFile(uint16_t channels, int32_t sampleRate, uint32_t dataSize,
                              const std::vector<uint8_t> &body);
// `words` 16-bit samples of a fixed voiced-sounding signal (harmonics and a
// little noise), little-endian, the same on every call.
std::vector<uint8_t> SignalBody(size_t words);
// A complete file of `frames` frames of SignalBody.
std::vector<uint8_t> SignalWave(uint16_t channels, size_t frames);

void WriteFile(const std::string &path, const std::vector<uint8_t> &bytes);
bool ReadFile(const std::string &path, std::vector<uint8_t> *bytes);
bool Exists(const std::string &path);  // lstat: a dangling link exists too
// Names in `dir`, sorted, without "." and "..".
std::vector<std::string> ListDir(const std::string &dir);
// Names in `dir` that look like the library's temporary files.
std::vector<std::string> TempFilesIn(const std::string &dir);

// True under valgrind, whose emulation of some system calls differs from the
// kernel's in ways a test can notice.
bool UnderValgrind();

// What a forked child reported.
struct ChildOutcome {
    bool reported;   // the child sent its result and exited normally
    int result;      // the function's return value
    int error;       // errno right after it
    int signal;      // the signal that ended the child, or 0
};
// Runs `body` in a forked child (its stdout is kept; stdio is flushed before
// the fork) and returns its result and errno through a pipe.  `body` runs
// after fork and before any exit; the child leaves with _exit.
ChildOutcome RunInChild(const std::function<int()> &body);

}  // namespace hardening

#endif  // QUORBEL_TESTS_HARDENING_SUPPORT_H
