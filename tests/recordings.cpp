// SPDX-License-Identifier: MIT
#include "recordings.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include <gtest/gtest.h>

namespace recordings {

using testing_support::Bytes;

// Walks the RIFF chunks from byte 12, past the file header, and takes the first data chunk;
// without one the result is empty.
std::vector<int16_t> DataSamples(const Bytes &file) {
    std::vector<int16_t> samples;
    for (size_t at = 12; at + 8 <= file.size();) {
        const uint32_t size = testing_support::Le32(file, at + 4);
        if (std::memcmp(&file[at], "data", 4) == 0) {
            // Both limits matter: the chunk may claim more bytes than the file holds, and an odd
            // last byte is no whole sample.
            for (size_t i = at + 8; i + 1 < file.size() && i + 1 < at + 8 + size; i += 2)
                samples.push_back(int16_t(testing_support::Le16(file, i)));
            break;
        }
        // Chunks are padded to an even length: one of 5 bytes moves on by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return samples;
}

int Shell(const std::string &command) {
    const int status = std::system(command.c_str());
    // std::system gives a wait status, not an exit code; -1 keeps an abnormal end from passing for
    // success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Quoted(const std::string &path) {
    std::string q = "'";
    // A single quote can't be escaped inside single quotes, so it closes them, adds an escaped one
    // and reopens: it's becomes 'it'\''s'.
    for (char c : path) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The returned reference stays valid as other rates are added, since std::map doesn't move its
// elements.
const Recording &Speech(int rate) {
    static testing_support::ScratchDir dir;  // removed when the process ends
    static std::map<int, Recording> cache;
    auto found = cache.find(rate);
    if (found != cache.end()) return found->second;
    const std::string name = dir / ("speech-" + std::to_string(rate));
    const std::string resampled = name + "-sox.wav", out = name + "-library.wav";
    Recording r;
    r.file = name + ".wav";
    const std::string command = "sox -D " + Quoted(std::string(QUORBEL_SAMPLES_DIR) + "/speech.wav") +
                                " -r " + std::to_string(rate) + " -b 16 -c 1 " + Quoted(resampled);
    // EXPECT, as ASSERT can't be used in a function that returns a value. A failed recording is
    // cached too, so later calls return it without reporting again.
    EXPECT_EQ(Shell(command), 0) << command;
    r.input = DataSamples(testing_support::ReadBytes(resampled));
    testing_support::WriteBytes(r.file, testing_support::WaveOf(1, rate, r.input));
    EXPECT_EQ(testing_support::Call(r.file, out), 999);
    r.library = DataSamples(testing_support::ReadBytes(out));
    EXPECT_EQ(r.library.size(), r.input.size());
    EXPECT_GT(r.input.size(), 0u);
    return cache.emplace(rate, r).first->second;
}

std::vector<float> AsFloats(const std::vector<int16_t> &samples) {
    std::vector<float> floats(samples.size());
    // -32768 gives -1.0 and 16384 gives 0.5; full scale upwards stays just below 1.
    for (size_t i = 0; i < samples.size(); ++i) floats[i] = float(samples[i]) / 32768.0f;
    return floats;
}

namespace {

template <class T>
void ExpectWithinOneStep(const std::vector<T> &out, double scale, const std::vector<int16_t> &library,
                         const std::string &what) {
    // Stops here on a length mismatch, since the loop indexes both vectors by the size of `out`.
    ASSERT_EQ(out.size(), library.size()) << what;
    size_t worst = 0;
    double worstStep = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        const double step = std::fabs(double(out[i]) * scale - library[i]);
        if (!(step <= worstStep)) worstStep = step, worst = i;
    }
    EXPECT_LE(worstStep, 1.0) << what << ": sample " << worst << " is " << double(out[worst]) * scale
                              << " where the library writes " << library[worst];
}

}  // namespace

void ExpectFloatsAtLibraryLevel(const std::vector<float> &out, const std::vector<int16_t> &library,
                                const std::string &what) {
    // Undoes the division in AsFloats: 0.5 is compared as 16384, so a library sample of 16383 to
    // 16385 passes.
    ExpectWithinOneStep(out, 32768.0, library, what);
}

void ExpectSamplesAtLibraryLevel(const std::vector<int16_t> &out, const std::vector<int16_t> &library,
                                 const std::string &what) {
    ExpectWithinOneStep(out, 1.0, library, what);
}

}  // namespace recordings
