// SPDX-License-Identifier: MIT
// The output file of an encoded format: written beside its destination,
// with no name until it is whole where the system allows it, and renamed
// into place.  Its mode follows the umask (an older file's mode is kept), a
// signal between naming it and renaming it waits, a system without /proc or
// without unnamed files gets a named temporary file, and a failed rename or
// close leaves the older file and nothing else.  The faults are injected
// into the tool (fault_shim.c).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cli_support.h"
#include "media_room.h"

namespace {

using namespace cli_support;

const Bytes OLDER = {'t', 'h', 'e', ' ', 'o', 'l', 'd', 'e', 'r', ' ', 'f', 'i', 'l', 'e'};

class OutputCommit : public MediaRoom {
protected:
    void SetUp() override {
        MediaRoom::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        Make("q -q mono.wav reference.flac");
        reference = ReadFile(Path("reference.flac"));
        ASSERT_GT(reference.size(), 1000u);
    }
    // The tool, with `faults` injected when there are any.
    std::string Command(const std::string &faults) const { return faults.empty() ? "q" : Faulty(faults); }
    // Nothing in the folder but the inputs, the reference and `output`.
    void ExpectNothingElse(const std::string &output) {
        EXPECT_EQ(Others({"mono.wav", "stereo.wav", "tmp", "reference.flac", output}), std::vector<std::string>());
        EXPECT_TRUE(fs::is_empty(tmp));
    }
    Bytes reference;
};

mode_t ModeOf(const fs::path &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(0);
}

// A new output's mode is what the umask leaves of 0666; an output that is
// replaced keeps its own, whatever the umask.  The same with an unnamed
// file and with a named temporary one.
TEST_F(OutputCommit, ModeFollowsTheUmaskOrTheReplacedFile) {
    struct Case {
        const char *faults;
        const char *umask;
        mode_t older;  // the mode of an older output, or 0 for none
        mode_t mode;
    };
    const Case cases[] = {
        {"", "027", 0, 0640},           {"", "002", 0, 0664},           {"", "077", 0604, 0604},
        {"no-tmpfile", "027", 0, 0640}, {"no-tmpfile", "002", 0, 0664}, {"no-tmpfile", "077", 0604, 0604},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.faults) + " umask " + c.umask + (c.older != 0 ? ", replacing" : ", new"));
        fs::remove(Path("out.flac"));
        if (c.older != 0) {
            WriteFile(Path("out.flac"), OLDER);
            ASSERT_EQ(chmod(Path("out.flac").c_str(), c.older), 0);
        }
        const ToolRun r = Sh(std::string("umask ") + c.umask + "; " + Command(c.faults) + " -q mono.wav out.flac");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(ReadFile(Path("out.flac")) == reference);
        EXPECT_EQ(ModeOf(Path("out.flac")), c.mode) << std::oct << ModeOf(Path("out.flac"));
        ExpectNothingElse("out.flac");
    }
}

// A signal that arrives while the finished file is linked into the folder
// (one that is not blocked for the stop, as SIGALRM, raised inside linkat)
// takes effect once it is renamed: the destination is the whole new file
// and no hidden name is left.
TEST_F(OutputCommit, SignalWhileNamingWaitsForTheRename) {
    for (const bool older : {false, true}) {
        SCOPED_TRACE(older ? "replacing" : "new");
        fs::remove(Path("out.flac"));
        if (older) WriteFile(Path("out.flac"), OLDER);
        const ToolRun r = Sh(Faulty("linkat-raise=" + std::to_string(SIGALRM)) + " -q mono.wav out.flac");
        EXPECT_NE(r.err.find("signal " + std::to_string(SIGALRM)), std::string::npos) << "the signal was not raised\n"
                                                                                      << r.err;
        EXPECT_TRUE(ReadFile(Path("out.flac")) == reference) << "not the whole new file";
        ExpectNothingElse("out.flac");
    }
}

// Without /proc an unnamed file cannot be given a name, and some file
// systems keep no unnamed files: a named temporary file serves, with the
// same bytes, and is removed when the run fails (a file-size limit).
TEST_F(OutputCommit, NamedTemporaryServesWithoutProcOrUnnamedFiles) {
    for (const char *faults : {"no-proc", "no-tmpfile"}) {
        SCOPED_TRACE(faults);
        fs::remove(Path("out.flac"));
        ToolRun r = Sh(Faulty(faults) + " -q mono.wav out.flac");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(WithoutClipping(r.err), "");
        EXPECT_TRUE(ReadFile(Path("out.flac")) == reference);
        ExpectNothingElse("out.flac");

        WriteFile(Path("out.flac"), OLDER);
        r = Sh("ulimit -f 20; " + Faulty(faults) + " -q mono.wav out.flac");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "quorbel: cannot write output 'out.flac' (from 'mono.wav'): File too large\n");
        EXPECT_TRUE(ReadFile(Path("out.flac")) == OLDER);
        ExpectNothingElse("out.flac");
    }
}

// A rename that fails, or a close that reports a failed write-back: one
// line with the reason, the older output as it was (or none), nothing
// left, with an unnamed file and with a named one.  (A new output's
// unnamed file is linked straight into place, with no rename to fail.)
TEST_F(OutputCommit, FailedRenameOrCloseLeavesTheOlderOutput) {
    for (const char *faults : {"rename-eio", "close-eio", "no-tmpfile,rename-eio", "no-tmpfile,close-eio"}) {
        for (const bool older : {false, true}) {
            SCOPED_TRACE(std::string(faults) + (older ? ", replacing" : ", new"));
            fs::remove(Path("out.flac"));
            if (older) WriteFile(Path("out.flac"), OLDER);
            const ToolRun r = Sh(Faulty(faults) + " -q mono.wav out.flac");
            if (std::string(faults) == "rename-eio" && !older) {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_TRUE(ReadFile(Path("out.flac")) == reference);
                ExpectNothingElse("out.flac");
                continue;
            }
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "quorbel: cannot write output 'out.flac' (from 'mono.wav'): Input/output error\n");
            if (older) {
                EXPECT_TRUE(ReadFile(Path("out.flac")) == OLDER) << "the older output changed";
            } else {
                EXPECT_FALSE(fs::exists(Path("out.flac")));
            }
            ExpectNothingElse("out.flac");
        }
    }
}

}  // namespace
