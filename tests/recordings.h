/* SPDX-License-Identifier: MIT */
// Speech at any sample rate with the library's output for it, both read from
// real files, and the check that a plugin's float output is at the
// library's level.
#ifndef QUORBEL_TESTS_PLUGINS_RECORDINGS_H
#define QUORBEL_TESTS_PLUGINS_RECORDINGS_H

#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"

namespace recordings {

// The samples of a 16-bit WAVE file's data chunk (all channels, interleaved).
std::vector<int16_t> DataSamples(const testing_support::Bytes &file);

struct Recording {
    std::string file;               // canonical 16-bit mono WAVE file of `input`
    std::vector<int16_t> input;     // samples/speech.wav resampled by sox, not dithered
    std::vector<int16_t> library;   // what the library writes for `file`
};

// Made once per rate and kept, with its file, until the process ends.
const Recording &Speech(int rate);

// s / 32768 for each sample s.
std::vector<float> AsFloats(const std::vector<int16_t> &samples);

// Every sample of `out` is within one 16-bit step of the library's:
// |32768 out[i] - library[i]| <= 1.
void ExpectFloatsAtLibraryLevel(const std::vector<float> &out, const std::vector<int16_t> &library,
                                const std::string &what);
// The same for 16-bit samples written by a host: |out[i] - library[i]| <= 1.
void ExpectSamplesAtLibraryLevel(const std::vector<int16_t> &out, const std::vector<int16_t> &library,
                                 const std::string &what);

// Runs a shell command; its exit status.
int Shell(const std::string &command);
// A path quoted for the shell.
std::string Quoted(const std::string &path);

}  // namespace recordings

#endif  // QUORBEL_TESTS_PLUGINS_RECORDINGS_H
