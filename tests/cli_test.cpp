// The command-line tool, run as a user runs it: its exit statuses, what it
// prints where, and that it writes what the library writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

#ifndef QUORBEL_TOOL_PATH
#error "QUORBEL_TOOL_PATH names the built command-line tool"
#endif

namespace {

using namespace testing_support;

// Runs the built tool as a child process and checks its exit status, its two output streams and
// the files it leaves. RunTool points the child's streams at files, waits for the child without a
// time limit, and returns everything in one struct for the tests to compare. The processing test
// also calls the library on the same input and expects both output files to be equal byte for
// byte.
struct ToolRun {
    int exitStatus = -1;  // -1: did not exit normally
    std::string out, err;
};

std::string TextOf(const std::string &path) {
    const Bytes b = ReadBytes(path);
    return std::string(b.begin(), b.end());
}

ToolRun RunTool(const std::vector<std::string> &args) {
    // The streams get a folder of their own, so a test that lists its scratch folder does not find
    // them there.
    ScratchDir streams;
    const std::string outPath = streams / "stdout", errPath = streams / "stderr";
    // The pointers refer to the caller's strings and are gathered before the fork, leaving the
    // child little to do before execv.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(QUORBEL_TOOL_PATH));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    // Pending output is written out first, so the child starts with no copy of it in its buffers.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // _exit ends the child without running the exit handlers it copied from the test process.
        // A failed setup or exec therefore shows up as status 127, not as -1.
        if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ToolRun run;
    int status = 0;
    // A failed fork or a tool ended by a signal leaves the -1 in place.
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
    run.out = TextOf(outPath);
    run.err = TextOf(errPath);
    return run;
}

// One line, ending in a line break.
bool IsOneLine(const std::string &text) { return !text.empty() && text.find('\n') == text.size() - 1; }

TEST(Cli, VersionAndHelp) {
    const ToolRun version = RunTool({"--version"});
    EXPECT_EQ(version.exitStatus, 0);
    EXPECT_NE(version.out.find("1.0.0.1"), std::string::npos) << version.out;
    EXPECT_TRUE(IsOneLine(version.out)) << version.out;
    EXPECT_EQ(version.err, "");

    const ToolRun help = RunTool({"--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_NE(help.out.find("usage"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
}

TEST(Cli, WrongUsageExits2WithAUsageLine) {
    // Operand counts of 0, 1 and 3, then an unknown option with an otherwise right count. The test
    // creates none of these files; a missing input exits with 1 in the failure test below, so 2
    // shows that the arguments were judged first.
    const std::vector<std::vector<std::string>> usages = {
        {}, {"only-one.wav"}, {"a.wav", "b.wav", "c.wav"}, {"--no-such-option", "a.wav", "b.wav"}};
    for (const auto &args : usages) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.exitStatus, 2);
        EXPECT_NE(run.err.find("usage"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

TEST(Cli, ProcessesAFileAsTheLibraryDoes) {
    ScratchDir dir;
    WriteBytes(dir / "in.wav", WaveOf(1, 16000, Voice(5000, 11)));
    int result = 0;
    // The capture keeps the library's reports out of the test's own output; the result comes back
    // through the reference.
    CaptureStdout([&] { result = Call(dir / "in.wav", dir / "library.wav"); });
    ASSERT_EQ(result, QUORBEL_OK);
    const ToolRun run = RunTool({dir / "in.wav", dir / "tool.wav"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadBytes(dir / "tool.wav"), ReadBytes(dir / "library.wav"));
    // rfind limited to position 0 can match only at the very start, so this pins the first line.
    EXPECT_EQ(run.out.rfind("Wave data is\n", 0), 0u) << run.out;
}

// A failed call exits 1 with one line on standard error that names the file
// and the reason, and creates nothing.
TEST(Cli, FailureExits1WithOneLineNamingTheFileAndTheReason) {
    ScratchDir dir;
    WriteBytes(dir / "in.wav", WaveOf(1, 16000, Voice(1000, 12)));
    WriteBytes(dir / "tiny.wav", {'R', 'I', 'F', 'F'});
    struct FailureCase {
        std::vector<std::string> args;
        std::string file;    // named in the message
        std::string reason;  // part of the message
    };
    // The cases fail at different stages, from a missing input to a refused write: /dev/full can
    // be opened, but writing to it fails as on a full disk.
    const FailureCase cases[] = {
        {{dir / "missing.wav", dir / "out.wav"}, dir / "missing.wav", "No such file or directory"},
        {{dir / "in.wav", dir / "no folder/out.wav"}, dir / "no folder/out.wav", "No such file or directory"},
        {{dir.path(), dir / "out.wav"}, dir.path(), "directory"},
        {{dir / "tiny.wav", dir / "out.wav"}, dir / "tiny.wav", ""},  // the reason depends on the reader
        {{dir / "in.wav", "/dev/full"}, "/dev/full", "No space left on device"},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.file);
        const ToolRun run = RunTool(c.args);
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_TRUE(IsOneLine(run.err)) << run.err;
        EXPECT_NE(run.err.find(c.file), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
        // Checked in each round, so a stray output is blamed on the case that made it.
        EXPECT_FALSE(Exists(dir / "out.wav"));
    }
    // Comparing the whole listing also catches leftovers under other names, such as temporary
    // files.
    EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"in.wav", "tiny.wav"}));
}

}  // namespace
