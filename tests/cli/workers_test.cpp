// SPDX-License-Identifier: MIT
// The worker that runs a file, when the tool is gone or stops it: one that
// writes to standard output (it has no file to leave behind) ends at once,
// with the tool and at a stop, not after the grace time; an orphaned one
// that waits for its input ends within the grace time by itself and says
// nothing once the tool is gone.  The test adopts the orphans (it is their
// subreaper), so it sees how each ended.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli_support.h"
#include "media_room.h"

namespace {

using namespace cli_support;

class Workers : public MediaRoom {
protected:
    void SetUp() override {
        MediaRoom::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        wave = ReadFile(Path("mono.wav"));
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }
    void TearDown() override {
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        MediaRoom::TearDown();
    }
    // Starts the tool on standard streams the test holds (standard error
    // into `errPath`, .err when empty) and sends it the first `bytes` of
    // mono.wav; false when its one worker has not taken them all.
    bool StartWorker(const std::vector<std::string> &args, size_t bytes, const fs::path &errPath, HeldTool *tool,
                     pid_t *worker) {
        Bytes output;
        if (!StartHeld(args, false, tool, errPath) ||
            !Exchange(tool, Bytes(wave.begin(), wave.begin() + long(bytes)), 0, &output, SIGN_LIMIT_SECONDS))
            return false;
        std::vector<pid_t> children;
        if (!WaitUntil([&] { return (children = ChildrenOf(tool->pid)).size() == 1; }, SIGN_LIMIT_SECONDS))
            return false;
        *worker = children[0];
        return true;
    }
    // A worker streaming the start of mono.wav to standard output: its
    // output has begun.
    bool StartStreamingWorker(HeldTool *tool, pid_t *worker, Bytes *output) {
        return StartWorker({"-q", "-", "-"}, 44 + 20000, "", tool, worker) &&
               Exchange(tool, {}, 44, output, SIGN_LIMIT_SECONDS);
    }
    Bytes wave;
};

// Killed, the tool takes its worker with it (SIGKILL, the worker's signal
// for its parent's death): the worker streaming to standard output does
// not wait for the grace time's SIGALRM.
TEST_F(Workers, StreamingWorkerDiesWithTheTool) {
    HeldTool tool;
    pid_t worker = -1;
    Bytes output;
    ASSERT_TRUE(StartStreamingWorker(&tool, &worker, &output)) << "the stream has not started";
    kill(tool.pid, SIGKILL);
    int status = 0;
    ASSERT_TRUE(WaitForChild(tool.pid, &status, SIGN_LIMIT_SECONDS));
    ASSERT_TRUE(WaitForChild(worker, &status, SIGN_LIMIT_SECONDS)) << "the worker outlived the tool";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "ended by " << status;
    CloseHeld(&tool.in), CloseHeld(&tool.out);
}

// Stopped (SIGTERM to the tool alone), the tool kills its worker that
// streams to standard output as soon as it has passed the stop on: that
// worker does not go on until the grace time is over.  Its input ends
// once the stop has reached it; had it lived, it would finish the file.
TEST_F(Workers, StreamingWorkerEndsAtAStop) {
    HeldTool tool;
    pid_t worker = -1;
    Bytes output;
    ASSERT_TRUE(StartStreamingWorker(&tool, &worker, &output)) << "the stream has not started";
    kill(tool.pid, SIGTERM);
    ASSERT_TRUE(
        WaitUntil([&] { return HasPendingSignal(worker, SIGTERM) || ProcessEnded(worker); }, SIGN_LIMIT_SECONDS));
    CloseHeld(&tool.in);
    EXPECT_TRUE(ReadToEnd(&tool, &output, SIGN_LIMIT_SECONDS));
    int status = 0;
    ASSERT_TRUE(WaitForChild(tool.pid, &status, SIGN_LIMIT_SECONDS));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
    EXPECT_EQ(ReadText(Path(".err")),
              "quorbel: stopped by SIGTERM: 0 of 1 files written, 0 failed, 1 stopped, 0 not started\n");
    EXPECT_LT(output.size(), wave.size()) << "the worker finished the file after the stop";
    CloseHeld(&tool.out);
}

// A worker whose tool is killed while it copies its standard input (a
// file is written from a pipe only once the pipe has ended) ends by itself
// within the grace time when its input never comes, and says nothing when
// it comes: its next write fails, as the tool would have made it fail,
// and no output or temporary file is left.  Standard error is a pipe
// here: a file there would refuse the worker's words by its file-size
// limit alone.
TEST_F(Workers, OrphanedWorkerEndsAndSaysNothing) {
    for (const bool inputComes : {false, true}) {
        SCOPED_TRACE(inputComes ? "the rest of the input comes" : "the input is held");
        int err[2];
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        HeldTool tool;
        pid_t worker = -1;
        const bool started =
            StartWorker({"-q", "-", "out.flac"}, 44 + 20000, "/proc/self/fd/" + std::to_string(err[1]), &tool, &worker);
        close(err[1]);
        ASSERT_TRUE(started);
        kill(tool.pid, SIGKILL);
        int status = 0;
        ASSERT_TRUE(WaitForChild(tool.pid, &status, SIGN_LIMIT_SECONDS)) << "the tool outlived its SIGKILL";
        if (inputComes) {
            // Once the worker knows (its file-size limit is 0), the rest.
            ASSERT_TRUE(WaitUntil([&] { return MayNotWrite(worker) || ProcessEnded(worker); }, SIGN_LIMIT_SECONDS))
                << "the worker's file-size limit was not 0 within " << SIGN_LIMIT_SECONDS << " s of the tool's death";
            Bytes none;
            Exchange(&tool, Bytes(wave.begin() + 44 + 20000, wave.end()), 0, &none, SIGN_LIMIT_SECONDS);
            CloseHeld(&tool.in);
        }
        EXPECT_TRUE(WaitForChild(worker, &status, SIGN_LIMIT_SECONDS))
            << "the orphaned worker did not end within " << SIGN_LIMIT_SECONDS << " s";
        EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "it wrote its output";
        CloseHeld(&tool.in), CloseHeld(&tool.out);
        char said[256];
        const ssize_t n = read(err[0], said, sizeof said);
        close(err[0]);
        EXPECT_EQ(n, 0) << "the worker spoke after the tool was gone: " << std::string(said, size_t(n > 0 ? n : 0));
        EXPECT_EQ(Others({"mono.wav", "stereo.wav"}), std::vector<std::string>());
        EXPECT_TRUE(fs::is_empty(tmp));
    }
}

}  // namespace
