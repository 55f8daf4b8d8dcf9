// SPDX-License-Identifier: MIT
// What the paths of one conversion decide: an output that is no regular
// file (a FIFO) is written as a stream, WAVE whatever its name, and never
// sought; a name with nothing before its
// dot has no extension; an input that is no regular file is refused; a
// failed write to standard output is a failure, however small the output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_support.h"
#include "media_room.h"
#include "tool_inputs.h"

namespace {

using namespace cli_support;

class ConvertPaths : public MediaRoom {
protected:
    void SetUp() override {
        MediaRoom::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // 300 frames: an output that fits in the first buffer of any writer.
        WriteFile(Path("small.wav"), CanonicalWav(SpeechSamples(300), 1, 16000));
        library = LibraryOutput(Path("small.wav"), Path("library.wav"));
        fs::remove(Path("library.wav"));
    }
    Bytes library;  // the library's output for small.wav
};

// A FIFO is read as it is written by a reader the script starts: the tool
// must neither hang on it nor seek it.
TEST_F(ConvertPaths, OutputFifoIsAStreamOfWaveWhateverItsName) {
    struct Case {
        const char *name;
        const char *args;
    };
    Make("ffmpeg -v error -i small.wav small.flac");
    const Case cases[] = {
        {"o.flac", "-q small.wav o.flac"},
        {"o.m4a", "-q small.wav o.m4a"},
        {"o.wav", "-q small.flac o.wav"},  // through the media code's WAVE writer
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const std::string fifo = ShellQuote(c.name);
        const ToolRun r = Sh("rm -f got " + fifo + "; mkfifo " + fifo + "\ncat " + fifo + " > got & r=$!\nq " + c.args +
                                 "\ns=$?; wait $r; exit $s",
                             SIGN_LIMIT_SECONDS);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const Bytes got = ReadFile(Path("got"));
        ASSERT_GE(got.size(), 44u);
        EXPECT_EQ(std::string(got.begin(), got.begin() + 4), "RIFF");
        EXPECT_TRUE(Bytes(got.begin() + 44, got.end()) == Bytes(library.begin() + 44, library.end()))
            << "not the library's samples";
        fs::remove(Path(c.name));
    }
}

// ".flac" is a name without an extension, as a file starting with a dot
// is hidden rather than typed: the output is WAVE.
TEST_F(ConvertPaths, NameThatIsOnlyAnExtensionIsWave) {
    for (const char *name : {".flac", "dir/.m4a"}) {
        SCOPED_TRACE(name);
        fs::create_directories(Path("dir"));
        const ToolRun r = Sh(std::string("q -q small.wav ") + name);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(ReadFile(Path(name)) == library);
    }
}

TEST_F(ConvertPaths, InputThatIsNoRegularFileIsRefused) {
    for (const char *input : {"fifo", "/dev/zero"}) {
        SCOPED_TRACE(input);
        const ToolRun r = Sh(std::string("rm -f fifo; mkfifo fifo\nq -q ") + input + " out.wav", SIGN_LIMIT_SECONDS);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("quorbel: cannot open input '") + input +
                             "': not a regular file (for a stream, use - and standard input)\n");
        EXPECT_FALSE(fs::exists(Path("out.wav")));
    }
}

// The library's call, its copy from standard input and an encoder's sink
// all say a full standard output, each in the same words.
TEST_F(ConvertPaths, FullStandardOutputIsAFailure) {
    struct Case {
        const char *script;
        const char *from;
    };
    const Case cases[] = {
        {"q -q small.wav - > /dev/full", "'small.wav'"},
        {"q -q - - < small.wav > /dev/full", "standard input"},
        {"q -q --format flac small.wav - > /dev/full", "'small.wav'"},
        {"q -q --format flac - - < small.wav > /dev/full", "standard input"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        const ToolRun r = Sh(c.script);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("quorbel: cannot write standard output (from ") + c.from +
                             "): No space left on device\n");
    }
}

}  // namespace
