/* SPDX-License-Identifier: MIT */
// What the tests of the tool's rooms (media, output files, streams,
// workers...) share: a scratch folder with the committed speech sample in
// it, the tool run by sh under a time limit, the tool run on standard
// streams the test holds, the library's own output to compare with, and
// faults of the system injected into the tool (fault_shim.c).
#ifndef QUORBEL_TESTS_CLI_TOOL_ROOM_H
#define QUORBEL_TESTS_CLI_TOOL_ROOM_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cli_support.h"

namespace tool_room {

namespace fs = std::filesystem;
using cli_support::Bytes;
using cli_support::Samples;

extern const char *const TOOL;
extern const char *const SAMPLE;  // mono, 22050 Hz
constexpr int RUN_LIMIT_SECONDS = 60;

struct ToolRun {
    int status = -1;  // exit status, or -1
    std::string out;
    std::string err;
    bool timedOut = false;
};

// Runs `script` with sh in a process group of its own, q being the tool,
// with TMPDIR set to `tmpdir`; after `limit` seconds the group is killed and
// the run fails with a message.
ToolRun Shell(const std::string &script, const fs::path &scratch, const fs::path &tmpdir,
              int limit = RUN_LIMIT_SECONDS);

// One call of the library; its reports are dropped.
Bytes LibraryOutput(const fs::path &in, const fs::path &out);

// A canonical 16-bit WAVE file of `samples` (interleaved).
Bytes CanonicalWave(const Samples &samples, uint32_t channels, uint32_t rate);

// ----------------------------------------------------- the tool, held ---

// The tool with standard input and output that the test holds: a pipe (or
// a socket) it writes and a pipe it reads.  Its standard error goes to a
// file.
struct LiveTool {
    pid_t pid = -1;
    int input = -1;   // the write end of the tool's standard input, or -1
    int output = -1;  // the read end of its standard output, or -1
};

// Starts the tool with `args`, `env` added to the environment.  False with
// a message on failure.
bool StartLive(const std::vector<std::string> &args, bool socketInput, const fs::path &errPath,
               const std::vector<std::string> &env, LiveTool *tool);

// Writes `input` to the tool while reading its output into *output, until
// all of `input` is written and *output holds `want` bytes (true), or the
// output ends or `limit` seconds pass (false).  The input stays open.
bool Exchange(LiveTool *tool, const Bytes &input, size_t want, int limit, Bytes *output);

// Reads the rest of the output into *output, to its end or for at most
// `limit` seconds; false when it did not end.
bool ReadToEnd(LiveTool *tool, int limit, Bytes *output);

void CloseInput(LiveTool *tool);
void CloseOutput(LiveTool *tool);

// Closes both ends, then waits at most `limit` seconds for the tool to
// end; its wait status, or -1 when it had to be killed.
int WaitLive(LiveTool *tool, int limit);

// Waits at most `limit` seconds for the child `pid` (of this process) to
// end; its wait status, or -1 when it had to be killed.
int WaitChild(pid_t pid, int limit);

// ------------------------------------------------------------ processes ---

// The children of process `pid`.
std::vector<pid_t> ChildrenOf(pid_t pid);
// The line of /proc/PID/status (or /proc/PID/limits) starting with
// `field`, without it; "" when the process or the line is not there.
std::string ProcLine(pid_t pid, const char *file, const std::string &field);
// True once `pid` has ended (gone, or a zombie).
bool Ended(pid_t pid);
// Waits for `condition` at most `limit` seconds, looking every millisecond.
bool WaitFor(const std::function<bool()> &condition, int limit);

// ----------------------------------------------------------- the room ---

class ToolRoom : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    fs::path Path(const std::string &name) const { return dir / name; }
    ToolRun Sh(const std::string &script, int limit = RUN_LIMIT_SECONDS);
    // `input` (a shell word list ending in a pipe, or empty) into the tool
    // writing `args`, into `output` (a pipe and more, or empty): the run's
    // status is the tool's.
    ToolRun Piped(const std::string &input, const std::string &args, const std::string &output, int limit);
    // Runs `script`, which must succeed.
    void Make(const std::string &script);
    // `file` decoded by the ffmpeg program to a canonical 16-bit WAVE file.
    fs::path Decoded(const std::string &file, const std::string &extra = "");
    // ffprobe's value of `entry` for the first audio stream of `file`.
    std::string Probe(const std::string &file, const std::string &entry);
    // The command that runs the tool with `faults` (fault_shim.c) in it,
    // reads of `file` (when given) among them.
    std::string Faulty(const std::string &faults, const std::string &file = "") const;
    // The environment of a held tool with `faults` in it.
    std::vector<std::string> FaultyEnv(const std::string &faults, const std::string &file = "") const;
    // The names in the scratch folder that are not in `expected`.
    std::vector<std::string> Others(const std::vector<std::string> &expected) const;
    fs::path dir, tmp;
};

}  // namespace tool_room

#endif  // QUORBEL_TESTS_CLI_TOOL_ROOM_H
