// SPDX-License-Identifier: MIT
#include "cli_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "quorbel.h"
#include "tool_inputs.h"

// Runs a command-line tool as a child process for tests and inspects it from outside while it
// runs. Launches go through Start, which spawns the child with its own process group, signal state
// and environment; RunProgram adds a bounded wait and collects both output streams, and the
// fixture's Tool, Program and Sh build on that. StartTool and StartToolOn return a bare pid that
// the caller has to reap, and the /proc queries take such a pid. LibraryCall instead calls the
// library inside the test process.
extern char **environ;

namespace cli_support {

// Splits EMULATOR at spaces and puts TOOL last, so "a  b" gives a, b, TOOL. Runs of spaces add no
// empty words, and there is no quoting.
std::vector<std::string> ToolWords() {
    std::vector<std::string> words;
    std::string word;
    for (const char *p = EMULATOR;; ++p) {
        if (*p == ' ' || *p == '\0') {
            if (!word.empty()) words.push_back(word);
            word.clear();
            if (*p == '\0') break;
        } else {
            word += *p;
        }
    }
    words.push_back(TOOL);
    return words;
}

// A file that cannot be opened reads as empty, not as an error.
Bytes ReadFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ReadText(const fs::path &path) {
    const Bytes b = ReadFile(path);
    return std::string(b.begin(), b.end());
}

void WriteFile(const fs::path &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

// Lowest byte first: bytes 34 12 (hex) with size 2 give 0x1234. The caller keeps at + size within
// b and size at 4 or less.
uint32_t GetLE(const Bytes &b, size_t at, int size) {
    uint32_t v = 0;
    for (int i = 0; i < size; ++i) v |= uint32_t(b[at + size_t(i)]) << (8 * i);
    return v;
}

void PutLE(Bytes *b, uint64_t v, int size) {
    for (int i = 0; i < size; ++i) b->push_back(uint8_t(v >> (8 * i)));
}

Samples WavSamples(const Bytes &wav) {
    Samples s;
    // Samples are taken to start at byte 44; no chunk headers are parsed. The i + 1 test drops an
    // odd last byte, and a shorter file gives no samples.
    for (size_t i = 44; i + 1 < wav.size(); i += 2) s.push_back(int16_t(uint16_t(wav[i] | wav[i + 1] << 8)));
    return s;
}

std::string ShellQuote(const std::string &s) {
    std::string q = "'";
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds \' and
    // reopens it: it's becomes 'it'\''s'.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

bool HaveProgram(const char *name) {
    const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Counts newline characters, so an unterminated last line is not included: "a\nb" gives 1.
size_t CountLines(const std::string &s) { return size_t(std::count(s.begin(), s.end(), '\n')); }

// Drops the lines about samples held at full scale and keeps the rest byte for byte, so other
// messages can be compared. A line has to match both the prefix and the phrase to be dropped.
std::string WithoutClipping(const std::string &err) {
    std::string kept;
    for (size_t at = 0; at < err.size();) {
        const size_t end = err.find('\n', at);
        // The newline stays with its line; a last line without one runs to the end of the text.
        const size_t next = end == std::string::npos ? err.size() : end + 1;
        const std::string line = err.substr(at, next - at);
        const bool warning =
            line.rfind("quorbel: warning: ", 0) == 0 && line.find(" were held at full scale; ") != std::string::npos;
        const bool summary = line.rfind("quorbel: ", 0) == 0 &&
                             line.find(" outputs had samples held at full scale (") != std::string::npos;
        if (!warning && !summary) kept += line;
        at = next;
    }
    return kept;
}

int LibraryCall(const fs::path &in, const fs::path &out, std::string *report) {
    std::wstring wideIn, wideOut;
    // Widens char by char with no decoding, which suits ASCII paths.
    for (char c : in.string()) wideIn += wchar_t(c);
    for (char c : out.string()) wideOut += wchar_t(c);
    const fs::path text = out.string() + ".report";
    // Empties the buffer first, or text printed earlier would end up in the report.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO), file = open(text.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(file, STDOUT_FILENO);
    const int result = Quorbel(wideIn.c_str(), wideOut.c_str());
    // Has to come before descriptor 1 is restored, or what the library left in the buffer would
    // miss the report file.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved), close(file);
    *report = ReadText(text);
    fs::remove(text);
    return result;
}

// ------------------------------------------------------------- running ---

pid_t Start(const Launch &launch) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Without a descriptor the child reads /dev/null, so it cannot wait on the test's own input.
    if (launch.in >= 0)
        posix_spawn_file_actions_adddup2(&actions, launch.in, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (launch.out >= 0)
        posix_spawn_file_actions_adddup2(&actions, launch.out, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, launch.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, launch.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The group, default signals and mask set below take effect only with these flags.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // Group 0 makes the child leader of a new group numbered by its pid; WaitForChild relies on
    // this to kill the whole group.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigemptyset(&none);
    // The ignored signal is left out, because resetting it to default would undo the SIG_IGN it is
    // meant to inherit.
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        if (s != launch.ignored) sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    std::vector<std::string> argv = launch.argv, envStrings;
    std::vector<char *> args, env;
    for (std::string &a : argv) args.push_back(&a[0]);
    args.push_back(nullptr);
    // An inherited TMPDIR is skipped when a new one is given, so the child sees just one.
    for (char **e = environ; *e != nullptr; ++e)
        if (launch.tmpdir.empty() || std::strncmp(*e, "TMPDIR=", 7) != 0) envStrings.push_back(*e);
    if (!launch.tmpdir.empty()) envStrings.push_back("TMPDIR=" + launch.tmpdir.string());
    // Pointers are taken only once envStrings is complete, since a later push_back could move the
    // strings.
    for (std::string &e : envStrings) env.push_back(&e[0]);
    env.push_back(nullptr);
    // An ignored signal stays ignored across exec.
    struct sigaction ignore = {}, before = {};
    ignore.sa_handler = SIG_IGN;
    // The parent ignores the signal itself for the length of the spawn and then restores its old
    // action; 0 means no signal.
    if (launch.ignored != 0) sigaction(launch.ignored, &ignore, &before);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), env.data()) != 0) pid = -1;
    if (launch.ignored != 0) sigaction(launch.ignored, &before, nullptr);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return pid;
}

// Polls every 5 ms. The condition is tested at least once, even with 0 seconds, and a slow
// condition can overrun the deadline because time is checked only between tests.
bool WaitUntil(const std::function<bool()> &condition, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool WaitForChild(pid_t pid, int *status, int seconds) {
    // With WNOHANG, waitpid returns 0 while the child runs; any other result, -1 included, ends
    // the wait.
    if (WaitUntil([&] { return waitpid(pid, status, WNOHANG) != 0; }, seconds)) return true;
    // The negative pid reaches the group, so programs started by a shell script die with it. The
    // blocking waitpid then reaps the child.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, status, 0);
    return false;
}

ToolRun RunProgram(const std::vector<std::string> &argv, const fs::path &scratch, const fs::path &tmpdir, int seconds) {
    Launch launch;
    launch.argv = argv;
    launch.outPath = scratch / ".stdout";
    launch.errPath = scratch / ".stderr";
    launch.tmpdir = tmpdir;
    ToolRun run;
    const pid_t pid = Start(launch);
    if (pid < 0) {
        run.err = "cannot start " + argv[0] + ": " + std::strerror(errno);
        return run;
    }
    int status = 0;
    run.timedOut = !WaitForChild(pid, &status, seconds);
    // Only a normal exit gives an exit code; death by a signal or a timeout gives -1.
    run.status = WIFEXITED(status) && !run.timedOut ? WEXITSTATUS(status) : -1;
    run.out = ReadText(launch.outPath);
    run.err = ReadText(launch.errPath);
    if (run.timedOut) {
        // Marks the test as failed but carries on, so the caller still gets the output written so
        // far.
        ADD_FAILURE() << argv.back() << "\nstill running after " << seconds << " s; killed";
        run.err += "[killed after " + std::to_string(seconds) + " s]\n";
    }
    // The fixture passes its own directory as scratch, so leftovers would show up in Others.
    fs::remove(launch.outPath);
    fs::remove(launch.errPath);
    return run;
}

// ------------------------------------------------- a running tool, /proc ---

namespace {

std::string ProcPath(pid_t pid, const std::string &rest) { return "/proc/" + std::to_string(pid) + "/" + rest; }

// The field `name` of /proc/PID/status ("SigBlk", ...), or "".
std::string StatusField(pid_t pid, const std::string &name) {
    std::ifstream status(ProcPath(pid, "status"));
    // Comparing the colon too keeps a longer field name with the same start from matching. The
    // value keeps its leading whitespace, which strtoull skips.
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, name.size() + 1, name + ":") == 0) return line.substr(name.size() + 1);
    return "";
}

// The files process `pid` holds open, as /proc names them, with the offset
// of each.
std::vector<std::pair<std::string, long long>> OpenFiles(pid_t pid) {
    std::vector<std::pair<std::string, long long>> files;
    std::error_code error;
    for (const auto &fd : fs::directory_iterator(ProcPath(pid, "fd"), error)) {
        std::error_code gone;
        const fs::path target = fs::read_symlink(fd.path(), gone);
        // A descriptor can close between the listing and this read, so it is skipped.
        if (gone) continue;
        long long position = 0;
        std::ifstream info(ProcPath(pid, "fdinfo/" + fd.path().filename().string()));
        for (std::string line; std::getline(info, line);)
            if (line.compare(0, 4, "pos:") == 0) position = std::atoll(line.c_str() + 4);
        files.emplace_back(target.string(), position);
    }
    return files;
}

}  // namespace

std::vector<pid_t> ChildrenOf(pid_t pid) {
    // The kernel lists children per thread; this reads those of the main thread.
    std::ifstream children(ProcPath(pid, "task/" + std::to_string(pid) + "/children"));
    std::vector<pid_t> pids;
    for (pid_t child; children >> child;) pids.push_back(child);
    return pids;
}

// A process counts as ended when its stat file is gone, and also as a zombie that nobody has
// reaped yet.
bool ProcessEnded(pid_t pid) {
    std::ifstream stat(ProcPath(pid, "stat"));
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The command name stands in parentheses and may itself hold spaces or ')', so the last one is
    // searched. In "12 (a) b) S 1" the state S is two characters after it.
    const size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

bool BlocksStopSignals(pid_t pid) {
    const unsigned long long blocked = std::strtoull(StatusField(pid, "SigBlk").c_str(), nullptr, 16);
    unsigned long long stops = 0;
    // Signal s is bit s - 1 of the hexadecimal mask: SIGINT (2) and SIGTERM (15) give 0x4002, and
    // both bits have to be set.
    for (const int s : {SIGINT, SIGTERM}) stops |= 1ull << (s - 1);
    return (blocked & stops) == stops;
}

bool HasOpen(pid_t pid, const fs::path &path) {
    std::error_code error;
    // /proc names resolved paths, so symbolic links in the wanted path are resolved before
    // comparing.
    const std::string wanted = fs::weakly_canonical(path, error).string();
    for (const auto &file : OpenFiles(pid))
        if (file.first == wanted) return true;
    return false;
}

bool WritesIn(pid_t pid, const fs::path &folder) {
    std::error_code error;
    // The closing slash keeps /a/bc from counting as inside /a/b.
    const std::string prefix = fs::weakly_canonical(folder, error).string() + "/";
    // A file counts only once its offset has moved past 0, so one that was just opened does not.
    for (const auto &file : OpenFiles(pid))
        if (file.first.compare(0, prefix.size(), prefix) == 0 && file.second > 0) return true;
    return false;
}

bool HasPendingSignal(pid_t pid, int signal) {
    // ShdPnd holds signals pending for the process as a whole, not those sent to a single thread.
    const unsigned long long pending = std::strtoull(StatusField(pid, "ShdPnd").c_str(), nullptr, 16);
    return (pending >> (signal - 1) & 1) != 0;
}

bool MayNotWrite(pid_t pid) {
    struct rlimit limit;
    // A null new limit makes prlimit only read. A soft limit of 0 means the process cannot grow
    // any file.
    return prlimit(pid, RLIMIT_FSIZE, nullptr, &limit) == 0 && limit.rlim_cur == 0;
}

// --------------------------------------------------------- the fixture ---

void ToolTest::SetUp() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/quorbel-cli-test-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the real name. On failure dir stays
    // empty, which TearDown checks before deleting.
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr) << pattern;
    dir = pattern;
    tmp = dir / "tmp";
    fs::create_directory(tmp);
}

void ToolTest::TearDown() {
    std::error_code ignored;
    if (!dir.empty()) fs::remove_all(dir, ignored);
}

std::string ToolTest::Quote(const std::string &name) const { return ShellQuote(Path(name).string()); }

// Names the direct entries of dir that are neither tmp nor known, in no fixed order. The .out and
// .err files of StartTool count unless listed.
std::vector<std::string> ToolTest::Others(const std::vector<std::string> &known) const {
    std::vector<std::string> other;
    for (const auto &e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name != "tmp" && std::find(known.begin(), known.end(), name) == known.end()) other.push_back(name);
    }
    return other;
}

ToolRun ToolTest::Tool(const std::vector<std::string> &args) {
    std::vector<std::string> argv = ToolWords();
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, dir, tmp);
}

ToolRun ToolTest::Program(const std::vector<std::string> &argv) { return RunProgram(argv, dir, tmp); }

ToolRun ToolTest::Sh(const std::string &script, int seconds) {
    std::string tool;
    for (const std::string &w : ToolWords()) tool += " " + ShellQuote(w);
    return RunProgram(
        {"sh", "-c", "cd " + ShellQuote(dir.string()) + " || exit 99\nq() {" + tool + " \"$@\"; }\n" + script}, dir,
        tmp, seconds);
}

pid_t ToolTest::StartTool(const std::vector<std::string> &args, int ignored) {
    Launch launch;
    launch.argv = ToolWords();
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.outPath = Path(".out");
    launch.errPath = Path(".err");
    launch.tmpdir = tmp;
    launch.ignored = ignored;
    return Start(launch);
}

// Needs a valid out, as no outPath is set; a negative in means /dev/null. The caller's copies of
// both descriptors stay open here and are the caller's to close.
pid_t ToolTest::StartToolOn(const std::vector<std::string> &args, int in, int out) {
    Launch launch;
    launch.argv = ToolWords();
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.in = in;
    launch.out = out;
    launch.errPath = Path(".err");
    launch.tmpdir = tmp;
    return Start(launch);
}

// Returns what the tool makes of the samples in a plain file-to-file run, for comparison with
// other ways of running it. A failed run is recorded without stopping, and a missing output gives
// empty bytes.
Bytes ToolTest::Reference(const Samples &s, int channels, int rate, std::string *report) {
    const fs::path in = Path("reference-in.wav"), out = Path("reference-out.wav");
    WriteFile(in, CanonicalWav(s, channels, rate));
    const ToolRun r = Tool({in.string(), out.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    if (report != nullptr) *report = r.out;
    const Bytes result = ReadFile(out);
    // Both files go, so that they do not appear in Others.
    fs::remove(in);
    fs::remove(out);
    return result;
}

}  // namespace cli_support
