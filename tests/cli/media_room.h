/* SPDX-License-Identifier: MIT */
// What the rooms of the media code share (formats, output files, the remux,
// decoding, decoded streams, workers): a scratch folder with the committed
// speech sample in it, ffmpeg and ffprobe to make and look at files, the
// library's own output to compare with, faults of the system injected into
// the tool (fault_shim.c), and standard streams the test holds.
#ifndef QUORBEL_TESTS_CLI_MEDIA_ROOM_H
#define QUORBEL_TESTS_CLI_MEDIA_ROOM_H

#include <string>
#include <vector>

#include "cli_support.h"

namespace cli_support {

// One call of the library; its reports are dropped.
Bytes LibraryOutput(const fs::path &in, const fs::path &out);

// `adts` (an ADTS AAC stream) with the bodies of the frames numbered in
// `damaged` overwritten, so that each is one packet the decoder refuses;
// empty (with a failure) when `adts` is no ADTS stream of that many frames.
Bytes DamageAdtsFrames(const Bytes &adts, const std::vector<size_t> &damaged);

// The tool started on standard streams the test holds, never blocking it:
// `in` is written to the tool's standard input, `out` read from its
// standard output.
struct HeldTool {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
};

class MediaRoom : public ToolTest {
protected:
    // Skips without FFmpeg's libraries; mono.wav is the speech sample,
    // stereo.wav two channels that differ (the effect takes the first).
    void SetUp() override;
    // `input` (a shell word list ending in a pipe, or empty) into the tool
    // writing `args`, into `output` (a pipe and more, or empty): the run's
    // status is the tool's.
    ToolRun Piped(const std::string &input, const std::string &args, const std::string &output);
    // Runs `script`, which must succeed.
    void Make(const std::string &script);
    // `file` decoded by the ffmpeg program to a canonical 16-bit WAVE file.
    fs::path Decoded(const std::string &file, const std::string &extra = "");
    // ffprobe's value of `entry` for the first audio stream of `file`.
    std::string Probe(const std::string &file, const std::string &entry);
    // A shell command that runs the tool with `faults` injected (as
    // fault_shim.c lists them), reads of `file` among them when given.
    std::string Faulty(const std::string &faults, const std::string &file = "") const;
    // Starts the tool on `args` with standard input from a pipe (a socket
    // when `socketInput`) and standard output into a pipe, both held by
    // the test, and standard error into `errPath` (.err when empty).
    // False when it could not be started.
    bool StartHeld(const std::vector<std::string> &args, bool socketInput, HeldTool *tool,
                   const fs::path &errPath = "");
};

// ------------------------------------------------ standard streams held ---

void CloseHeld(int *fd);

// Writes `input` to tool->in while reading tool->out into *output (only
// while it holds fewer than `want` bytes), until all of `input` is written
// and *output holds `want` bytes (true), or the output ends (false).  A
// tool that stops reading or writing fails the test after `seconds`, not
// by hanging it.
bool Exchange(HeldTool *tool, const Bytes &input, size_t want, Bytes *output, int seconds = HANG_LIMIT_SECONDS);
// Reads tool->out into *output to its end; false when it did not end
// within `seconds`.
bool ReadToEnd(HeldTool *tool, Bytes *output, int seconds = HANG_LIMIT_SECONDS);

}  // namespace cli_support

#endif  // QUORBEL_TESTS_CLI_MEDIA_ROOM_H
