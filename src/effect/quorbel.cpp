// SPDX-License-Identifier: MIT
// The exported entry point: path conversion, the two files, the header and
// the reports around the sample loop (sample_loop.h).
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "effect/file_access.h"
#include "effect/process_file.h"
#include "effect/sample_loop.h"
#include "engine/voice_engine.h"
#include "quorbel.h"
#include "wave/wav_header.h"

namespace quorbel {
namespace {

// fclose may overwrite errno, which callers read as the cause of the result code, so the value
// from before the close is put back.
void CloseKeepingErrno(FILE *file) {
    const int why = errno;
    std::fclose(file);
    errno = why;
}

// A report: on standard output, or appended to *to.
void SayReport(const WavInfo &info, bool output, ReportText *to) {
    if (to == nullptr) {
        if (output) PrintOutputReport(info);
        else PrintInputReport(info);
        return;
    }
    char text[WAV_REPORT_CAPACITY];
    const int n = output ? FormatOutputReport(info, text) : FormatInputReport(info, text);
    // Appending starts at to->length, so the output report follows the input report. Each adds at
    // most WAV_REPORT_CAPACITY - 1 characters; from a zero length the two together need at most 2
    // * WAV_REPORT_CAPACITY - 2, which fits the array. Text beyond either bound is dropped.
    for (int i = 0; i < n && i < WAV_REPORT_CAPACITY - 1 && to->length < sizeof to->text; ++i)
        to->text[to->length++] = text[i];
}

// The call on the input at `inputPath`, or with a null path on the one
// open on `inputFd`.
int RunWithBlocks(const NativePath *inputPath, int inputFd, const NativePath &outputPath, SampleBlocks *blocks,
                  bool printReports, const volatile sig_atomic_t *stop, const FrameStep *step,
                  ReportText *reportsTo) {
    FILE *input = nullptr;
#if defined(_WIN32)
    (void)inputFd;
    int result = OpenInput(*inputPath, WAV_HEADER_SIZE, &input);
#else
    int result = inputPath != nullptr ? OpenInput(*inputPath, WAV_HEADER_SIZE, &input)
                                      : OpenInputDescriptor(inputFd, WAV_HEADER_SIZE, &input);
#endif
    if (result != QUORBEL_OK) return result;

    WavInfo info;
    if (!ReadWavInfo(input, &info)) {
        // The file holds at least a header's bytes, so a short read of it is
        // a read error (errno says which), unless the file shrank meanwhile.
        const bool readError = std::ferror(input) != 0;
        // The stream's error flag has to be read before this close, after which the stream is no
        // longer valid.
        CloseKeepingErrno(input);
        if (readError) return QUORBEL_ERR_INPUT_READ;
        errno = EINVAL;
        return QUORBEL_ERR_INPUT_FORMAT;
    }
    if (printReports) SayReport(info, false, reportsTo);

    OutputFile output;
    // The output is opened only once the header has been accepted, so a malformed input never
    // touches a file already at the output path. The input report has been given by then, even if
    // this open fails.
    result = OpenOutput(outputPath, &output);
    if (result != QUORBEL_OK) {
        CloseKeepingErrno(input);
        return result;
    }
    if (!WriteWavHeader(output.file, info)) {
        CloseKeepingErrno(input);
        // From a successful OpenOutput on, every exit passes through AbandonOutput or
        // CommitOutput, which close the stream and release the temporary file's paths.
        AbandonOutput(&output);
        return QUORBEL_ERR_OUTPUT_WRITE;
    }
    if (printReports) SayReport(info, true, reportsTo);

    VoiceEngineState own;
    VoiceEngineState *state = &own;
    if (step != nullptr) {
        // The loop counts frames in the state it is given, so a step must supply the engine it
        // advances itself; `own` then stays uninitialised and unused.
        state = step->engine;
    } else {
        ResetEngine(&own);
    }
    result = RunSampleLoop(input, output.file, info, state, blocks, SAMPLE_BLOCK_FRAMES, stop, step);
    // The input is closed before the commit: on Windows, when both paths name one file, a handle
    // still open on it without delete sharing would make the final rename fail.
    CloseKeepingErrno(input);
    if (result != QUORBEL_OK) {
        AbandonOutput(&output);
        return result;
    }
    // Success is reported only after the commit, since buffered bytes or the rename can still fail
    // here.
    return CommitOutput(&output);
}

int Run(const NativePath *inputPath, int inputFd, const NativePath &outputPath, bool printReports,
        const volatile sig_atomic_t *stop, const FrameStep *step, ReportText *reportsTo) {
    SampleBlocks *blocks = NewSampleBlocks();
    if (blocks == nullptr) {
        errno = ENOMEM;
        return QUORBEL_ERR_NO_MEMORY;
    }
    const int result = RunWithBlocks(inputPath, inputFd, outputPath, blocks, printReports, stop, step, reportsTo);
    // Saved because freeing the blocks may change errno.
    const int why = errno;
    FreeSampleBlocks(blocks);
    errno = why;
    return result;
}

}  // namespace

int ProcessFile(const NativePath &inputPath, const NativePath &outputPath, bool printReports,
                const volatile sig_atomic_t *stop, const FrameStep *step, ReportText *reportsTo) {
    // The descriptor is not looked at when a path is given, so -1 is only a filler.
    return Run(&inputPath, -1, outputPath, printReports, stop, step, reportsTo);
}

#if !defined(_WIN32)
int ProcessDescriptor(int inputFd, const NativePath &outputPath, bool printReports, const volatile sig_atomic_t *stop,
                      const FrameStep *step, ReportText *reportsTo) {
    return Run(nullptr, inputFd, outputPath, printReports, stop, step, reportsTo);
}
#endif

}  // namespace quorbel

extern "C" QUORBEL_EXPORT int QUORBEL_CALL Quorbel(const wchar_t *inputPath, const wchar_t *outputPath) {
    using namespace quorbel;
    if (inputPath == nullptr || outputPath == nullptr) return QUORBEL_ERR_NULL_PATH;
    NativePath input, output;
    int result = ToNativePath(inputPath, &input);
    if (result != QUORBEL_OK) return result;
    result = ToNativePath(outputPath, &output);
    // If the second conversion fails, only the input copy is left to free, and control falls
    // through to that.
    if (result == QUORBEL_OK) {
        result = ProcessFile(input, output, true);
        const int why = errno;
        FreeNativePath(&output);
        errno = why;
    }
    const int why = errno;
    FreeNativePath(&input);
    errno = why;
    return result;
}
