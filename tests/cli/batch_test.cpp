// SPDX-License-Identifier: MIT
// The tool on many files (-o DIR): the order of its reports, its progress
// line, the README's GNU parallel recipe; and the signals that stop a run
// (Ctrl-C, SIGTERM, a closed terminal, the tool killed), each sent once the
// tool shows it is ready for it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <cstring>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.h"
#include "quorbel.h"
#include "tool_inputs.h"

namespace {

using namespace cli_support;

// Many files in one run.
class Batch : public ToolTest {};

// The signals that stop a run.
class Signals : public ToolTest {};

// The tool is ready for a stop signal once it has blocked its stop signals
// to read them from its signalfd.  Under an emulator /proc shows the
// emulator's mask, not the program's (and it blocks it whole at moments of
// its own): there, a worker started says it (the tool blocks them before it
// starts one).
bool ReadyToStop(pid_t tool) {
    return (EMULATOR[0] == '\0' && BlocksStopSignals(tool)) || !ChildrenOf(tool).empty();
}

// The workers of `tool` that hold `input` open.
std::vector<pid_t> WorkersOn(pid_t tool, const fs::path &input) {
    std::vector<pid_t> workers;
    for (const pid_t w : ChildrenOf(tool))
        if (HasOpen(w, input)) workers.push_back(w);
    return workers;
}

// The files of an output folder but its journal, sorted.
std::vector<std::string> OutputNames(const fs::path &folder) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(folder))
        if (e.path().filename() != ".quorbel-journal") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// -o names a folder: a regular file there, or a folder that cannot be made,
// is a failure (exit 1), not a usage error.
TEST_F(Batch, OutputFolderThatIsNoFolder) {
    WriteFile(Path("in.wav"), CanonicalWav(SpeechSamples(1000), 1, 8000));
    WriteFile(Path("file"), Text("x"));
    struct Case {
        std::string folder;
        const char *reason;
    };
    const Case cases[] = {
        {Path("file").string(), "is not a folder"},
        {Path("missing/deeper").string(), "cannot create output folder"},
        {Path("file/sub").string(), "cannot create output folder"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder);
        const ToolRun r = Tool({"-o", c.folder, Path("in.wav").string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(CountLines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find("'" + c.folder + "'"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(Others({"in.wav", "file"}), std::vector<std::string>());
    }
}

TEST_F(Batch, KeepsInputOrderAndReportsEachFailure) {
    // Files of different lengths and rates, so that each report is recognisable
    // and the workers finish out of order.
    struct Input {
        std::string name;
        Bytes bytes;
        std::string output;  // expected output name in the folder; empty when it fails
    };
    fs::create_directory(Path("in"));
    std::vector<Input> inputs = {
        {"in/long.wav", CanonicalWav(SpeechSamples(60000), 1, 22050), "long.wav"},
        {"in/short.take.2.wav", CanonicalWav(SpeechSamples(700), 1, 8000), "short.take.2.wav"},
        {"in/broken.wav", Text("RIFF and nothing else"), ""},
        {"in/stereo", CanonicalWav(Interleave(SpeechSamples(9000)), 2, 16000), "stereo.wav"},
        {"in/.hidden", CanonicalWav(SpeechSamples(1200), 1, 11025), ".hidden.wav"},
    };
    if (HAVE_FFMPEG)
        inputs.push_back({"in/ext.W64", Riff({{"fmt ", FmtBody({1, 44100, 1, 16}, true)},
                                               {"data", Pcm16(SpeechSamples(4000))}}),
                          "ext.wav"});
    std::vector<std::string> args = {"-o", Path("out").string()};
    std::string expectedOut;
    std::vector<Bytes> expectedFiles;
    for (const Input &in : inputs) {
        WriteFile(Path(in.name), in.bytes);
        args.push_back(Path(in.name).string());
        if (in.output.empty()) continue;
        const ToolRun single = Tool({Path(in.name).string(), Path("single.wav").string()});
        ASSERT_EQ(single.status, 0) << single.err;
        // Each report after a line naming its file, as head(1) names them.
        expectedOut += (expectedOut.empty() ? "" : "\n") + ("==> '" + Path(in.name).string() + "' <==\n") + single.out;
        expectedFiles.push_back(ReadFile(Path("single.wav")));
    }
    for (const char *jobs : {"1", "3", "16"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        fs::remove_all(Path("out"));
        std::vector<std::string> withJobs = {"-j", jobs};
        withJobs.insert(withJobs.end(), args.begin(), args.end());
        const ToolRun r = Tool(withJobs);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, expectedOut);
        EXPECT_EQ(CountLines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find("broken.wav"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\r'), std::string::npos) << "progress shown on a non-terminal";
        EXPECT_EQ(r.err.find("files written"), std::string::npos) << r.err;
        size_t k = 0;
        for (const Input &in : inputs) {
            if (in.output.empty()) continue;
            EXPECT_TRUE(ReadFile(Path("out") / in.output) == expectedFiles[k]) << in.output;
            ++k;
        }
        EXPECT_FALSE(fs::exists(Path("out/broken.wav")));
        EXPECT_EQ(OutputNames(Path("out")).size(), k) << "stray files in the output folder";
    }
    EXPECT_TRUE(fs::is_empty(tmp));

    // All good: exit 0; -q keeps standard output empty.
    const ToolRun good = Tool({"-q", "-o", Path("out").string(), Path("in/long.wav").string(), Path("in/stereo").string()});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(good.out, "");
    EXPECT_EQ(good.err, "");
}

// The README's GNU parallel recipe, as it is written there, with this
// machine (`:`) as its only host and the built tool as `quorbel`.
TEST_F(Batch, ReadmeParallelRecipeRuns) {
    if (!HAVE_FFMPEG) GTEST_SKIP() << "the recipe reads FLAC files; this build reads no FLAC";
    if (!HaveProgram("parallel") || !HaveProgram("sox"))
        FAIL() << "GNU parallel and sox are needed (scripts/install-deps installs them)";
    // The shell block of the README that runs parallel.
    const std::string readme = ReadText(README);
    const size_t call = readme.find("\nparallel --sshlogin ");
    ASSERT_NE(call, std::string::npos) << "no parallel recipe in " << README;
    const size_t begin = readme.rfind("```sh\n", call), end = readme.find("\n```", call);
    ASSERT_TRUE(begin != std::string::npos && end != std::string::npos);
    std::string recipe = readme.substr(begin + 6, end - begin - 6);
    const size_t hosts = recipe.find("--sshlogin ") + 11;
    recipe.replace(hosts, recipe.find(' ', hosts) - hosts, ":");

    fs::create_directories(Path("recordings"));
    fs::create_directories(Path("bin"));
    std::string wrapper = "#!/bin/sh\nexec";
    for (const std::string &w : ToolWords()) wrapper += " " + ShellQuote(w);
    wrapper += " \"$@\"\n";
    WriteFile(Path("bin/quorbel"), Text(wrapper.c_str()));
    fs::permissions(Path("bin/quorbel"), fs::perms::owner_all);
    const char *const names[] = {"alpha", "beta", "gamma"};  // the glob's order
    std::string reports;
    for (size_t i = 0; i < 3; ++i) {
        const std::string name = names[i];
        WriteFile(Path("source.wav"), CanonicalWav(SpeechSamples(4000 + 1000 * i), 1, 22050));
        ASSERT_EQ(Program({"sox", Path("source.wav").string(), Path("recordings/" + name + ".flac").string()}).status, 0);
        const ToolRun expected = Tool({Path("recordings/" + name + ".flac").string(), Path(name + ".wav").string()});
        ASSERT_EQ(expected.status, 0) << expected.err;
        reports += expected.out;
    }
    const ToolRun r = Sh("cd " + Quote("") + " && HOME=" + Quote("") + " PATH=" + Quote("bin") + ":$PATH\n" + recipe);
    ASSERT_EQ(r.status, 0) << recipe << "\n" << r.err;
    EXPECT_EQ(r.out, reports) << "the reports, in input order";
    for (const char *name : names) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(ReadFile(Path(std::string("robots/") + name + ".wav")) == ReadFile(Path(std::string(name) + ".wav")));
        EXPECT_TRUE(fs::exists(Path(std::string("recordings/") + name + ".flac")));
    }
    // The job log: a heading, then one line per file with its exit status.
    std::istringstream log(ReadText(Path("robots.log")));
    std::string line;
    std::getline(log, line);
    size_t jobs = 0;
    while (std::getline(log, line)) {
        std::vector<std::string> columns;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');) columns.push_back(field);
        ++jobs;
        EXPECT_TRUE(columns.size() > 6 && columns[6] == "0") << line;
    }
    EXPECT_EQ(jobs, 3u);
}

TEST_F(Batch, InPlace) {
    // -o naming the inputs' own folder replaces each .wav input by its result.
    const Samples s = SpeechSamples(4000);
    WriteFile(Path("a.wav"), CanonicalWav(s, 1, 22050));
    const Bytes expected = Reference(s, 1, 22050, nullptr);
    const ToolRun r = Tool({"-o", dir.string(), Path("a.wav").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(Path("a.wav")) == expected);
    // Its input replaced, --resume keeps it rather than make the robot of the robot.
    const ToolRun again = Tool({"--resume", "-o", dir.string(), Path("a.wav").string()});
    EXPECT_EQ(WithoutClipping(again.err), "quorbel: 0 of 1 files written, 1 kept, 0 failed, 0 not started\n");
    EXPECT_TRUE(ReadFile(Path("a.wav")) == expected);
}

// A file's modification time in nanoseconds.
int64_t MtimeNs(const fs::path &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

void SetMtimeNs(const fs::path &path, int64_t ns) {
    const timespec times[2] = {{0, UTIME_OMIT}, {time_t(ns / 1000000000), long(ns % 1000000000)}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// --resume after a run whose folder was damaged in every way a folder is:
// exactly the damaged outputs are written again, each as a run of its own
// would write it now, and every other keeps its bytes and its time.
TEST_F(Batch, ResumeRedoesExactlyTheDamagedOutputs) {
    fs::create_directory(Path("in"));
    const fs::path out = Path("out");
    struct Case {
        const char *name;
        std::function<void(const fs::path &output)> damage;  // none: intact
    };
    const auto rewriteJournal = [&](const std::string &from, const std::string &to, const std::string &name) {
        for (const auto &e : fs::directory_iterator(out / ".quorbel-journal")) {
            std::string text = ReadText(e.path()), kept;
            for (size_t start = 0; start < text.size();) {
                const size_t end = text.find('\n', start);
                std::string line = text.substr(start, end + 1 - start);
                if (line.compare(0, 3 + name.size(), "1\t" + name + "\t") == 0) {
                    const size_t at = line.find(from);
                    if (at != std::string::npos) line.replace(at, from.size(), to);
                }
                kept += line;
                start = end + 1;
            }
            WriteFile(e.path(), Bytes(kept.begin(), kept.end()));
        }
    };
    const std::vector<Case> cases = {
        {"intact", nullptr},
        {"missing", [](const fs::path &o) { fs::remove(o); }},
        {"truncated", [](const fs::path &o) { fs::resize_file(o, fs::file_size(o) / 2); }},
        {"foreign", [&](const fs::path &o) { fs::copy_file(out / "intact.wav", o, fs::copy_options::overwrite_existing); }},
        {"zeroed",  // its size and time as they were: only its bytes tell
         [](const fs::path &o) {
             const int64_t was = MtimeNs(o);
             const int fd = open(o.c_str(), O_WRONLY);
             const std::vector<char> zeros(2000, 0);
             ASSERT_EQ(pwrite(fd, zeros.data(), zeros.size(), 1000), ssize_t(zeros.size()));
             close(fd);
             SetMtimeNs(o, was);
         }},
        {"stale",
         [&](const fs::path &) {
             WriteFile(Path("in/stale.wav"), CanonicalWav(SpeechSamples(2900), 1, 16000));
         }},
        {"controls",
         [&](const fs::path &) {
             const ToolRun r = Tool({"-q", "--gain", "-6", "-o", out.string(), Path("in/controls.wav").string()});
             ASSERT_EQ(r.status, 0) << r.err;
         }},
        {"level", [&](const fs::path &) { rewriteJournal("level=exact", "level=auto", "level.wav"); }},
        {"untouched", nullptr},
    };
    std::vector<std::string> args = {"-q", "-j", "3", "-o", out.string()};
    for (size_t i = 0; i < cases.size(); ++i) {
        // Each its own length, so that no two outputs are alike.
        WriteFile(Path("in/" + std::string(cases[i].name) + ".wav"), CanonicalWav(SpeechSamples(2000 + 100 * i), 1, 16000));
        args.push_back(Path("in/" + std::string(cases[i].name) + ".wav").string());
    }
    const ToolRun first = Tool(args);
    ASSERT_EQ(first.status, 0) << first.err;
    for (const Case &c : cases)
        if (c.damage) c.damage(out / (std::string(c.name) + ".wav"));
    std::map<std::string, int64_t> times;
    for (const Case &c : cases) times[c.name] = MtimeNs(out / (std::string(c.name) + ".wav"));

    std::vector<std::string> resume = args;
    resume.insert(resume.begin(), "--resume");
    const ToolRun again = Tool(resume);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(WithoutClipping(again.err), "quorbel: 7 of 9 files written, 2 kept, 0 failed, 0 not started\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path input = Path("in/" + std::string(c.name) + ".wav"), output = out / (std::string(c.name) + ".wav");
        const ToolRun single = Tool({"-q", input.string(), Path("single.wav").string()});
        ASSERT_EQ(single.status, 0) << single.err;
        EXPECT_TRUE(ReadFile(output) == ReadFile(Path("single.wav")));
        if (c.damage)
            EXPECT_NE(MtimeNs(output), times[c.name]) << "not written again";
        else
            EXPECT_EQ(MtimeNs(output), times[c.name]) << "rewritten";
    }
    EXPECT_EQ(OutputNames(out).size(), cases.size());

    // Done now, every one of them; without --resume, every one is written.
    const ToolRun done = Tool(resume);
    EXPECT_EQ(WithoutClipping(done.err), "quorbel: 0 of 9 files written, 9 kept, 0 failed, 0 not started\n");
    const int64_t before = MtimeNs(out / "intact.wav");
    const ToolRun plain = Tool(args);
    EXPECT_EQ(WithoutClipping(plain.err), "");
    EXPECT_NE(MtimeNs(out / "intact.wav"), before);
}

// --input-root: the outputs mirror the inputs' folders below the root, so
// one name in several folders is no clash; an input elsewhere is refused
// before anything is written.
TEST_F(Batch, OutputsMirrorTheInputsFoldersUnderARoot) {
    const char *const inputs[] = {"corpus/take.wav", "corpus/a/take.wav", "corpus/a/b/take.wav"};
    std::vector<std::string> args = {"-q", "--input-root", Path("corpus").string(), "-o", Path("out").string()};
    for (size_t i = 0; i < 3; ++i) {
        fs::create_directories(Path(inputs[i]).parent_path());
        WriteFile(Path(inputs[i]), CanonicalWav(SpeechSamples(1000 + 100 * i), 1, 8000));
        args.push_back(Path(inputs[i]).string());
    }
    const ToolRun r = Tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *mirrored : {"out/take.wav", "out/a/take.wav", "out/a/b/take.wav"}) {
        SCOPED_TRACE(mirrored);
        const std::string input = std::string("corpus") + (mirrored + 3);
        ASSERT_EQ(Tool({"-q", Path(input).string(), Path("single.wav").string()}).status, 0);
        EXPECT_TRUE(ReadFile(Path(mirrored)) == ReadFile(Path("single.wav")));
    }
    args.insert(args.begin(), "--resume");
    EXPECT_EQ(WithoutClipping(Tool(args).err), "quorbel: 0 of 3 files written, 3 kept, 0 failed, 0 not started\n");

    // Without the root they clash; outside it, an input is refused.
    WriteFile(Path("stray.wav"), CanonicalWav(SpeechSamples(900), 1, 8000));
    const ToolRun clash = Tool({"-o", Path("flat").string(), Path(inputs[0]).string(), Path(inputs[1]).string()});
    EXPECT_EQ(clash.status, 2);
    EXPECT_NE(clash.err.find("would both be written to"), std::string::npos) << clash.err;
    const ToolRun outside = Tool({"--input-root", Path("corpus/a").string(), "-o", Path("out2").string(),
                                  Path(inputs[1]).string(), Path("stray.wav").string()});
    EXPECT_EQ(outside.status, 2);
    EXPECT_EQ(outside.err.rfind("quorbel: '" + Path("stray.wav").string() + "' is not under the input root '" +
                                    Path("corpus/a").string() + "'\n", 0),
              0u)
        << outside.err;
    EXPECT_FALSE(fs::exists(Path("out2")));
    EXPECT_FALSE(fs::exists(Path("flat")));
}

// --resume is a batch's: a single file's run refuses it.
TEST_F(Batch, ResumeNeedsAFolder) {
    WriteFile(Path("a.wav"), CanonicalWav(SpeechSamples(1000), 1, 8000));
    const ToolRun r = Tool({"--resume", Path("a.wav").string(), Path("b.wav").string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("quorbel: --resume works with -o DIR only\n", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(Path("b.wav")));
}

// Whether `text` holds `counts` followed by an elapsed time, M:SS, however
// long the run took on a loaded machine.
bool HasProgressLine(const std::string &text, const std::string &counts) {
    const auto digit = [&text](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
    for (size_t at = text.find(counts); at != std::string::npos; at = text.find(counts, at + 1)) {
        size_t i = at + counts.size();
        if (!digit(i)) continue;
        while (digit(i)) ++i;
        if (text.compare(i, 1, ":") == 0 && digit(i + 1) && digit(i + 2) && text.compare(i + 3, 8, " elapsed") == 0)
            return true;
    }
    return false;
}

// The progress line counts as the line of a stop does: written, failed,
// running, not started; its last state stays on the terminal.
TEST_F(Batch, ProgressLineOnATerminal) {
    if (!HaveProgram("script")) GTEST_SKIP() << "script (util-linux) is not installed";
    for (const char *name : {"a.wav", "c.wav"}) WriteFile(Path(name), CanonicalWav(SpeechSamples(3000), 1, 22050));
    WriteFile(Path("b.wav"), Text("RIFF and nothing else"));
    // script runs the command with a pseudo-terminal as its standard error.
    const std::string command = std::string(EMULATOR) + " '" + TOOL + "' -q -j 2 -o '" + Path("out").string() + "' '" +
                                Path("a.wav").string() + "' '" + Path("b.wav").string() + "' '" +
                                Path("c.wav").string() + "'";
    const ToolRun r = Program({"script", "-qec", command, "/dev/null"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("\r"), std::string::npos) << r.out;
    EXPECT_TRUE(HasProgressLine(r.out, "quorbel: 0 of 3 files written, 0 failed, 3 not started, ")) << r.out;
    EXPECT_TRUE(HasProgressLine(r.out, "quorbel: 2 of 3 files written, 1 failed, 0 not started, ")) << r.out;
    EXPECT_EQ(CountLines(r.out), 2u) << "one line for the failed file, then the last progress line: " << r.out;
    // The last state is drawn once, not drawn, cleared and drawn again.
    const std::string last = "quorbel: 2 of 3 files written, 1 failed, 0 not started, ";
    EXPECT_EQ(r.out.find(last), r.out.rfind(last)) << r.out;
}

// The line that says a slow input below (1 GiB declared over `held`
// frames) is cut short, which comes before its padding.
std::string CutShortLine(const fs::path &input, size_t held) {
    return "quorbel: warning: '" + input.string() + "' holds " + std::to_string(held) +
           " of the 536870912 frames it declares (cut short); the missing frames are processed as silence\n";
}

// Ctrl-C sends SIGINT to the whole process group: a batch starts no new
// file, its workers stop, finished outputs stay whole, nothing else is
// left, and one line says how far it got.  SIGTERM to a single call leaves
// its older output as it was.  The slow inputs declare 1 GiB of samples
// over a short body: the effect pads them for a long while.
TEST_F(Signals, InterruptionLeavesFinishedOutputsAndNothingElse) {
    const Samples s = SpeechSamples(20000);
    const Bytes slow = RawWav(1, 22050, 0x40000000u, Pcm16(s));
    fs::create_directory(Path("in"));
    std::vector<std::string> args = {"-q", "-j", "2", "-o", Path("out").string()};
    const char *const names[] = {"fast.wav", "fast-ext.wav", "slow1.wav", "slow2.wav", "slow3.wav", "slow4.wav"};
    for (const char *name : names) {
        const std::string path = Path(std::string("in/") + name).string();
        const bool extensible = std::strcmp(name, "fast-ext.wav") == 0 && HAVE_FFMPEG;
        WriteFile(path, name[0] == 's' ? slow
                        : extensible   ? Riff({{"fmt ", FmtBody({1, 22050, 1, 16}, true)}, {"data", Pcm16(s)}})
                                       : CanonicalWav(s, 1, 22050));
        args.push_back(path);
    }
    const Bytes expected = Reference(s, 1, 22050, nullptr);
    const pid_t batch = StartTool(args);
    ASSERT_GT(batch, 0);
    // Both fast files done, and the two slow ones after them running.
    std::vector<pid_t> slowWorkers;
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<pid_t> one = WorkersOn(batch, Path("in/slow1.wav")), two = WorkersOn(batch, Path("in/slow2.wav"));
        if (one.empty() || two.empty()) return false;
        slowWorkers = {one[0], two[0]};
        return true;
    }));
    ASSERT_TRUE(fs::exists(Path("out/fast.wav")) && fs::exists(Path("out/fast-ext.wav")));
    kill(-batch, SIGINT);
    // The workers' writes fail at once, well before the grace time after
    // which the tool kills a worker still running: once the tool has taken
    // their right to write, it is frozen, and they must end all the same.
    ASSERT_TRUE(WaitUntil([&] {
        for (const pid_t w : slowWorkers)
            if (!ProcessEnded(w) && !MayNotWrite(w)) return false;
        return true;
    }));
    kill(batch, SIGSTOP);
    EXPECT_TRUE(WaitUntil([&] { return ProcessEnded(slowWorkers[0]) && ProcessEnded(slowWorkers[1]); }))
        << "the workers were not stopped by their writes";
    kill(batch, SIGCONT);
    int status = 0;
    ASSERT_TRUE(WaitForChild(batch, &status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
    EXPECT_EQ(ReadText(Path(".err")),
              "quorbel: stopped by SIGINT: 2 of 6 files written, 0 failed, 2 stopped, 2 not started\n");
    EXPECT_EQ(OutputNames(Path("out")), (std::vector<std::string>{"fast-ext.wav", "fast.wav"}));
    EXPECT_TRUE(ReadFile(Path("out/fast.wav")) == expected);
    EXPECT_TRUE(ReadFile(Path("out/fast-ext.wav")) == expected || !HAVE_FFMPEG);
    EXPECT_TRUE(fs::is_empty(tmp));

    // A single call, stopped while it pads (or, on a slow machine, before);
    // the same through the tool's own rewritten copy (the slow file with 20
    // bytes after it).
    WriteFile(Path("in/slow-rewritten.wav"), Cat(slow, Bytes(20, 0x11)));
    const Bytes old = Text("the older output");
    WriteFile(Path("old.wav"), old);
    for (const char *input : {"in/slow1.wav", "in/slow-rewritten.wav"}) {
        SCOPED_TRACE(input);
        const pid_t single = StartTool({Path(input).string(), Path("old.wav").string()});
        ASSERT_GT(single, 0);
        // Stopped while it pads: the line that says so comes first.
        const std::string cut = CutShortLine(Path(input), input == std::string("in/slow1.wav") ? 20000 : 20010);
        ASSERT_TRUE(WaitUntil([&] { return ReadyToStop(single) && ReadText(Path(".err")) == cut; }));
        kill(single, SIGTERM);
        ASSERT_TRUE(WaitForChild(single, &status));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
        EXPECT_EQ(ReadText(Path(".err")),
                  cut + "quorbel: stopped by SIGTERM: 0 of 1 files written, 0 failed, 1 stopped, 0 not started\n");
        EXPECT_TRUE(ReadFile(Path("old.wav")) == old);
        EXPECT_EQ(Others({"in", "out", "old.wav", ".out", ".err"}), std::vector<std::string>());
        EXPECT_TRUE(fs::is_empty(tmp));
    }

    // A worker writing where no file-size limit applies (a link to
    // /dev/null) is killed once the grace time is over: stopped, where it
    // would otherwise have written its whole output.
    fs::create_directory(Path("null"));
    fs::create_symlink("/dev/null", Path("null/slow1.wav"));
    const pid_t toNull = StartTool({"-q", "-o", Path("null").string(), Path("in/slow1.wav").string()});
    ASSERT_GT(toNull, 0);
    ASSERT_TRUE(WaitUntil([&] { return ReadyToStop(toNull); }));
    kill(-toNull, SIGINT);
    ASSERT_TRUE(WaitForChild(toNull, &status)) << "the worker was not killed after the grace time";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
    EXPECT_EQ(ReadText(Path(".err")),
              "quorbel: stopped by SIGINT: 0 of 1 files written, 0 failed, 1 stopped, 0 not started\n");
    EXPECT_TRUE(fs::is_empty(tmp));
}

// No worker outlives the tool.  SIGKILL and SIGPIPE sent to the tool's own
// process (not its group, so the workers get nothing from the sender) end
// it; its worker then stops as the tool would have stopped it, leaves the
// older output as it was and nothing else, and no queued file is started.
// SIGHUP (a closed terminal) stops the run cleanly, as SIGINT does.
TEST_F(Signals, WorkersDoNotOutliveTheTool) {
    const Bytes slow = RawWav(1, 22050, 0x40000000u, Pcm16(SpeechSamples(20000)));
    fs::create_directory(Path("in"));
    WriteFile(Path("in/slow.wav"), slow);
    WriteFile(Path("in/queued.wav"), CanonicalWav(SpeechSamples(2000), 1, 22050));
    const Bytes old = Text("the older output");
    struct Case {
        int signal;
        bool batch;
    };
    const Case cases[] = {{SIGKILL, false}, {SIGKILL, true}, {SIGPIPE, false},
                          {SIGPIPE, true},  {SIGHUP, false},  {SIGHUP, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.batch ? ", batch" : ", one file"));
        fs::remove_all(Path("out"));
        fs::create_directory(Path("out"));
        WriteFile(Path("out/slow.wav"), old);
        const std::vector<std::string> args =
            c.batch ? std::vector<std::string>{"-q", "-j", "1", "-o", Path("out").string(), Path("in/slow.wav").string(),
                                               Path("in/queued.wav").string()}
                    : std::vector<std::string>{"-q", Path("in/slow.wav").string(), Path("out/slow.wav").string()};
        const pid_t tool = StartTool(args);
        ASSERT_GT(tool, 0);
        // The worker pads its output.
        std::vector<pid_t> workers;
        ASSERT_TRUE(WaitUntil([&] {
            workers = ChildrenOf(tool);
            return !workers.empty() && WritesIn(workers[0], Path("out"));
        }));
        kill(tool, c.signal);
        int status = 0;
        ASSERT_TRUE(WaitForChild(tool, &status));
        if (c.signal == SIGHUP) {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 128 + SIGHUP);
            EXPECT_EQ(ReadText(Path(".err")),
                      (c.batch ? "" : CutShortLine(Path("in/slow.wav"), 20000)) +
                          std::string("quorbel: stopped by SIGHUP: 0 of ") + (c.batch ? "2" : "1") +
                          " files written, 0 failed, 1 stopped, " + (c.batch ? "1" : "0") + " not started\n");
        } else {
            ASSERT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(WTERMSIG(status), c.signal);
        }
        for (const pid_t worker : workers)
            EXPECT_TRUE(WaitUntil([&] { return ProcessEnded(worker); })) << "worker " << worker << " outlived the tool";
        EXPECT_EQ(OutputNames(Path("out")), std::vector<std::string>{"slow.wav"});
        EXPECT_TRUE(ReadFile(Path("out/slow.wav")) == old) << "the older output was replaced";
        EXPECT_TRUE(fs::is_empty(tmp));
    }

    // Started with SIGHUP ignored (nohup), the tool keeps ignoring it: the
    // SIGINT after it is the signal that stops the run.
    const pid_t nohup = StartTool({"-q", Path("in/slow.wav").string(), Path("out/slow.wav").string()}, SIGHUP);
    ASSERT_GT(nohup, 0);
    ASSERT_TRUE(WaitUntil([&] {
        return ReadyToStop(nohup) && ReadText(Path(".err")) == CutShortLine(Path("in/slow.wav"), 20000);
    }));
    kill(nohup, SIGHUP);
    kill(nohup, SIGINT);
    int status = 0;
    ASSERT_TRUE(WaitForChild(nohup, &status));
    ASSERT_TRUE(WIFEXITED(status)) << "an ignored SIGHUP stopped the tool";
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
    EXPECT_EQ(ReadText(Path(".err")),
              CutShortLine(Path("in/slow.wav"), 20000) +
                  "quorbel: stopped by SIGINT: 0 of 1 files written, 0 failed, 1 stopped, 0 not started\n");
    EXPECT_TRUE(ReadFile(Path("out/slow.wav")) == old);
}

// A folder of canonical files run several at once in a worker's lanes:
// each output and report is the library's call on that file alone, for
// files that start and end at different blocks (shorter than one, a whole
// number of them, an odd two-channel tail, no samples at all), whether
// they share one worker or are spread over more.
TEST_F(Batch, OutputsEqualTheLibrarysCall) {
    struct Input {
        const char *name;
        Bytes bytes;
    };
    const Input inputs[] = {
        {"a.wav", CanonicalWav(SpeechSamples(700), 1, 8000)},
        {"b.wav", CanonicalWav(SpeechSamples(48000), 1, 48000)},
        {"c.wav", CanonicalWav(Interleave(SpeechSamples(9001)), 2, 16000)},
        {"d.wav", CanonicalWav(SpeechSamples(512 * 40), 1, 44100)},
        {"e.wav", CanonicalWav(Samples(), 1, 22050)},
        {"f.wav", CanonicalWav(SpeechSamples(31111), 1, 11025)},
        {"g.wav", CanonicalWav(Interleave(SpeechSamples(20000)), 2, 48000)},
        {"h.wav", CanonicalWav(SpeechSamples(1), 1, 8000)},
        {"i.wav", CanonicalWav(SpeechSamples(70000), 1, 22050)},
        {"j.wav", CanonicalWav(SpeechSamples(128 * 3 + 5), 1, 32000)},
    };
    fs::create_directory(Path("in"));
    std::vector<std::string> files;
    std::string expectedOut;
    std::vector<Bytes> expected;
    for (const Input &in : inputs) {
        const fs::path path = Path(std::string("in/") + in.name);
        WriteFile(path, in.bytes);
        files.push_back(path.string());
        std::string report;
        ASSERT_EQ(LibraryCall(path, Path("library.wav"), &report), QUORBEL_OK) << in.name;
        expected.push_back(ReadFile(Path("library.wav")));
        expectedOut += (expectedOut.empty() ? "" : "\n") + ("==> '" + path.string() + "' <==\n") + report;
    }
    fs::remove(Path("library.wav"));
    for (const char *jobs : {"16", "8", "3"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        fs::remove_all(Path("out"));
        std::vector<std::string> args = {"-j", jobs, "-o", Path("out").string()};
        args.insert(args.end(), files.begin(), files.end());
        const ToolRun r = Tool(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, expectedOut);
        for (size_t k = 0; k < files.size(); ++k)
            EXPECT_TRUE(ReadFile(Path("out") / inputs[k].name) == expected[k]) << inputs[k].name;
    }
    EXPECT_TRUE(fs::is_empty(tmp));
}

// A worker that holds several files and is killed (by someone else than
// the tool) fails those files as a file's own worker ended by that signal
// fails it, and the files after them run in a worker started in its place.
TEST_F(Batch, KilledWorkerFailsItsFilesAndTheRestGoOn) {
    const Bytes slow = RawWav(1, 22050, 0x40000000u, Pcm16(SpeechSamples(20000)));
    const Samples s = SpeechSamples(5000);
    fs::create_directory(Path("in"));
    std::vector<std::string> args = {"-q", "-j", "2", "-o", Path("out").string()};
    for (const char *name : {"slow1.wav", "slow2.wav", "fast1.wav", "fast2.wav"}) {
        WriteFile(Path(std::string("in/") + name), name[0] == 's' ? slow : CanonicalWav(s, 1, 22050));
        args.push_back(Path(std::string("in/") + name).string());
    }
    const Bytes expected = Reference(s, 1, 22050, nullptr);
    const pid_t batch = StartTool(args);
    ASSERT_GT(batch, 0);
    // Both slow files held; killed together when one worker holds both.
    std::vector<pid_t> holders;
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<pid_t> one = WorkersOn(batch, Path("in/slow1.wav")), two = WorkersOn(batch, Path("in/slow2.wav"));
        if (one.empty() || two.empty()) return false;
        holders = {one[0], two[0]};
        return true;
    }));
    for (const pid_t w : holders) kill(w, SIGKILL);
    int status = 0;
    ASSERT_TRUE(WaitForChild(batch, &status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::string said;
    for (const char *name : {"in/slow1.wav", "in/slow2.wav"})
        said += "quorbel: '" + Path(name).string() + "': worker ended by signal 9\n";
    EXPECT_EQ(ReadText(Path(".err")), said);
    EXPECT_TRUE(ReadFile(Path("out/fast1.wav")) == expected);
    EXPECT_TRUE(ReadFile(Path("out/fast2.wav")) == expected);
    EXPECT_FALSE(fs::exists(Path("out/slow1.wav")) || fs::exists(Path("out/slow2.wav")));
}

}  // namespace
