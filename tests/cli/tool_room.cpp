// SPDX-License-Identifier: MIT
#include "tool_room.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "quorbel.h"

// Runs the command-line tool for tests in two ways: to its end under sh, with its output collected
// from files, or live, on descriptors that the test feeds and drains itself. A live run goes from
// StartLive through Exchange or ReadToEnd to WaitLive, which closes both ends and reaps the child;
// the LiveTool struct carries the pid and descriptors between these calls, with -1 for what is
// closed or reaped. The fixture builds on the sh path: SetUp fills a scratch folder, its helpers
// run scripts there, and TearDown deletes it.
extern char **environ;

namespace tool_room {

using namespace cli_support;

const char *const TOOL = QUORBEL_TOOL_PATH;
const char *const SAMPLE = QUORBEL_SAMPLE_PATH;

namespace {

constexpr bool HAVE_FFMPEG = QUORBEL_TOOL_HAS_FFMPEG;
const char *const FAULT_SHIM = QUORBEL_FAULT_SHIM_PATH;

using Clock = std::chrono::steady_clock;

// This process's environment with TMPDIR replaced by `tmpdir` (when
// given) and `extra` added, as posix_spawn takes it.
struct Environment {
    std::vector<std::string> strings;
    // These point into `strings`, so that vector must stay unchanged while they are in use, and a
    // copy of this struct would still point into the original's text.
    std::vector<char *> pointers;
    Environment(const std::string &tmpdir, const std::vector<std::string> &extra) {
        for (char **e = environ; *e != nullptr; ++e)
            if (tmpdir.empty() || std::strncmp(*e, "TMPDIR=", 7) != 0) strings.push_back(*e);
        if (!tmpdir.empty()) strings.push_back("TMPDIR=" + tmpdir);
        strings.insert(strings.end(), extra.begin(), extra.end());
        // Taken only after the last string is in: a vector that grows may move its strings, which
        // would leave earlier pointers dangling.
        for (std::string &s : strings) pointers.push_back(&s[0]);
        pointers.push_back(nullptr);
    }
};

// Milliseconds left until `deadline`, at least 0.
int MillisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped because poll takes a negative timeout as no limit at all.
    return left > 0 ? int(left) : 0;
}

}  // namespace

// Output goes to files, not pipes, so a script that prints a lot cannot block while this loop only
// looks for its exit. The file names are fixed, so two runs at once need different scratch
// folders.
ToolRun Shell(const std::string &script, const fs::path &scratch, const fs::path &tmpdir, int limit) {
    const fs::path outPath = scratch / ".stdout", errPath = scratch / ".stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A script that reads standard input meets its end at once instead of waiting on the test's
    // own input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's pid, which is what lets the timeout below
    // signal -pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    // "$@" hands the arguments on unsplit: q a "b c" gives the tool two arguments, not three.
    const std::string body = "q() { " + ShellQuote(TOOL) + " \"$@\"; }\n" + script;
    Environment env(tmpdir.string(), {});
    const char *args[] = {"sh", "-c", body.c_str(), nullptr};
    pid_t pid;
    ToolRun run;
    const int rc = posix_spawnp(&pid, "sh", &actions, &attributes, const_cast<char **>(args), env.pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawnp returns the error number rather than setting errno; run.status keeps its -1
    // here.
    if (rc != 0) {
        run.err = std::string("cannot start sh: ") + std::strerror(rc);
        return run;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(limit);
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (Clock::now() > deadline) {
            // A negative pid signals the whole group, so the programs the script started die along
            // with sh. The blocking waitpid after it reaps sh.
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            run.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.status = WIFEXITED(status) && !run.timedOut ? WEXITSTATUS(status) : -1;
    run.out = ReadText(outPath);
    run.err = ReadText(errPath);
    if (run.timedOut) run.err += "[the run was stopped after " + std::to_string(limit) + " s]\n";
    // Removed so that Others does not report them as files left by the tool.
    fs::remove(outPath);
    fs::remove(errPath);
    return run;
}

Bytes LibraryOutput(const fs::path &in, const fs::path &out) {
    std::wstring wideIn, wideOut;
    // Each byte becomes one wide character, so the paths must be plain ASCII.
    for (char c : in.string()) wideIn += wchar_t(c);
    for (char c : out.string()) wideOut += wchar_t(c);
    // Flushed before the descriptor is swapped, or text the test had already buffered would end up
    // in /dev/null.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO), null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    const int result = Quorbel(wideIn.c_str(), wideOut.c_str());
    // Flushed again before standard output is restored, so that what the library left in the
    // buffer is dropped too.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved), close(null);
    EXPECT_EQ(result, QUORBEL_OK) << in;
    return ReadFile(out);
}

Bytes CanonicalWave(const Samples &samples, uint32_t channels, uint32_t rate) {
    // The samples of all channels are counted, two bytes each. For 1000 mono samples at 8000 Hz,
    // data is 2000, the RIFF size 2036, the byte rate 16000, the block alignment 2 and the whole
    // file 2044 bytes.
    const uint32_t data = uint32_t(2 * samples.size());
    Bytes b;
    for (const char *t : {"RIFF"}) b.insert(b.end(), t, t + 4);
    PutLE(&b, 36 + data, 4);  // "WAVE", the fmt chunk and the data chunk's header
    for (const char *t : {"WAVEfmt "}) b.insert(b.end(), t, t + 8);
    PutLE(&b, 16, 4), PutLE(&b, 1, 2), PutLE(&b, channels, 2), PutLE(&b, rate, 4);
    PutLE(&b, 2 * channels * rate, 4), PutLE(&b, 2 * channels, 2), PutLE(&b, 16, 2);
    for (const char *t : {"data"}) b.insert(b.end(), t, t + 4);
    PutLE(&b, data, 4);
    for (int16_t v : samples) PutLE(&b, uint16_t(v), 2);
    return b;
}

// ------------------------------------------------------- the tool, held ---

bool StartLive(const std::vector<std::string> &args, bool socketInput, const fs::path &errPath,
               const std::vector<std::string> &env, LiveTool *tool) {
    int in[2], out[2];
    // Close-on-exec keeps the test's own ends out of the tool; if it inherited in[1], it would
    // never see its input end. The copies made by dup2 below do not carry the flag, so descriptors
    // 0 and 1 survive the exec.
    const bool made = (socketInput ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) : pipe2(in, O_CLOEXEC)) == 0;
    if (!made) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]), close(in[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> words = {TOOL};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    Environment environment("", env);
    const int rc = posix_spawn(&tool->pid, TOOL, &actions, nullptr, argv.data(), environment.pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    // The tool has its own copies now. Were out[1] still open here, reading the output would never
    // reach its end; were in[0] open, a write after the tool had gone would not fail.
    close(in[0]), close(out[1]);
    tool->input = in[1];
    tool->output = out[0];
    if (rc != 0) {
        tool->pid = -1;
        CloseInput(tool), CloseOutput(tool);
        return false;
    }
    // The test never blocks on either end: a tool that stops reading or
    // writing fails the test at its time limit, not by hanging it.
    fcntl(tool->input, F_SETFL, O_NONBLOCK);
    fcntl(tool->output, F_SETFL, O_NONBLOCK);
    signal(SIGPIPE, SIG_IGN);  // an input the tool has closed is a failed write here
    return true;
}

// Reading and writing share one loop because a tool blocked on a full output pipe may stop taking
// input. `want` is compared with all of *output, including bytes that earlier calls put there.
bool Exchange(LiveTool *tool, const Bytes &input, size_t want, int limit, Bytes *output) {
    const auto deadline = Clock::now() + std::chrono::seconds(limit);
    size_t sent = 0;
    while (sent < input.size() || output->size() < want) {
        // poll skips an entry with a negative descriptor, so a writable input does not keep waking
        // the loop once everything is sent.
        pollfd fds[2] = {{tool->output, POLLIN, 0}, {sent < input.size() ? tool->input : -1, POLLOUT, 0}};
        if (poll(fds, 2, MillisecondsUntil(deadline)) <= 0) return false;
        if (fds[1].revents & (POLLERR | POLLHUP)) return false;
        if (fds[1].revents & POLLOUT) {
            const ssize_t n = write(tool->input, input.data() + sent, input.size() - sent);
            // EAGAIN only means there is no room at the moment; the next round polls again.
            if (n < 0 && errno != EAGAIN) return false;
            if (n > 0) sent += size_t(n);
        }
        // A hang-up can arrive with bytes still unread, so it leads to a read as well; only a read
        // of 0 is the end.
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            uint8_t block[65536];
            const ssize_t n = read(tool->output, block, sizeof block);
            if (n == 0) return false;
            if (n > 0) output->insert(output->end(), block, block + n);
        }
    }
    return true;
}

bool ReadToEnd(LiveTool *tool, int limit, Bytes *output) {
    const auto deadline = Clock::now() + std::chrono::seconds(limit);
    for (;;) {
        pollfd ready = {tool->output, POLLIN, 0};
        // Any event, a hang-up included, falls through to the read, which tells data from the end.
        if (poll(&ready, 1, MillisecondsUntil(deadline)) <= 0) return false;
        uint8_t block[65536];
        const ssize_t n = read(tool->output, block, sizeof block);
        if (n == 0) return true;
        if (n > 0) output->insert(output->end(), block, block + n);
    }
}

// Closing this end is how the tool learns that its input is over. The -1 makes a second call
// harmless, where closing the old number again could hit a descriptor opened since.
void CloseInput(LiveTool *tool) {
    if (tool->input >= 0) close(tool->input);
    tool->input = -1;
}

void CloseOutput(LiveTool *tool) {
    if (tool->output >= 0) close(tool->output);
    tool->output = -1;
}

// The result is the raw wait status, to be taken apart with WIFEXITED and its relatives; the child
// is reaped on both paths.
int WaitChild(pid_t pid, int limit) {
    int status = 0;
    const bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (ended) return status;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

int WaitLive(LiveTool *tool, int limit) {
    // Closed before the wait, so the tool cannot stay blocked on input or on a full output pipe
    // that the test no longer serves.
    CloseInput(tool), CloseOutput(tool);
    const int status = tool->pid > 0 ? WaitChild(tool->pid, limit) : -1;
    // Forgotten once reaped, since the system may reuse the number; a second call then returns -1
    // without waiting.
    tool->pid = -1;
    return status;
}

// ------------------------------------------------------------ processes ---

std::vector<pid_t> ChildrenOf(pid_t pid) {
    // The kernel lists children per thread, and this reads the main thread's list, so children
    // forked by other threads do not appear.
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> pids;
    for (pid_t child; children >> child;) pids.push_back(child);
    return pids;
}

std::string ProcLine(pid_t pid, const char *file, const std::string &field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, field.size(), field) == 0) return line.substr(field.size());
    return "";
}

bool Ended(pid_t pid) {
    const std::string state = ProcLine(pid, "status", "State:");
    // The state letter is upper case and its description lower case, so "\tZ (zombie)" matches Z
    // by the letter alone.
    return state.empty() || state.find('Z') != std::string::npos || state.find('X') != std::string::npos;
}

bool WaitFor(const std::function<bool()> &condition, int limit) {
    // The condition is tried before the clock is looked at, so it runs at least once even with a
    // limit of 0. It is not called again after it holds, which WaitChild needs because its
    // condition reaps the child.
    const auto deadline = Clock::now() + std::chrono::seconds(limit);
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// ------------------------------------------------------------- the room ---

void ToolRoom::SetUp() {
    // Skipping returns from here with `dir` still empty, which TearDown checks. A derived SetUp
    // goes on regardless and has to test IsSkipped itself.
    if (!HAVE_FFMPEG) GTEST_SKIP() << "this quorbel was built without FFmpeg's libraries";
    for (const char *p : {"ffmpeg", "ffprobe", "sox"})
        if (!HaveProgram(p)) FAIL() << p << " is needed (scripts/install-deps installs it)";
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/quorbel-room-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    tmp = dir / "tmp";
    fs::create_directory(tmp);
    fs::copy_file(SAMPLE, Path("mono.wav"));
    // Two channels that differ: the effect takes the first.
    ASSERT_EQ(Sh("sox mono.wav stereo.wav remix 1 1v-0.5").status, 0);
}

void ToolRoom::TearDown() {
    // With an error code, remove_all reports a failed deletion there instead of throwing.
    std::error_code ignored;
    if (!dir.empty()) fs::remove_all(dir, ignored);
}

ToolRun ToolRoom::Sh(const std::string &script, int limit) {
    // Scripts can use bare file names, and 99 marks a folder that could not be entered.
    return Shell("cd " + ShellQuote(dir.string()) + " || exit 99\n" + script, dir, tmp, limit);
}

ToolRun ToolRoom::Piped(const std::string &input, const std::string &args, const std::string &output, int limit) {
    // A pipeline's status is that of its last command, so the tool's own is saved in a file inside
    // the parentheses. With "cat mono.wav |" before and "| wc -c" after, the script still exits
    // with the status of q, not of wc.
    ToolRun r = Sh(input + " ( q " + args + "; echo $? > .status ) " + output + "\nexit $(cat .status)", limit);
    fs::remove(Path(".status"));
    return r;
}

void ToolRoom::Make(const std::string &script) {
    const ToolRun r = Sh(script);
    // A fatal assertion leaves only this helper; the calling test continues unless it checks
    // HasFatalFailure.
    ASSERT_EQ(r.status, 0) << script << "\n" << r.err;
}

fs::path ToolRoom::Decoded(const std::string &file, const std::string &extra) {
    const std::string name = file + ".decoded.wav";
    // `extra` stands before -i, so ffmpeg applies it to the input. The bitexact and metadata
    // options keep tags out of the header.
    Make("ffmpeg -v error -y " + extra + " -i " + ShellQuote(file) +
         " -map 0:a:0 -c:a pcm_s16le -bitexact -map_metadata -1 -f wav " + ShellQuote(name));
    return Path(name);
}

std::string ToolRoom::Probe(const std::string &file, const std::string &entry) {
    const ToolRun r = Sh("ffprobe -v error -select_streams a:0 -show_entries stream=" + entry +
                         " -of default=nw=1:nk=1 " + ShellQuote(file));
    std::string v = r.out;
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    return v;
}

std::vector<std::string> ToolRoom::FaultyEnv(const std::string &faults, const std::string &file) const {
    // The sanitizers' runtime, when the tool has it, need not come first.
    const char *asan = std::getenv("ASAN_OPTIONS");
    // Options already set are kept in front: detect_leaks=0 becomes
    // detect_leaks=0:verify_asan_link_order=0.
    std::vector<std::string> env = {
        std::string("LD_PRELOAD=") + FAULT_SHIM, "QUORBEL_FAULT=" + faults,
        "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + (asan != nullptr && *asan ? ":" : "") +
            "verify_asan_link_order=0"};
    // A relative name is taken from the scratch folder; an absolute one replaces it when the paths
    // are joined.
    if (!file.empty()) env.push_back("QUORBEL_FAULT_FILE=" + (dir / file).string());
    return env;
}

std::string ToolRoom::Faulty(const std::string &faults, const std::string &file) const {
    // Going through env limits the shim to the tool, leaving sh and the script's other commands
    // without it. The real path is used because env cannot run the shell function q.
    std::string command = "env";
    for (const std::string &e : FaultyEnv(faults, file)) command += " " + ShellQuote(e);
    return command + " " + ShellQuote(TOOL);
}

std::vector<std::string> ToolRoom::Others(const std::vector<std::string> &expected) const {
    std::vector<std::string> others;
    // Only the top level is listed, and the tmp folder counts as a name there too.
    for (const auto &e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (std::find(expected.begin(), expected.end(), name) == expected.end()) others.push_back(name);
    }
    // Directory order is unspecified; sorting makes the result comparable with a fixed list.
    std::sort(others.begin(), others.end());
    return others;
}

}  // namespace tool_room
