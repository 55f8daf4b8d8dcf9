// SPDX-License-Identifier: MIT
// The private temporary file under TMPDIR that holds a copy of an input (a
// canonical file rewritten, standard input read to its end): without a
// name where the system allows it, else named only while /proc cannot name
// its descriptor, in a folder of its own that goes with it.  The faults are
// injected into the tool (fault_shim.c): no O_TMPFILE, no /proc.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli_support.h"
#include "media_room.h"
#include "tool_inputs.h"

namespace {

using namespace cli_support;

const char *const FAULTS[] = {"", "no-tmpfile", "no-proc", "no-tmpfile,no-proc"};

class TempFiles : public MediaRoom {
protected:
    void SetUp() override {
        MediaRoom::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // A stereo file with bytes after its data: the effect would read
        // them, so it is rewritten into a temporary file first.
        const Bytes canonical = CanonicalWav(Interleave(SpeechSamples(20000)), 2, 16000);
        library = LibraryCopy(canonical);
        Bytes trailing = canonical;
        trailing.insert(trailing.end(), 1001, 0x5A);
        WriteFile(Path("trailing.wav"), trailing);
        WriteFile(Path("canonical.wav"), canonical);
    }
    Bytes LibraryCopy(const Bytes &input) {
        WriteFile(Path("library-in.wav"), input);
        const Bytes out = LibraryOutput(Path("library-in.wav"), Path("library-out.wav"));
        fs::remove(Path("library-in.wav"));
        fs::remove(Path("library-out.wav"));
        return out;
    }
    // As StartHeld, the tool with `faults` injected reading standard input
    // into out.wav.
    bool StartCopying(const std::string &faults, HeldTool *tool) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return false;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]), close(in[1]);
            return false;
        }
        Launch launch;
        launch.argv = {"sh", "-c", "exec " + Faulty(faults) + " -q - " + Quote("out.wav")};
        launch.in = in[0];
        launch.out = out[1];
        launch.errPath = Path(".err");
        launch.tmpdir = tmp;
        tool->pid = Start(launch);
        close(in[0]), close(out[1]);
        tool->in = in[1];
        tool->out = out[0];
        fcntl(tool->in, F_SETFL, O_NONBLOCK);
        fcntl(tool->out, F_SETFL, O_NONBLOCK);
        return tool->pid > 0;
    }
    Bytes library;  // the library's output for the samples of both inputs
};

// Whatever the system lacks, a rewritten input gives the library's output
// and leaves nothing under TMPDIR: no file, no folder.
TEST_F(TempFiles, RewrittenInputLeavesNothingBehind) {
    for (const char *faults : FAULTS) {
        SCOPED_TRACE(std::string("faults: ") + faults);
        const ToolRun r = Sh(Faulty(faults) + " -q trailing.wav out.wav");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(ReadFile(Path("out.wav")) == library) << "not the library's output";
        EXPECT_TRUE(fs::is_empty(tmp)) << "left under TMPDIR: " << fs::directory_iterator(tmp)->path();
        fs::remove(Path("out.wav"));
    }
}

// While standard input is copied, its temporary file is in use: it has no
// name under TMPDIR unless the system can name its descriptor no other way
// (no /proc), and then only in a folder of its own that only the tool may
// enter.
TEST_F(TempFiles, CopyInUseHasNoNameWhereProcCanNameIt) {
    const Bytes input = ReadFile(Path("canonical.wav"));
    for (const char *faults : FAULTS) {
        SCOPED_TRACE(std::string("faults: ") + faults);
        const bool named = std::string(faults).find("no-proc") != std::string::npos;
        HeldTool tool;
        ASSERT_TRUE(StartCopying(faults, &tool));
        Bytes none;
        ASSERT_TRUE(Exchange(&tool, Bytes(input.begin(), input.begin() + 30000), 0, &none, SIGN_LIMIT_SECONDS));
        // The tool or the worker it runs the file in.
        const auto copying = [&] {
            std::vector<pid_t> pids = ChildrenOf(tool.pid);
            pids.push_back(tool.pid);
            for (const pid_t p : pids)
                if (WritesIn(p, tmp)) return true;
            return false;
        };
        EXPECT_TRUE(WaitUntil(copying, SIGN_LIMIT_SECONDS))
            << "the tool wrote no copy of its input under TMPDIR within " << SIGN_LIMIT_SECONDS << " s";
        std::vector<fs::path> held;
        for (const auto &e : fs::directory_iterator(tmp)) held.push_back(e.path());
        if (!named) {
            EXPECT_TRUE(held.empty()) << held.front() << " is named while in use";
        } else {
            ASSERT_EQ(held.size(), 1u);
            struct stat st;
            ASSERT_EQ(stat(held[0].c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        }
        EXPECT_TRUE(Exchange(&tool, Bytes(input.begin() + 30000, input.end()), 0, &none, SIGN_LIMIT_SECONDS));
        CloseHeld(&tool.in), CloseHeld(&tool.out);
        int status = 0;
        ASSERT_TRUE(WaitForChild(tool.pid, &status, SIGN_LIMIT_SECONDS)) << "the tool did not end with its input";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadText(Path(".err"));
        EXPECT_TRUE(ReadFile(Path("out.wav")) == library) << "not the library's output";
        EXPECT_TRUE(fs::is_empty(tmp));
        fs::remove(Path("out.wav"));
    }
}

// An empty TMPDIR is no TMPDIR: the copy goes under /tmp, not into the
// current folder or the root (which an unprivileged user may not write).
TEST_F(TempFiles, EmptyTmpdirIsTmp) {
    std::string tool = "q";
    if (geteuid() == 0) {
        // root writes anywhere: the tool runs as another user, from a copy
        // it can reach.
        if (!HaveProgram("setpriv")) FAIL() << "setpriv is needed (util-linux)";
        fs::create_directory(Path("bin"));
        fs::copy_file(TOOL, Path("bin/quorbel"));
        const fs::path module = fs::path(TOOL).parent_path() / "quorbel-media.so";
        if (fs::exists(module)) fs::copy_file(module, Path("bin/quorbel-media.so"));
        ASSERT_EQ(chmod(Path("bin").c_str(), 0755), 0);
        ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
        tool = "setpriv --reuid=65534 --regid=65534 --clear-groups " + ShellQuote(Path("bin/quorbel").string());
    }
    const ToolRun r = Sh("TMPDIR= " + tool + " -q trailing.wav out.wav");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(Path("out.wav")) == library) << "not the library's output";
}

}  // namespace
