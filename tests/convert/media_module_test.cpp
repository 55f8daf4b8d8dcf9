// SPDX-License-Identifier: MIT
// The tool's media module (quorbel-media.so): FFmpeg's libraries are mapped
// only when a file needs them, not for --version, --help, a usage error or
// a canonical WAVE file in and out; a batch maps them once, before its
// workers start; and a tool whose module is missing still does all that
// needs no FFmpeg, and says in one line why it cannot do the rest.  What a
// process maps is read from the dynamic loader's own log (LD_DEBUG=files).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cli_support.h"
#include "media_room.h"

namespace {

using namespace cli_support;

class MediaModule : public MediaRoom {
protected:
    void SetUp() override {
        MediaRoom::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (EMULATOR[0] != '\0') GTEST_SKIP() << "the emulator's loader keeps no log of the tool's";
        Make("ffmpeg -v error -i mono.wav in.flac");
        library = LibraryOutput(Path("mono.wav"), Path("library.wav"));
        fs::remove(Path("library.wav"));
    }

    // Runs `script` (q is the tool) with the loader logging each process's
    // libraries into a file of its own; the processes that mapped FFmpeg's
    // libavcodec go into *mapping.
    ToolRun Logged(const std::string &script, std::set<std::string> *mapping) {
        const fs::path log = Path("loader");
        fs::create_directory(log);
        const ToolRun r = Sh("LD_DEBUG=files LD_DEBUG_OUTPUT=" + ShellQuote((log / "log").string()) +
                             " && export LD_DEBUG LD_DEBUG_OUTPUT\n" + script);
        mapping->clear();
        for (const fs::directory_entry &e : fs::directory_iterator(log))
            if (ReadText(e.path()).find("libavcodec") != std::string::npos) mapping->insert(e.path().filename());
        fs::remove_all(log);
        return r;
    }

    Bytes library;  // the library's output for mono.wav
};

// A run that needs no FFmpeg maps none of its libraries; one that reads or
// writes another format maps them (which shows the log is read right).
TEST_F(MediaModule, FfmpegIsMappedOnlyWhenAFileNeedsIt) {
    struct Case {
        const char *script;
        int status;
        bool maps;
    };
    const Case cases[] = {
        {"q --version", 0, false},
        {"q --help", 0, false},
        {"q -j 0 mono.wav out.wav", 2, false},
        {"q --format nonsense - -", 2, false},
        {"q -q mono.wav out.wav", 0, false},
        {"q -q -o folder mono.wav", 0, false},
        {"q -q - - < mono.wav > out.wav", 0, false},
        {"cat mono.wav | q -q - - | cat > out.wav", 0, false},
        {"q -q in.flac out.wav", 0, true},
        {"q -q mono.wav out.flac", 0, true},
        {"cat in.flac | q -q - - > out.wav", 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        std::set<std::string> mapping;
        const ToolRun r = Logged(c.script, &mapping);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(!mapping.empty(), c.maps);
        fs::remove_all(Path("folder"));
        fs::remove(Path("out.wav"));
        fs::remove(Path("out.flac"));
    }
}

// A batch of encoded files maps FFmpeg's libraries in the tool's own
// process, before it forks its workers, so that they share them.
TEST_F(MediaModule, BatchMapsFfmpegOnceForAllItsWorkers) {
    Make("cp in.flac a.flac && cp in.flac b.flac && cp in.flac c.flac");
    std::set<std::string> mapping;
    const ToolRun r = Logged("q -q -j 3 -o folder a.flac b.flac c.flac mono.wav", &mapping);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mapping.size(), 1u);
    for (const char *name : {"a.wav", "b.wav", "c.wav", "mono.wav"})
        EXPECT_TRUE(ReadFile(Path("folder") / name) == library) << name;
}

// Without its module beside it, the tool still processes canonical WAVE
// (the library's bytes) and says in one line, for each file that needs
// FFmpeg's libraries, what is missing; nothing is left behind.
TEST_F(MediaModule, MissingModuleIsOneLinePerFileThatNeedsIt) {
    fs::create_directory(Path("bin"));
    fs::copy_file(TOOL, Path("bin/quorbel"));
    const std::string bin = ShellQuote(Path("bin/quorbel").string());

    const ToolRun wave = Sh(bin + " -q mono.wav out.wav");
    ASSERT_EQ(wave.status, 0) << wave.err;
    EXPECT_TRUE(ReadFile(Path("out.wav")) == library);
    fs::remove(Path("out.wav"));

    const char *const scripts[] = {
        " -q in.flac out.wav",
        " -q mono.wav out.flac",
        " -q - - < in.flac > out.wav",
        " -q --format flac - - < mono.wav > out.flac",
    };
    for (const char *script : scripts) {
        SCOPED_TRACE(script);
        const ToolRun r = Sh(bin + script);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(CountLines(WithoutClipping(r.err)), 1u) << r.err;
        EXPECT_NE(r.err.find("quorbel-media.so, which is not installed beside it"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        fs::remove(Path("out.wav"));
        fs::remove(Path("out.flac"));
        EXPECT_EQ(Others({"mono.wav", "stereo.wav", "in.flac", "bin"}), std::vector<std::string>());
        EXPECT_TRUE(fs::is_empty(tmp));
    }

    // --help says what this tool reads and writes, and why, not the formats
    // it would read with its module.
    const ToolRun help = Sh(bin + " --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("16-bit PCM WAVE files with the plain 44-byte\nheader only"), std::string::npos);
    EXPECT_NE(help.out.find("quorbel-media.so, which is not installed beside it"), std::string::npos);
    EXPECT_EQ(help.out.find("INPUT may be any audio"), std::string::npos);

    // A batch: the canonical file is done, the other fails in its line.
    const ToolRun batch = Sh(bin + " -q -o folder in.flac mono.wav");
    EXPECT_EQ(batch.status, 1);
    EXPECT_EQ(CountLines(WithoutClipping(batch.err)), 1u) << batch.err;
    EXPECT_NE(batch.err.find("'in.flac'"), std::string::npos) << batch.err;
    EXPECT_TRUE(ReadFile(Path("folder/mono.wav")) == library);
    EXPECT_FALSE(fs::exists(Path("folder/in.wav")));
}

}  // namespace
