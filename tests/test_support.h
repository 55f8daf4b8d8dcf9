/* SPDX-License-Identifier: MIT */
// Shared pieces of the tests: the library loaded as a host loads it, scratch
// folders, whole files, WAVE bytes and captured standard output.
#ifndef QUORBEL_TESTS_TEST_SUPPORT_H
#define QUORBEL_TESTS_TEST_SUPPORT_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quorbel.h"

namespace testing_support {

using Bytes = std::vector<uint8_t>;

// The built shared object, opened once with dlopen, Quorbel found by dlsym.
QuorbelFn Library();

// UTF-8 to code points (the test's own paths are valid UTF-8).
std::wstring Widen(const std::string &utf8);

// Quorbel on UTF-8 paths through the loaded library.
int Call(const std::string &input, const std::string &output);

// A fresh folder under $TMPDIR (or /tmp), removed with its contents at the
// end of the scope.  Mode 0755 so that a child without privileges can reach
// what the test puts in it; folders a test closed are opened again before
// they are emptied.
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

void WriteBytes(const std::string &path, const Bytes &bytes);  // aborts if it cannot
// The whole file; false if it cannot be opened or read.
bool ReadBytes(const std::string &path, Bytes *bytes);
Bytes ReadBytes(const std::string &path);  // empty if it cannot be read
bool Exists(const std::string &path);      // lstat: a dangling link exists too
// Names in `dir`, sorted, without "." and "..".
std::vector<std::string> ListDir(const std::string &dir);

// A canonical 44-byte header with the given fields (bits per sample,
// format tag and block alignment as for 16-bit PCM unless changed after),
// followed by `body`.
Bytes Wave(uint16_t channels, int32_t sampleRate, uint32_t dataSize, const Bytes &body);
// Samples as little-endian 16-bit words.
Bytes Words(const std::vector<int16_t> &samples);
// A file whose header matches its `samples` exactly.
Bytes WaveOf(uint16_t channels, int32_t sampleRate, const std::vector<int16_t> &samples);

// A small seeded generator (splitmix64): the same numbers on every platform.
class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t Next();
    double Uniform();                      // [0, 1)
    int64_t Between(int64_t lo, int64_t hi);  // lo..hi inclusive

private:
    uint64_t state_;
};

// A deterministic voiced-sounding signal (harmonics of a slowly gliding
// pitch plus a little noise) of `count` samples at about a third of full
// scale.
std::vector<int16_t> Voice(size_t count, uint64_t seed);

uint32_t Le32(const Bytes &bytes, size_t at);
uint16_t Le16(const Bytes &bytes, size_t at);

// Everything written to standard output (file descriptor 1) while `body`
// runs.  stdio is flushed on both sides.
std::string CaptureStdout(const std::function<void()> &body);

// The bytes of samples/speech.wav.
Bytes SpeechSample();

}  // namespace testing_support

#endif  // QUORBEL_TESTS_TEST_SUPPORT_H
