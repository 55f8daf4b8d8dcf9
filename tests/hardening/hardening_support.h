/* SPDX-License-Identifier: MIT */
// Pieces of the hardening tests on top of the shared test support: their
// input signal, the library's temporary files, valgrind, forked children.
#ifndef QUORBEL_TESTS_HARDENING_SUPPORT_H
#define QUORBEL_TESTS_HARDENING_SUPPORT_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace hardening {

using testing_support::Bytes;

// `words` 16-bit samples of a fixed voiced-sounding signal (harmonics and a
// little noise), little-endian, the same on every call.
Bytes SignalBody(size_t words);
// A complete file of `frames` frames of SignalBody at 16000 Hz.
Bytes SignalWave(uint16_t channels, size_t frames);

// Names in `dir` that look like the library's temporary files.
std::vector<std::string> TempFilesIn(const std::string &dir);

// True while this process holds a file in `dir` open for writing, named or
// not: the output a call is writing there.
bool WritingIn(const std::string &dir);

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

// Waits up to `seconds` for child `pid` to end and gives its status; false
// once it has been killed (SIGKILL, with its process group) for still
// running then.
bool WaitForExit(pid_t pid, int *status, int seconds);

}  // namespace hardening

#endif  // QUORBEL_TESTS_HARDENING_SUPPORT_H
