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
};

// ------------------------------------------------ standard streams held ---

// Pipe ends the test holds, never blocking it: `in` is written to the
// tool's standard input, `out` read from its standard output.
struct HeldStreams {
    int in = -1;
    int out = -1;
    int toolIn = -1;   // the ends the tool gets, closed once it has them
    int toolOut = -1;
};

// Makes the pipes (a socket for standard input when `socketInput`).
bool MakeHeldStreams(bool socketInput, HeldStreams *streams);
// Closes the tool's ends, once it has been started on them.
void GiveAway(HeldStreams *streams);
void CloseHeld(int *fd);

// Writes `input` to streams->in while reading streams->out into *output
// (only while it holds fewer than `want` bytes), until all of `input` is
// written and *output holds `want` bytes (true), or the output ends
// (false).  A tool that stops reading or writing fails
// the test after HANG_LIMIT_SECONDS, not by hanging it.
bool Exchange(HeldStreams *streams, const Bytes &input, size_t want, Bytes *output);
// Reads streams->out into *output to its end; false when it did not end
// within HANG_LIMIT_SECONDS.
bool ReadToEnd(HeldStreams *streams, Bytes *output);

}  // namespace cli_support

#endif  // QUORBEL_TESTS_CLI_MEDIA_ROOM_H
