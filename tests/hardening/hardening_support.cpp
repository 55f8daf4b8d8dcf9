// SPDX-License-Identifier: MIT
#include "hardening_support.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fcntl.h>

#include <sys/wait.h>
#include <unistd.h>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define QUORBEL_HAVE_VALGRIND_H 1
#endif

namespace hardening {

// The noise comes from a fixed seed and wrapping unsigned arithmetic, so equal `words` give equal
// samples.
Bytes SignalBody(size_t words) {
    std::vector<int16_t> samples(words);
    uint32_t noise = 12345;
    for (size_t i = 0; i < words; ++i) {
        const double t = double(i) / 16000.0;
        double x = 0.3 * std::sin(2 * M_PI * 140 * t) + 0.2 * std::sin(2 * M_PI * 280 * t) +
                   0.1 * std::sin(2 * M_PI * 910 * t);
        noise = noise * 1664525u + 1013904223u;
        x += 0.02 * (double(noise >> 8) / double(1u << 24) - 0.5);
        // The amplitudes add up to at most 0.3 + 0.2 + 0.1 + 0.01 = 0.61, about 19988 after
        // scaling, so the cast to 16 bits cannot overflow.
        samples[i] = int16_t(std::lround(x * 32767.0));
    }
    return testing_support::Words(samples);
}

Bytes SignalWave(uint16_t channels, size_t frames) {
    const size_t words = frames * channels;
    return testing_support::Wave(channels, 16000, uint32_t(2 * words), SignalBody(words));
}

std::vector<std::string> TempFilesIn(const std::string &dir) {
    std::vector<std::string> temps;
    for (const std::string &name : testing_support::ListDir(dir)) {
        // `rfind` from position 0 can match only at the start, which makes it a prefix test.
        if (name.rfind(".quorbel-", 0) == 0) temps.push_back(name);
    }
    return temps;
}

bool WritingIn(const std::string &dir) {
    // The links in /proc/self/fd hold resolved paths, so `dir` must be resolved too or a symlink
    // in it would hide every match.
    char *real = realpath(dir.c_str(), nullptr);
    if (real == nullptr) return false;
    // The slash keeps "/tmp/a" from matching files in "/tmp/ab".
    const std::string prefix = std::string(real) + "/";
    std::free(real);
    for (const std::string &fd : testing_support::ListDir("/proc/self/fd")) {
        const std::string link = "/proc/self/fd/" + fd;
        char target[4096];
        const ssize_t length = readlink(link.c_str(), target, sizeof target);
        // `readlink` adds no terminator and truncates silently; a completely filled buffer may be
        // a cut path.
        if (length <= 0 || size_t(length) >= sizeof target) continue;
        if (std::string(target, size_t(length)).rfind(prefix, 0) != 0) continue;
        // An unnamed file shows as "<dir>/#<inode> (deleted)".
        const int flags = fcntl(std::atoi(fd.c_str()), F_GETFL);
        if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) return true;
    }
    return false;
}

bool UnderValgrind() {
#if defined(QUORBEL_HAVE_VALGRIND_H)
    return RUNNING_ON_VALGRIND != 0;
#else
    return false;
#endif
}

bool WaitForExit(pid_t pid, int *status, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const pid_t ended = waitpid(pid, status, WNOHANG);
        if (ended == pid) return true;
        if (ended < 0 && errno != EINTR) return false;
        // Checked after the poll, so even `seconds` = 0 looks at the child once.
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The group kill fails if the child leads no group; the second kill still reaches the child
    // itself.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    // Reaps the child so that no zombie stays; `status` is filled in even though the result is
    // false.
    while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
    return false;
}

ChildOutcome RunInChild(const std::function<int()> &body) {
    ChildOutcome outcome{false, -1, 0, 0};
    int fds[2];
    if (pipe(fds) != 0) return outcome;
    // Otherwise the child would inherit unflushed text and print it a second time.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return outcome;
    }
    if (pid == 0) {
        close(fds[0]);
        int message[2];
        message[0] = body();
        // Saved before `fflush` and `write`, which may change errno.
        message[1] = errno;
        std::fflush(stdout);
        const bool sent = write(fds[1], message, sizeof message) == static_cast<ssize_t>(sizeof message);
        _exit(sent ? 0 : 1);
    }
    // While the parent held this end, a child dying before its write would leave `read` waiting
    // forever.
    close(fds[1]);
    int message[2];
    ssize_t got;
    do {
        got = read(fds[0], message, sizeof message);
    } while (got < 0 && errno == EINTR);
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
    // If `body` aborts, `read` gives 0 and `signal` is SIGABRT, while `reported` stays false and
    // `result` -1.
    if (got == static_cast<ssize_t>(sizeof message) && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        outcome.reported = true;
        outcome.result = message[0];
        outcome.error = message[1];
    }
    return outcome;
}

}  // namespace hardening
