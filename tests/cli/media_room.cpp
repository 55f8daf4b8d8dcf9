// SPDX-License-Identifier: MIT
#include "media_room.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstdlib>

#include "quorbel.h"

namespace cli_support {
namespace {

// Runs the tool for the media tests in two ways: as shell commands in a scratch folder, or as a
// process whose standard streams the test holds itself. SetUp makes the WAVE inputs that the shell
// commands work on, and Make turns a failed command into a test failure. For a held tool,
// StartHeld hands out nonblocking descriptors, Exchange feeds and drains them together, and
// ReadToEnd collects the rest of the output. Both loops wait in poll against one deadline for the
// whole call.
const char *const FAULT_SHIM = QUORBEL_FAULT_SHIM_PATH;

// Milliseconds left until `deadline`, at least 0.
int MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    // The cast drops fractions, so less than a millisecond left counts as 0 and poll only looks
    // without waiting. A negative count must not get through, as poll would take it as no time
    // limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? int(left.count()) : 0;
}

std::chrono::steady_clock::time_point DeadlineIn(int seconds) {
    return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

}  // namespace

Bytes LibraryOutput(const fs::path &in, const fs::path &out) {
    std::string report;
    EXPECT_EQ(LibraryCall(in, out, &report), QUORBEL_OK) << in;
    return ReadFile(out);
}

Bytes DamageAdtsFrames(const Bytes &adts, const std::vector<size_t> &damaged) {
    std::vector<size_t> starts;
    for (size_t at = 0; at + 7 <= adts.size();) {
        if (adts[at] != 0xFF || (adts[at + 1] & 0xF0) != 0xF0) {
            ADD_FAILURE() << "no ADTS frame at byte " << at;
            return {};
        }
        starts.push_back(at);
        // The length covers header and body. With low bits 0 in byte 3, then 0x2E and 0x7F, it is
        // 46 * 8 + 3 = 371, and the next frame starts 371 bytes on.
        at += size_t((adts[at + 3] & 3) << 11 | adts[at + 4] << 3 | adts[at + 5] >> 5);  // frame_length, 13 bits
    }
    // The end of the stream closes the last frame, so frame i spans starts[i] to starts[i + 1].
    // Three frames give four entries: frame 2 is accepted below, frame 3 is not.
    starts.push_back(adts.size());
    Bytes out = adts;
    for (const size_t frame : damaged) {
        if (frame + 1 >= starts.size()) {
            ADD_FAILURE() << "no frame " << frame << " in " << starts.size() - 1;
            return {};
        }
        // The 7 header bytes stay, so the frame lengths still lead from frame to frame.
        std::fill(out.begin() + long(starts[frame] + 7), out.begin() + long(starts[frame + 1]), 0xFF);
    }
    return out;
}

// ------------------------------------------------------------- the room ---

void MediaRoom::SetUp() {
    if (!HAVE_FFMPEG) GTEST_SKIP() << "this quorbel was built without FFmpeg's libraries";
    for (const char *p : {"ffmpeg", "ffprobe", "sox"})
        if (!HaveProgram(p)) FAIL() << p << " is needed (scripts/install-deps installs it)";
    ToolTest::SetUp();
    fs::copy_file(SAMPLE, Path("mono.wav"));
    // The second channel is the first at half volume and inverted: a sample of 1000 becomes -500.
    ASSERT_EQ(Sh("sox mono.wav stereo.wav remix 1 1v-0.5").status, 0);
}

ToolRun MediaRoom::Piped(const std::string &input, const std::string &args, const std::string &output) {
    // A pipeline's status is that of its last command, so the tool's own goes through a file,
    // which is removed before a test can look at the folder.
    ToolRun r = Sh(input + " ( q " + args + "; echo $? > .status ) " + output + "\nexit $(cat .status)");
    fs::remove(Path(".status"));
    return r;
}

void MediaRoom::Make(const std::string &script) {
    const ToolRun r = Sh(script);
    ASSERT_EQ(r.status, 0) << script << "\n" << r.err;
}

fs::path MediaRoom::Decoded(const std::string &file, const std::string &extra) {
    const std::string name = file + ".decoded.wav";
    // `extra` stands before -i, so ffmpeg applies it to the input. Metadata and encoder tags are
    // left out, so equal samples give equal files.
    Make("ffmpeg -v error -y " + extra + " -i " + ShellQuote(file) +
         " -map 0:a:0 -c:a pcm_s16le -bitexact -map_metadata -1 -f wav " + ShellQuote(name));
    return Path(name);
}

std::string MediaRoom::Probe(const std::string &file, const std::string &entry) {
    const ToolRun r = Sh("ffprobe -v error -select_streams a:0 -show_entries stream=" + entry +
                         " -of default=nw=1:nk=1 " + ShellQuote(file));
    std::string v = r.out;
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    return v;
}

std::string MediaRoom::Faulty(const std::string &faults, const std::string &file) const {
    // The sanitizers' runtime, in a tool built with them, then need not be
    // the first library loaded.
    const char *asan = std::getenv("ASAN_OPTIONS");
    // A caller's options are kept in front: "a=1" becomes "a=1:verify_asan_link_order=0".
    const std::string asanOptions = std::string(asan != nullptr && *asan != '\0' ? asan + std::string(":") : "") +
                                    "verify_asan_link_order=0";
    std::string command = "env " + ShellQuote(std::string("LD_PRELOAD=") + FAULT_SHIM) + " " +
                          ShellQuote("QUORBEL_FAULT=" + faults) + " " + ShellQuote("ASAN_OPTIONS=" + asanOptions);
    if (!file.empty()) command += " " + ShellQuote("QUORBEL_FAULT_FILE=" + Path(file).string());
    for (const std::string &w : ToolWords()) command += " " + ShellQuote(w);
    return command;
}

// ------------------------------------------------ standard streams held ---

bool MediaRoom::StartHeld(const std::vector<std::string> &args, bool socketInput, HeldTool *tool,
                          const fs::path &errPath) {
    int in[2], out[2];
    // Close-on-exec keeps the test's ends out of the tool. Holding a copy of in[1], it would never
    // see its input end.
    if ((socketInput ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) : pipe2(in, O_CLOEXEC)) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]), close(in[1]);
        return false;
    }
    Launch launch;
    launch.argv = ToolWords();
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.in = in[0];
    launch.out = out[1];
    launch.errPath = errPath.empty() ? Path(".err") : errPath;
    launch.tmpdir = tmp;
    tool->pid = Start(launch);
    close(in[0]), close(out[1]);  // the tool alone holds its ends
    tool->in = in[1];
    tool->out = out[0];
    // A full pipe then gives EAGAIN instead of stopping the test while the tool waits for its
    // output to be read.
    fcntl(tool->in, F_SETFL, O_NONBLOCK);
    fcntl(tool->out, F_SETFL, O_NONBLOCK);
    signal(SIGPIPE, SIG_IGN);  // a tool that has stopped reading is a failed write here
    if (tool->pid > 0) return true;
    CloseHeld(&tool->in), CloseHeld(&tool->out);
    return false;
}

void CloseHeld(int *fd) {
    // The -1 left behind makes a second call harmless.
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

bool Exchange(HeldTool *s, const Bytes &input, size_t want, Bytes *output, int seconds) {
    const auto deadline = DeadlineIn(seconds);
    size_t sent = 0;
    while (sent < input.size() || output->size() < want) {
        // poll skips a negative descriptor and reports no events for it, so a finished direction
        // neither wakes the loop nor fails it.
        pollfd fds[2] = {{output->size() < want ? s->out : -1, POLLIN, 0}, {sent < input.size() ? s->in : -1, POLLOUT, 0}};
        if (poll(fds, 2, MillisecondsUntil(deadline)) <= 0) return false;
        if (fds[1].revents & (POLLERR | POLLHUP)) return false;
        if (fds[1].revents & POLLOUT) {
            const ssize_t n = write(s->in, input.data() + sent, input.size() - sent);
            if (n < 0 && errno != EAGAIN) return false;
            if (n > 0) sent += size_t(n);
        }
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            uint8_t block[65536];
            const ssize_t n = read(s->out, block, sizeof block);
            if (n == 0) return false;
            // A whole block is kept, so *output can end up with more than `want` bytes.
            if (n > 0) output->insert(output->end(), block, block + n);
        }
    }
    return true;
}

// Appends to what *output already holds. A tool that reads until its input ends needs tool->in
// closed first, or this runs into the deadline.
bool ReadToEnd(HeldTool *s, Bytes *output, int seconds) {
    const auto deadline = DeadlineIn(seconds);
    for (;;) {
        pollfd ready = {s->out, POLLIN, 0};
        if (poll(&ready, 1, MillisecondsUntil(deadline)) <= 0) return false;
        uint8_t block[65536];
        const ssize_t n = read(s->out, block, sizeof block);
        if (n == 0) return true;
        if (n > 0) output->insert(output->end(), block, block + n);
    }
}

}  // namespace cli_support
