/* SPDX-License-Identifier: MIT */
// What every test of the tool uses: the built tool and its paths, whole
// files and little-endian fields, the one way a test starts a program and
// the one time limit, what /proc says of a running tool, and the fixture of
// every room (a scratch folder with the tool's TMPDIR in it).
#ifndef QUORBEL_TESTS_CLI_CLI_SUPPORT_H
#define QUORBEL_TESTS_CLI_CLI_SUPPORT_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace cli_support {

namespace fs = std::filesystem;

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;

// ------------------------------------------------------------ the build ---

constexpr const char *TOOL = QUORBEL_TOOL_PATH;
constexpr const char *EMULATOR = QUORBEL_TOOL_EMULATOR;  // words before TOOL in a cross build, else ""
constexpr const char *SAMPLE = QUORBEL_SAMPLE_PATH;      // mono, 22050 Hz
constexpr const char *README = QUORBEL_README_PATH;
constexpr bool HAVE_FFMPEG = QUORBEL_TOOL_HAS_FFMPEG;
constexpr bool SANITIZED = QUORBEL_TOOL_SANITIZED;  // under AddressSanitizer, which takes no ulimit -v

// The words that start the tool: the emulator's, then TOOL.
std::vector<std::string> ToolWords();

// ---------------------------------------------------- files and fields ---

Bytes ReadFile(const fs::path &path);  // empty if it cannot be read
std::string ReadText(const fs::path &path);
void WriteFile(const fs::path &path, const Bytes &bytes);

// `size` bytes (at most 4) at `at`, least significant first.
uint32_t GetLE(const Bytes &b, size_t at, int size);
// Appends the low `size` bytes of v, least significant first.
void PutLE(Bytes *b, uint64_t v, int size);

// The samples of a canonical WAVE file's data (from byte 44); an odd last
// byte is dropped.
Samples WavSamples(const Bytes &wav);

// A word for sh -c.
std::string ShellQuote(const std::string &s);
bool HaveProgram(const char *name);
size_t CountLines(const std::string &s);
// `err` without the tool's warnings that the effect held samples at full
// scale (a file's, and the line that sums up a batch's), for tests about
// other lines: speech decoded from lossy formats and at 48 kHz is held there
// (the tests of the controls say so themselves).
std::string WithoutClipping(const std::string &err);

// One call of the library from `in` to `out`; *report gets what it prints.
int LibraryCall(const fs::path &in, const fs::path &out, std::string *report);

// ------------------------------------------------------------- running ---

// The longest a test waits for a program: a guard against a hang, several
// times the slowest run seen on a loaded machine under the sanitizers (and
// an emulator), never a measure of speed (that is bench/'s).
constexpr int HANG_LIMIT_SECONDS = 300;
// The longest a test waits for a sign that comes within a second when the
// tool behaves (bytes out of a held stream, a process ending on a signal or
// a closed pipe, a refusal from the first bytes): a few seconds past the
// slowest such wait seen under heavy load and the sanitizers.  Past it the
// test fails saying what it waited for, instead of running to its limit.
constexpr int SIGN_LIMIT_SECONDS = 20;

// How a program is started.
struct Launch {
    std::vector<std::string> argv;  // argv[0] is looked up on PATH
    int in = -1;                    // its standard input; -1: /dev/null
    int out = -1;                   // its standard output; -1: the file outPath
    fs::path outPath;
    fs::path errPath;               // its standard error
    fs::path tmpdir;                // its TMPDIR, when not empty
    int ignored = 0;                // a signal it starts with ignored (nohup: SIGHUP), or 0
};

// Starts a program in a process group of its own, with the signals an
// interactive shell gives it whatever this process was given: SIGINT,
// SIGTERM, SIGHUP and SIGPIPE at their default actions (but `ignored`) and
// none blocked.  Its pid, or -1.
pid_t Start(const Launch &launch);

// Waits for child `pid` to end and gives its status; false once it has
// been killed (with its process group) for still running after `seconds`.
bool WaitForChild(pid_t pid, int *status, int seconds = HANG_LIMIT_SECONDS);

struct ToolRun {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
    bool timedOut = false;  // killed after its time limit (a failure of the test too)
};

// Runs `argv` to its end, its standard output and error in files of
// `scratch`, and TMPDIR set to `tmpdir`; killed, and the test failed, when
// it still runs after `seconds`.
ToolRun RunProgram(const std::vector<std::string> &argv, const fs::path &scratch, const fs::path &tmpdir,
                   int seconds = HANG_LIMIT_SECONDS);

// Checks `condition` every few milliseconds until it holds; false if it
// still does not after `seconds`.
bool WaitUntil(const std::function<bool()> &condition, int seconds = HANG_LIMIT_SECONDS);

// ------------------------------------------------- a running tool, /proc ---

// What /proc says of process `pid` (a tool or one of its workers):
// its children, oldest first (the tool's workers);
std::vector<pid_t> ChildrenOf(pid_t pid);
// whether it has ended (gone, or a zombie not yet reaped);
bool ProcessEnded(pid_t pid);
// whether SIGINT and SIGTERM are blocked in it (SigBlk), as the tool blocks
// them (and SIGHUP, unless it was started with SIGHUP ignored) before it
// starts its first worker, to take them from a signalfd;
bool BlocksStopSignals(pid_t pid);
// whether it holds `path` open;
bool HasOpen(pid_t pid, const fs::path &path);
// whether it holds a file in `folder` open and has written into it;
bool WritesIn(pid_t pid, const fs::path &folder);
// whether its file-size limit is 0, as the tool sets a worker's to stop it;
bool MayNotWrite(pid_t pid);
// whether `signal` is pending for it (ShdPnd), as the tool leaves a stop
// signal pending in a worker it stops.
bool HasPendingSignal(pid_t pid, int signal);

// --------------------------------------------------------- the fixture ---

// A scratch folder for each test, with the tool's TMPDIR in it (which every
// run must leave empty).  Each room's fixture is one of these.
class ToolTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    fs::path Path(const std::string &name) const { return dir / name; }
    // A scratch path as a shell word.
    std::string Quote(const std::string &name) const;
    // Names in the scratch folder other than "tmp" and those given.
    std::vector<std::string> Others(const std::vector<std::string> &known) const;

    // Runs the tool on `args`.
    ToolRun Tool(const std::vector<std::string> &args);
    // Runs any program.
    ToolRun Program(const std::vector<std::string> &argv);
    // Runs a shell script in the scratch folder, in which the command q is
    // the tool.
    ToolRun Sh(const std::string &script, int seconds = HANG_LIMIT_SECONDS);
    // Starts the tool on `args`, its standard output and error in the
    // files .out and .err of the scratch folder; `ignored` as for Launch.
    pid_t StartTool(const std::vector<std::string> &args, int ignored = 0);
    // Starts the tool with `in` and `out` as its standard input and output
    // (descriptors closed on exec, so that it alone holds them), its
    // standard error in .err.
    pid_t StartToolOn(const std::vector<std::string> &args, int in, int out);

    // The tool's output for a canonical file of these samples, with its report.
    Bytes Reference(const Samples &s, int channels, int rate, std::string *report);

    fs::path dir;
    fs::path tmp;  // TMPDIR of the tool: must be empty after every run
};

}  // namespace cli_support

#endif  // QUORBEL_TESTS_CLI_CLI_SUPPORT_H
