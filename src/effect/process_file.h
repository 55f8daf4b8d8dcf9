/* SPDX-License-Identifier: MIT */
// The exported call on paths already in the platform's form, for front ends
// that hold their paths as bytes (the Python package takes any name the file
// system holds, UTF-8 or not).
#ifndef QUORBEL_EFFECT_PROCESS_FILE_H
#define QUORBEL_EFFECT_PROCESS_FILE_H

#include <csignal>
#include <cstddef>

#include "effect/file_access.h"
#include "effect/sample_loop.h"
#include "wave/wav_header.h"

namespace quorbel {

// The two console reports of a call, kept instead of printed: plain bytes,
// so that the library needs no C++ runtime.  Zero before the call.
struct ReportText {
    char text[2 * WAV_REPORT_CAPACITY];  // [0..length-1], not terminated
    size_t length;
};

// Quorbel() after its path conversion: the same files, the same result
// values and errno; the two console reports are printed only when
// `printReports` is true.  With `stop` non-null, *stop is looked at between
// blocks: once it is set the call ends with SAMPLE_LOOP_STOPPED
// (sample_loop.h) and leaves no output.  With a `step` (sample_loop.h),
// fresh from its reset, the frames go through it instead of the engine.
// With `reportsTo`, the reports printReports asks for are appended there
// instead of printed (calls on several threads at once each keep their own).
int ProcessFile(const NativePath &inputPath, const NativePath &outputPath, bool printReports,
                const volatile sig_atomic_t *stop = nullptr, const FrameStep *step = nullptr,
                ReportText *reportsTo = nullptr);

#if !defined(_WIN32)
// ProcessFile of the input already open on `inputFd` (a regular file, read
// from its start; the descriptor stays the caller's), which is not opened
// again.
int ProcessDescriptor(int inputFd, const NativePath &outputPath, bool printReports,
                      const volatile sig_atomic_t *stop = nullptr, const FrameStep *step = nullptr,
                      ReportText *reportsTo = nullptr);
#endif

}  // namespace quorbel

#endif  // QUORBEL_EFFECT_PROCESS_FILE_H
