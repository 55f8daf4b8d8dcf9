// SPDX-License-Identifier: MIT
// The tool's media module (quorbel-media.so): FFmpeg's libraries are mapped
// only when a file needs them, not for --version, --help, a usage error or
// a canonical WAVE file in and out; a batch maps them once, before its
// workers start; and a tool whose module is missing still does all that
// needs no FFmpeg, and says in one line why it cannot do the rest.  What a
// process maps is read from the dynamic loader's own log (LD_DEBUG=files).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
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

// A module the tool may not reach is said to be unreadable, with the
// system's reason, not missing: the copy of the tool looks where it says it
// looks, and finds the module behind a folder it may not enter.
TEST_F(MediaModule, UnreachableModuleIsNotCalledMissing) {
    fs::create_directories(Path("tree/bin"));
    fs::copy_file(TOOL, Path("tree/bin/quorbel"));
    std::string bin = ShellQuote(Path("tree/bin/quorbel").string());
    const ToolRun missing = Sh(bin + " -q in.flac out.wav");
    const std::string looked = "(looked for ";
    const size_t at = missing.err.find(looked);
    ASSERT_NE(at, std::string::npos) << missing.err;
    const std::string first = missing.err.substr(at + looked.size(),
                                                 missing.err.find(" and ", at) - at - looked.size());
    const fs::path place = fs::path(first).lexically_normal();
    fs::create_directories(place.parent_path());
    fs::copy_file(fs::path(TOOL).parent_path() / "quorbel-media.so", place);
    ASSERT_EQ(chmod(place.parent_path().c_str(), 0644), 0);  // readable, not searchable
    if (geteuid() == 0) {
        // root enters every folder: the tool runs as another user.
        if (!HaveProgram("setpriv")) FAIL() << "setpriv is needed (util-linux)";
        for (const fs::path &p : {dir, Path("tree"), Path("tree/bin")}) ASSERT_EQ(chmod(p.c_str(), 0777), 0);
        bin = "setpriv --reuid=65534 --regid=65534 --clear-groups " + bin;
    }
    const ToolRun r = Sh(bin + " -q in.flac out.wav");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("quorbel-media.so, which cannot be reached: Permission denied (" + first + ")"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(Path("out.wav")));
    ASSERT_EQ(chmod(place.parent_path().c_str(), 0755), 0);
}

// A module in a bad state is checked before it is mapped (a regular file,
// whole, this build's), and a library of FFmpeg's cut short is met while
// loading: each is one line naming the module and what is wrong, status 1,
// nothing written, never a hang, for a file that needs decoding, one that
// needs encoding and a batch (whose own process loads the module).
TEST_F(MediaModule, ModuleInABadStateIsOneLineAndNothingWritten) {
    const Bytes module = ReadFile(QUORBEL_MEDIA_MODULE_PATH);
    ASSERT_FALSE(module.empty());
    fs::create_directory(Path("bin"));
    fs::copy_file(TOOL, Path("bin/quorbel"));
    Make("cp in.flac a.flac");
    const fs::path placed = Path("bin/quorbel-media.so");
    // A copy of another build: the digest in the module's stamp note (owner
    // "Quorbel", then "VERSION DIGEST") changed.
    const std::string owner("Quorbel\0", 8);
    Bytes otherBuild = module;
    const auto note = std::search(otherBuild.begin(), otherBuild.end(), owner.begin(), owner.end());
    ASSERT_NE(note, otherBuild.end()) << "no build stamp in the module";
    const auto digest = std::find(note + 8, otherBuild.end(), ' ') + 1;
    ASSERT_LT(digest, otherBuild.end());
    *digest = *digest == '0' ? '1' : '0';
    // A copy of libavcodec cut short, found first through LD_LIBRARY_PATH.
    const std::string avcodec = Sh("ldd " + ShellQuote(QUORBEL_MEDIA_MODULE_PATH) + " | awk '/libavcodec/ {print $3}'").out;
    ASSERT_FALSE(avcodec.empty());
    const fs::path codec = fs::path(avcodec.substr(0, avcodec.size() - 1));
    const Bytes codecBytes = ReadFile(codec);
    fs::create_directory(Path("libs"));
    WriteFile(Path("libs") / codec.filename(), Bytes(codecBytes.begin(), codecBytes.begin() + long(codecBytes.size() / 2)));

    struct Case {
        const char *state;
        std::function<void()> place;
        std::string environment;
        const char *said;
    };
    const Case cases[] = {
        {"cut short", [&] { WriteFile(placed, Bytes(module.begin(), module.begin() + long(module.size() * 3 / 5))); }, "",
         "quorbel-media.so, which is cut short ("},
        {"a header only", [&] { WriteFile(placed, Bytes(module.begin(), module.begin() + 40)); }, "",
         "quorbel-media.so, which is cut short (40 bytes)"},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(placed.c_str(), 0600), 0); }, "",
         "quorbel-media.so, which is not a regular file but a FIFO"},
        {"another build of this version", [&] { WriteFile(placed, otherBuild); }, "",
         "quorbel-media.so, which is not the one built with this quorbel (built as "},
        {"a module without a stamp", [&] { fs::copy_file(QUORBEL_OTHER_MODULE_PATH, placed); }, "",
         "quorbel-media.so, which is not the one built with this quorbel (it carries no build stamp"},
        {"libavcodec cut short", [&] { WriteFile(placed, module); },
         "LD_LIBRARY_PATH=" + ShellQuote(Path("libs").string()) + " ",
         "quorbel-media.so, or one of FFmpeg's libraries it needs, is cut short or damaged: loading it ended in SIGBUS"},
    };
    const char *const runs[] = {" -q in.flac out.wav", " -q mono.wav out.flac", " -q -o folder in.flac a.flac"};
    for (const Case &c : cases) {
        fs::remove(placed);
        c.place();
        for (const char *run : runs) {
            SCOPED_TRACE(std::string(c.state) + ":" + run);
            const ToolRun r = Sh(c.environment + "timeout -s KILL 30 bin/quorbel" + run);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
            // One line for each file, or for the batch's own load.
            const size_t lines = CountLines(r.err);
            EXPECT_TRUE(lines == 1 || (lines == 2 && std::string(run).find("-o") != std::string::npos)) << r.err;
            EXPECT_EQ(r.err.find("signal"), std::string::npos) << r.err;
            // A batch's folder is made before its files are started.
            EXPECT_EQ(Others({"mono.wav", "stereo.wav", "in.flac", "a.flac", "bin", "libs", "folder"}),
                      std::vector<std::string>());
            EXPECT_TRUE(!fs::exists(Path("folder")) || fs::is_empty(Path("folder")));
            fs::remove_all(Path("folder"));
            EXPECT_TRUE(fs::is_empty(tmp));
        }
    }
}

}  // namespace
