// SPDX-License-Identifier: MIT
// Failing disks, odd files and vanishing folders: every fault ends the call
// with its own result, leaves nothing at the output path (an older file there
// stays as it was) and leaves no temporary file behind.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "hardening_support.h"

namespace hardening {
namespace {

using namespace testing_support;

const Bytes OLDER_FILE = {'a', 'n', ' ', 'o', 'l', 'd', 'e', 'r', ' ', 'f', 'i', 'l', 'e'};

// Turns a forked child into an ordinary user, so that permissions apply even
// when the suite runs as root.  Returns false if that is not possible.
bool DropPrivileges() {
    if (geteuid() != 0) return true;
    return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
}

// What must hold after a failed call: `target` holds the older file (or
// nothing), and `folder` has no temporary file.
void ExpectNothingWritten(const std::string &folder, const std::string &target, bool hadOlder) {
    Bytes bytes;
    if (hadOlder) {
        ASSERT_TRUE(ReadBytes(target, &bytes)) << target;
        EXPECT_EQ(bytes, OLDER_FILE) << "the older file at the output path was changed";
    } else {
        EXPECT_FALSE(Exists(target)) << "a failed call left " << target;
    }
    EXPECT_TRUE(TempFilesIn(folder).empty()) << "temporary file left in " << folder;
}

// ---- writes that fail part-way -------------------------------------------

// A file-size limit makes write(2) fail with EFBIG once the output reaches
// `limit` bytes (SIGXFSZ ignored, as a host that sets such a limit would).
TEST(OutputFaults, WriteFailingPartWayIsAWriteFailure) {
    ScratchDir dir;
    const std::string input = dir / "in.wav", output = dir / "out.wav";
    // 200,044 bytes out: several stdio buffers' worth, so that writes fail
    // inside the sample loop as well as in the final flush.
    const Bytes wave = SignalWave(1, 100000);
    WriteBytes(input, wave);
    const rlim_t limits[] = {0, 1, 43, 44, 45, 4095, 4096, 65535, 65536, 65537, 131072, 200043};
    for (const rlim_t limit : limits) {
        for (const bool older : {false, true}) {
            SCOPED_TRACE("limit " + std::to_string(limit) + (older ? ", older file" : ", no file"));
            if (older) WriteBytes(output, OLDER_FILE);
            else std::remove(output.c_str());
            const ChildOutcome child = RunInChild([&] {
                std::signal(SIGXFSZ, SIG_IGN);
                const struct rlimit cap = {limit, limit};
                if (setrlimit(RLIMIT_FSIZE, &cap) != 0) return -1;
                return Call(input, output);
            });
            ASSERT_TRUE(child.reported) << "child ended by signal " << child.signal;
            EXPECT_EQ(child.result, QUORBEL_ERR_OUTPUT_WRITE);
            EXPECT_EQ(child.error, EFBIG);
            ExpectNothingWritten(dir.path(), output, older);
        }
    }
    // The same call without the limit succeeds: the limit was the only fault.
    EXPECT_EQ(Call(input, output), QUORBEL_OK);
}

// Write attempts past the file-size limit, counted by their SIGXFSZ.
volatile sig_atomic_t writesPastTheLimit = 0;

void OnWritePastTheLimit(int) {
    writesPastTheLimit = writesPastTheLimit + 1;
    if (writesPastTheLimit > 1) _exit(3);  // the call wrote on after a failure
}

// A failed write ends the call: with a limit 1 MB into the output, one write
// fails, and the call makes no other write after it and reports it with the
// reason, whether the write was one of the samples or of the padding (a
// header declaring just under 1 GiB over a short body asks for 2^29 frames
// of it, the most the call pads).
TEST(OutputFaults, CallStopsAtTheFirstFailedWrite) {
    struct Case {
        const char *what;
        Bytes input;
    };
    const Case cases[] = {
        {"samples", SignalWave(1, 1 << 20)},
        {"padding", Wave(1, 16000, (1u << 30) - 2, SignalBody(1000))},
    };
    ScratchDir dir;
    const std::string input = dir / "in.wav", output = dir / "out.wav";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes(input, c.input);
        WriteBytes(output, OLDER_FILE);
        const ChildOutcome child = RunInChild([&] {
            struct sigaction action = {};
            action.sa_handler = OnWritePastTheLimit;
            const struct rlimit cap = {1 << 20, 1 << 20};
            if (sigaction(SIGXFSZ, &action, nullptr) != 0 || setrlimit(RLIMIT_FSIZE, &cap) != 0) return -1;
            return Call(input, output);
        });
        ASSERT_TRUE(child.reported) << "the call went on writing after a failed write";
        ASSERT_NE(child.result, -1) << "cannot set the file-size limit";
        EXPECT_EQ(child.result, QUORBEL_ERR_OUTPUT_WRITE);
        EXPECT_EQ(child.error, EFBIG) << std::strerror(child.error);
        ExpectNothingWritten(dir.path(), output, true);
    }
}

TEST(OutputFaults, FullDeviceIsAWriteFailure) {
    ScratchDir dir;
    const std::string input = dir / "in.wav";
    WriteBytes(input, SignalWave(2, 5000));
    errno = 0;
    EXPECT_EQ(Call(input, "/dev/full"), QUORBEL_ERR_OUTPUT_WRITE);
    EXPECT_EQ(errno, ENOSPC);

    // Through a link the device is written, and the link stays a link.
    const std::string link = dir / "full.wav";
    ASSERT_EQ(symlink("/dev/full", link.c_str()), 0);
    EXPECT_EQ(Call(input, link), QUORBEL_ERR_OUTPUT_WRITE);
    char target[64] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/dev/full");
    EXPECT_TRUE(TempFilesIn(dir.path()).empty());
}

// A pipe whose reader goes away: the write fails with EPIPE and the call
// says so, whether the host ignores SIGPIPE (as most servers do) or keeps its
// default action, which would end the host; the call leaves the thread's
// signal mask as it found it and no SIGPIPE of its own pending.
TEST(OutputFaults, PipeWithoutReaderIsAWriteFailure) {
    for (const bool ignored : {true, false}) {
        SCOPED_TRACE(ignored ? "SIGPIPE ignored" : "SIGPIPE default");
        ScratchDir dir;
        const std::string input = dir / "in.wav", fifo = dir / "out.fifo";
        WriteBytes(input, SignalWave(1, 200000));  // far more than a pipe holds
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        // The reader is a process of its own: forking the writer below while a
        // reader thread runs would copy half a thread into the child.
        std::fflush(nullptr);
        const pid_t reader = fork();
        ASSERT_GE(reader, 0);
        if (reader == 0) {
            alarm(60);
            const int fd = open(fifo.c_str(), O_RDONLY);  // waits for the writer
            char head[100];
            if (fd >= 0) {
                while (read(fd, head, sizeof head) < 0 && errno == EINTR) {
                }
            }
            _exit(0);  // closes the pipe's only reader
        }
        constexpr int MASK_CHANGED = -2, SIGPIPE_LEFT_PENDING = -3;
        const ChildOutcome child = RunInChild([&] {
            std::signal(SIGPIPE, ignored ? SIG_IGN : SIG_DFL);
            alarm(60);
            sigset_t before, after, pending;
            pthread_sigmask(SIG_SETMASK, nullptr, &before);
            const int result = Call(input, fifo);
            const int why = errno;
            pthread_sigmask(SIG_SETMASK, nullptr, &after);
            if (sigismember(&before, SIGPIPE) != sigismember(&after, SIGPIPE)) return MASK_CHANGED;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) return SIGPIPE_LEFT_PENDING;
            errno = why;
            return result;
        });
        int status = 0;
        waitpid(reader, &status, 0);
        ASSERT_TRUE(child.reported) << "child ended by signal " << child.signal;
        EXPECT_EQ(child.result, QUORBEL_ERR_OUTPUT_WRITE);
        EXPECT_EQ(child.error, EPIPE);
        EXPECT_TRUE(TempFilesIn(dir.path()).empty());
    }
}

// The same pipe with a reader that takes everything: the reader gets the
// bytes a file would have held, and nothing else appears in the folder.
TEST(OutputFaults, PipeWithReaderGetsTheWholeOutput) {
    ScratchDir dir;
    const std::string input = dir / "in.wav", fifo = dir / "out.fifo", copy = dir / "copy.wav";
    WriteBytes(input, SignalWave(2, 100000));
    ASSERT_EQ(Call(input, dir / "file.wav"), QUORBEL_OK);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::fflush(nullptr);
    const pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        alarm(60);
        const int in = open(fifo.c_str(), O_RDONLY);
        const int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        char buffer[8192];
        ssize_t got;
        while (in >= 0 && out >= 0 && (got = read(in, buffer, sizeof buffer)) > 0) {
            if (write(out, buffer, size_t(got)) != got) _exit(1);
        }
        _exit(in >= 0 && out >= 0 && close(out) == 0 ? 0 : 1);
    }
    const ChildOutcome child = RunInChild([&] {
        alarm(60);
        return Call(input, fifo);
    });
    int status = 0;
    waitpid(reader, &status, 0);
    ASSERT_TRUE(child.reported) << "child ended by signal " << child.signal;
    EXPECT_EQ(child.result, QUORBEL_OK);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Bytes viaPipe, viaFile;
    ASSERT_TRUE(ReadBytes(copy, &viaPipe));
    ASSERT_TRUE(ReadBytes(dir / "file.wav", &viaFile));
    EXPECT_TRUE(viaPipe == viaFile) << "pipe gave " << viaPipe.size() << " bytes, file " << viaFile.size();
    EXPECT_TRUE(TempFilesIn(dir.path()).empty());
}

// ---- running out of file descriptors --------------------------------------

// Lowers this process's descriptor limit so that exactly `count` more
// descriptors can be opened.
bool AllowDescriptors(int count) {
    int fd = 0;
    for (int free = 0;; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && free++ == count) break;
    }
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    limit.rlim_cur = rlim_t(fd);
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// A call needs three descriptors at once (the input, the output's folder and
// the temporary file), or two when it writes a device directly.  With fewer,
// it fails at the first it cannot get, and what it had opened is closed.
TEST(OutputFaults, RunningOutOfDescriptorsIsAnOpenFailure) {
    // valgrind opens the file and then refuses the descriptor over the
    // limit; the kernel refuses before it creates anything.
    if (UnderValgrind()) GTEST_SKIP() << "valgrind creates files it then reports as not opened";
    ScratchDir dir;
    const std::string input = dir / "in.wav", output = dir / "out.wav";
    WriteBytes(input, SignalWave(1, 3000));
    Library();
    struct Case {
        int descriptors;
        const char *output;  // null: `output` in the scratch folder
        int expected;
    };
    const Case cases[] = {
        {0, nullptr, QUORBEL_ERR_INPUT_OPEN},  {1, nullptr, QUORBEL_ERR_OUTPUT_OPEN},
        {2, nullptr, QUORBEL_ERR_OUTPUT_OPEN}, {3, nullptr, QUORBEL_OK},
        {1, "/dev/null", QUORBEL_ERR_OUTPUT_OPEN}, {2, "/dev/null", QUORBEL_OK},
    };
    for (const Case &c : cases) {
        const std::string target = c.output != nullptr ? c.output : output;
        SCOPED_TRACE(std::to_string(c.descriptors) + " descriptors, output " + target);
        WriteBytes(output, OLDER_FILE);
        const ChildOutcome child = RunInChild([&] {
            if (!AllowDescriptors(c.descriptors)) return -1;
            const int result = Call(input, target);
            const int why = errno;
            // Nothing the call opened may stay open: under the same limit
            // all `descriptors` can be opened again.
            for (int i = 0; i < c.descriptors; ++i) {
                if (open("/dev/null", O_RDONLY) < 0) return -3;
            }
            errno = why;
            return result;
        });
        ASSERT_TRUE(child.reported) << "child ended by signal " << child.signal;
        ASSERT_NE(child.result, -1) << "cannot lower the descriptor limit";
        ASSERT_NE(child.result, -3) << "the call left a descriptor open";
        EXPECT_EQ(child.result, c.expected);
        if (c.expected != QUORBEL_OK) {
            EXPECT_EQ(child.error, EMFILE) << std::strerror(child.error);
            ExpectNothingWritten(dir.path(), output, true);
        }
    }
}

// ---- output folders -----------------------------------------------------

// An output the caller may not replace is an open failure that leaves the
// older file as it was: a folder that takes no new names, even for a file
// that is itself writable; and a read-only file, which "wb" refuses, even in
// a folder that would let the call rename a new file over it.
TEST(OutputFaults, OutputTheCallerMayNotReplaceIsAnOpenFailure) {
    struct Case {
        const char *what;
        mode_t folderMode;
        mode_t fileMode;
    };
    const Case cases[] = {
        {"unwritable folder, writable file", 0555, 0666},
        {"writable folder, read-only file", 0777, 0444},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const std::string input = dir / "in.wav", folder = dir / "out", output = folder + "/out.wav";
        WriteBytes(input, SignalWave(1, 3000));
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        WriteBytes(output, OLDER_FILE);
        ASSERT_EQ(chmod(output.c_str(), c.fileMode), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
        Library();  // while still root: the build tree may be closed to others
        const ChildOutcome child = RunInChild([&] {
            if (!DropPrivileges()) return -1;
            return Call(input, output);
        });
        ASSERT_TRUE(child.reported) << "child ended by signal " << child.signal;
        ASSERT_NE(child.result, -1) << "cannot drop privileges";
        EXPECT_EQ(child.result, QUORBEL_ERR_OUTPUT_OPEN);
        EXPECT_EQ(child.error, EACCES);
        ExpectNothingWritten(folder, output, true);
    }
}

// Replacing a file keeps its owner and group where the caller may set them,
// as truncating it would: root processing a user's file leaves it the user's.
TEST(OutputFaults, ReplacedOutputKeepsItsOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
    ScratchDir dir;
    const std::string input = dir / "in.wav", output = dir / "out.wav";
    WriteBytes(input, SignalWave(1, 3000));
    WriteBytes(output, OLDER_FILE);
    ASSERT_EQ(chown(output.c_str(), 65534, 65534), 0);
    ASSERT_EQ(Call(input, output), QUORBEL_OK);
    struct stat st;
    ASSERT_EQ(stat(output.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_size, 44 + 2 * 3000);
}

TEST(OutputFaults, MissingFolderIsAnOpenFailure) {
    ScratchDir dir;
    const std::string input = dir / "in.wav", folder = dir / "gone";
    WriteBytes(input, SignalWave(1, 3000));
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(rmdir(folder.c_str()), 0);
    errno = 0;
    EXPECT_EQ(Call(input, folder + "/out.wav"), QUORBEL_ERR_OUTPUT_OPEN);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"in.wav"});
}

TEST(OutputFaults, FolderAsOutputIsAnOpenFailure) {
    ScratchDir dir;
    const std::string input = dir / "in.wav", folder = dir / "out.wav";
    WriteBytes(input, SignalWave(1, 3000));
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    errno = 0;
    EXPECT_EQ(Call(input, folder), QUORBEL_ERR_OUTPUT_OPEN);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_TRUE(ListDir(folder).empty());
    EXPECT_TRUE(TempFilesIn(dir.path()).empty());
}

// Runs Quorbel(input, folder/out.wav) while another thread moves the folder
// to `aside` as soon as the call writes its output there, and then applies
// `afterwards` to it.  The input pads to `frames` frames so that the call
// outlasts the watcher.  Returns the result, with *error its errno, or -1
// when the move came too late (the output had already been put in place).
int RunWhileFolderVanishes(const std::string &input, const std::string &folder, const std::string &aside,
                           size_t frames, const std::function<void()> &afterwards, int *error) {
    WriteBytes(input, Wave(1, 16000, uint32_t(2 * frames), SignalBody(1000)));
    std::atomic<bool> finished{false}, inTime{false};
    std::thread watcher([&] {
        while (!finished.load()) {
            if (WritingIn(folder)) {
                if (rename(folder.c_str(), aside.c_str()) != 0) return;
                // Still unfinished at the moment of the move?
                inTime = WritingIn(aside) && !Exists(aside + "/out.wav");
                afterwards();
                return;
            }
            std::this_thread::yield();
        }
    });
    errno = 0;
    const int result = Call(input, folder + "/out.wav");
    *error = errno;
    finished = true;
    watcher.join();
    return inTime ? result : -1;
}

TEST(OutputFaults, FolderRemovedDuringTheCallIsAWriteFailure) {
    ScratchDir dir;
    const std::string input = dir / "in.wav", folder = dir / "out", aside = dir / "aside";
    int result = -1, error = 0;
    for (size_t frames = size_t(1) << 20; result == -1 && frames <= (size_t(1) << 24); frames *= 4) {
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        result = RunWhileFolderVanishes(input, folder, aside, frames, [&] {
            std::error_code ignored;
            std::filesystem::remove_all(aside, ignored);
        }, &error);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        std::filesystem::remove_all(aside, ignored);
    }
    if (result == -1) GTEST_SKIP() << "every call finished before its folder could be removed";
    EXPECT_EQ(result, QUORBEL_ERR_OUTPUT_WRITE);
    EXPECT_EQ(error, ENOENT) << std::strerror(error);
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"in.wav"});
}

TEST(OutputFaults, FolderMovedDuringTheCallLeavesNoTemporaryFile) {
    ScratchDir dir;
    const std::string input = dir / "in.wav", folder = dir / "out", moved = dir / "moved";
    int result = -1, error = 0;
    for (size_t frames = size_t(1) << 20; result == -1 && frames <= (size_t(1) << 24); frames *= 4) {
        std::error_code ignored;
        std::filesystem::remove_all(moved, ignored);
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        result = RunWhileFolderVanishes(input, folder, moved, frames, [] {}, &error);
        std::filesystem::remove_all(folder, ignored);
    }
    if (result == -1) GTEST_SKIP() << "every call finished before its folder could be moved";
    // outputPath no longer leads anywhere: the call fails and cleans up in
    // the folder where its temporary file went.
    EXPECT_EQ(result, QUORBEL_ERR_OUTPUT_WRITE);
    EXPECT_EQ(error, ENOENT) << std::strerror(error);
    EXPECT_TRUE(ListDir(moved).empty());
    EXPECT_FALSE(Exists(folder));
}

// ---- inputs that are no regular readable file ------------------------------

TEST(InputFaults, EachIsAnOpenFailureThatTouchesNoOutput) {
    ScratchDir dir;
    const std::string output = dir / "out.wav";
    ASSERT_EQ(mkdir((dir / "folder.wav").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((dir / "fifo.wav").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo((dir / "fed-fifo.wav").c_str(), 0666), 0);
    WriteBytes(dir / "locked.wav", SignalWave(1, 3000));
    ASSERT_EQ(chmod((dir / "locked.wav").c_str(), 0), 0);
    ASSERT_EQ(symlink("loop.wav", (dir / "loop.wav").c_str()), 0);
    ASSERT_EQ(symlink("nowhere.wav", (dir / "dangling.wav").c_str()), 0);
    // A writer holds the second FIFO open, so that opening it cannot block
    // and reading it would wait for data that never comes.
    const int feeder = open((dir / "fed-fifo.wav").c_str(), O_RDWR);
    ASSERT_GE(feeder, 0);

    struct Case {
        const char *what;
        std::string path;
        int error;
        bool unprivileged;
    };
    const Case cases[] = {
        {"a folder", dir / "folder.wav", EISDIR, false},
        {"a FIFO without writer", dir / "fifo.wav", EINVAL, false},
        {"a FIFO with a silent writer", dir / "fed-fifo.wav", EINVAL, false},
        {"an endless device", "/dev/zero", EINVAL, false},
        {"a missing file", dir / "missing.wav", ENOENT, false},
        {"a dangling link", dir / "dangling.wav", ENOENT, false},
        {"a link loop", dir / "loop.wav", ELOOP, false},
        {"an unreadable file", dir / "locked.wav", EACCES, true},
    };
    Library();  // while still root: the build tree may be closed to others
    for (const Case &c : cases) {
        for (const bool older : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (older ? ", older output" : ", no output"));
            if (older) WriteBytes(output, OLDER_FILE);
            else std::remove(output.c_str());
            chmod(dir.path().c_str(), 0777);  // writable for the unprivileged child
            const ChildOutcome child = RunInChild([&] {
                alarm(20);  // a hang ends the child with SIGALRM
                if (c.unprivileged && !DropPrivileges()) return -1;
                return Call(c.path, output);
            });
            chmod(dir.path().c_str(), 0755);
            ASSERT_TRUE(child.reported) << "child ended by signal " << child.signal;
            EXPECT_EQ(child.result, QUORBEL_ERR_INPUT_OPEN);
            EXPECT_EQ(child.error, c.error) << std::strerror(child.error);
            ExpectNothingWritten(dir.path(), output, older);
        }
    }
    close(feeder);
}

// Installs a seccomp filter on this process that answers the system call
// `nr` with `action` (a SECCOMP_RET_ value) when the low 32 bits of its
// argument `arg` lie in [lo, hi), or have a bit of `bits` set when `bits` is
// not 0, and lets every other system call through.
bool FilterCalls(uint32_t nr, int arg, uint32_t lo, uint32_t hi, uint32_t bits, uint32_t action) {
    const uint32_t argument = uint32_t(offsetof(struct seccomp_data, args) + 8 * size_t(arg));
    struct sock_filter range[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, lo, 0, 2),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, hi, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, action),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_filter flagged[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, bits, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, action),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog filter = {static_cast<unsigned short>(sizeof range / sizeof range[0]), range};
    if (bits != 0) filter = {static_cast<unsigned short>(sizeof flagged / sizeof flagged[0]), flagged};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

uint32_t FailWith(int error) { return SECCOMP_RET_ERRNO | (uint32_t(error) & SECCOMP_RET_DATA); }

// The lowest descriptor not in use: the next the process opens.
int NextDescriptor() {
    const int next = dup(STDERR_FILENO);
    close(next);
    return next;
}

// Answers every read(2) on descriptor `fd` with `action`; reads of other
// descriptors go through.
bool FilterReadsOn(int fd, uint32_t action) {
    return FilterCalls(__NR_read, 0, uint32_t(fd), uint32_t(fd) + 1, 0, action);
}

// Makes every read(2) on descriptor `fd` of this process fail with `error`
// (the process's other descriptors read as usual).
bool FailReadsOn(int fd, int error) { return FilterReadsOn(fd, FailWith(error)); }

#if defined(__x86_64__)
// Reads trapped by the filter below: the first `trappedReadsLeft` are done
// (through readv, which the filter lets pass), every later one fails with EIO.
volatile sig_atomic_t trappedReadsLeft = 0;

void OnTrappedRead(int, siginfo_t *, void *context) {
    const int savedErrno = errno;
    greg_t *regs = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
    if (trappedReadsLeft > 0) {
        trappedReadsLeft = trappedReadsLeft - 1;
        struct iovec part = {reinterpret_cast<void *>(regs[REG_RSI]), size_t(regs[REG_RDX])};
        const long got = syscall(SYS_readv, long(regs[REG_RDI]), &part, 1);
        regs[REG_RAX] = got < 0 ? -errno : got;
    } else {
        regs[REG_RAX] = -EIO;
    }
    errno = savedErrno;
}

// Lets the first `good` read(2) calls on `fd` through and fails the rest.
bool FailLaterReadsOn(int fd, int good) {
    trappedReadsLeft = good;
    struct sigaction action = {};
    action.sa_sigaction = OnTrappedRead;
    action.sa_flags = SA_SIGINFO;
    if (sigaction(SIGSYS, &action, nullptr) != 0) return false;
    return FilterReadsOn(fd, SECCOMP_RET_TRAP);
}
#endif

// A disk error while the header is read is a read failure with the
// system's reason, not a claim that the file is no WAVE file.
TEST(InputFaults, ReadErrorIsAReadFailure) {
    ScratchDir dir;
    const std::string input = dir / "in.wav", output = dir / "out.wav";
    WriteBytes(input, SignalWave(2, 3000));
    Library();  // before the filter: loading reads the library's file
    for (const bool older : {false, true}) {
        SCOPED_TRACE(older ? "older output" : "no output");
        if (older) WriteBytes(output, OLDER_FILE);
        else std::remove(output.c_str());
        const ChildOutcome child = RunInChild([&] {
            // The input gets the lowest free descriptor.
            if (!FailReadsOn(NextDescriptor(), EIO)) return -1;
            return Call(input, output);
        });
        ASSERT_TRUE(child.reported) << "child ended by signal " << child.signal;
        if (child.result == -1) GTEST_SKIP() << "seccomp filters are not available here";
        EXPECT_EQ(child.result, QUORBEL_ERR_INPUT_READ);
        EXPECT_EQ(child.error, EIO) << std::strerror(child.error);
        ExpectNothingWritten(dir.path(), output, older);
    }
}

// A disk error after the header, in the middle of the samples, fails the
// call: the samples that were read are not passed off as the whole file.
TEST(InputFaults, ReadErrorInTheSamplesIsAReadFailure) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the read trap is written for x86-64";
#else
    ScratchDir dir;
    const std::string input = dir / "in.wav", output = dir / "out.wav";
    WriteBytes(input, SignalWave(1, 200000));  // 400 KB: many reads' worth
    Library();
    for (const int good : {1, 2, 5}) {
        SCOPED_TRACE(std::to_string(good) + " good reads");
        WriteBytes(output, OLDER_FILE);
        const ChildOutcome child = RunInChild([&] {
            if (!FailLaterReadsOn(NextDescriptor(), good)) return -1;
            return Call(input, output);
        });
        ASSERT_TRUE(child.reported) << "child ended by signal " << child.signal;
        if (child.result == -1) GTEST_SKIP() << "seccomp filters are not available here";
        EXPECT_EQ(child.result, QUORBEL_ERR_INPUT_READ);
        EXPECT_EQ(child.error, EIO) << std::strerror(child.error);
        ExpectNothingWritten(dir.path(), output, true);
    }
    // Without the trap the same call succeeds.
    EXPECT_EQ(Call(input, output), QUORBEL_OK);
#endif
}

// ---- faults of close(2) and of unnamed files ------------------------------

// Refuses unnamed files (O_TMPFILE) to this process, as a file system that
// keeps none does, so that the call takes its named temporary file.
bool RefuseUnnamedFiles(int refusal) {
#if defined(O_TMPFILE)
    return FilterCalls(__NR_openat, 2, 0, 0, uint32_t(O_TMPFILE & ~O_DIRECTORY), FailWith(refusal));
#else
    (void)refusal;
    return true;
#endif
}

// Makes every rename of this process fail with `error`, by whichever of the
// three system calls the C library renames.
bool FailRenames(int error) {
#if defined(__NR_rename)
    if (!FilterCalls(__NR_rename, 0, 0, ~0u, 0, FailWith(error))) return false;
#endif
#if defined(__NR_renameat)
    if (!FilterCalls(__NR_renameat, 0, 0, ~0u, 0, FailWith(error))) return false;
#endif
    return FilterCalls(__NR_renameat2, 0, 0, ~0u, 0, FailWith(error));
}

// The commit's last steps fail: close(2), where network file systems write
// back and report a failure after every write and the flush succeeded, or
// the rename over the older file.  The call then fails with the reason, the
// output, written to its end, is put nowhere, and no name of it stays in
// the folder: neither the named temporary file (taken where unnamed files
// are refused) nor the hidden link an unnamed file gets before the rename.
TEST(OutputFaults, FailingCommitIsAWriteFailure) {
    ScratchDir dir;
    const std::string input = dir / "in.wav", output = dir / "out.wav";
    WriteBytes(input, SignalWave(1, 100000));
    Library();  // before the filter: loading closes descriptors
    struct Case {
        const char *what;
        bool named;   // unnamed files refused
        bool close;   // close(2) fails, else the rename does
        bool older;   // an older output exists
    };
    const Case cases[] = {
        {"unnamed file, failing close, no older output", false, true, false},
        {"unnamed file, failing close, older output", false, true, true},
        {"unnamed file, failing rename, older output", false, false, true},
        {"named file, failing close, no older output", true, true, false},
        {"named file, failing close, older output", true, true, true},
        {"named file, failing rename, no older output", true, false, false},
        {"named file, failing rename, older output", true, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.older) WriteBytes(output, OLDER_FILE);
        else std::remove(output.c_str());
        const ChildOutcome child = RunInChild([&] {
            if (c.named && !RefuseUnnamedFiles(EOPNOTSUPP)) return -1;
            if (c.close) {
                // Every descriptor the call opens fails to close.
                const uint32_t next = uint32_t(NextDescriptor());
                if (!FilterCalls(__NR_close, 0, next, next + 16, 0, FailWith(EIO))) return -1;
            } else if (!FailRenames(EIO)) {
                return -1;
            }
            return Call(input, output);
        });
        ASSERT_TRUE(child.reported) << "child ended by signal " << child.signal;
        if (child.result == -1) GTEST_SKIP() << "seccomp filters are not available here";
        EXPECT_EQ(child.result, QUORBEL_ERR_OUTPUT_WRITE);
        EXPECT_EQ(child.error, EIO) << std::strerror(child.error);
        ExpectNothingWritten(dir.path(), output, c.older);
    }
}

// Without /proc the unnamed file cannot be named (linkat reaches it through
// /proc/self/fd): the call finds that out before it writes, and a named
// temporary file serves instead.  A mount namespace of the child's own
// hides /proc for it alone.
TEST(OutputFaults, WithoutProcANamedTemporaryFileServes) {
    // valgrind reads the process's own maps through /proc while it runs it.
    if (UnderValgrind()) GTEST_SKIP() << "valgrind cannot run a process without /proc";
    ScratchDir dir;
    const std::string input = dir / "in.wav", fresh = dir / "fresh.wav", kept = dir / "kept.wav";
    WriteBytes(input, SignalWave(2, 20000));
    ASSERT_EQ(Call(input, dir / "reference.wav"), QUORBEL_OK);
    const Bytes reference = ReadBytes(dir / "reference.wav");
    WriteBytes(kept, OLDER_FILE);
    Library();
    constexpr int NO_NAMESPACE = -1, PROC_STILL_THERE = -2, FRESH_FAILED = -3;
    const ChildOutcome child = RunInChild([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
            return NO_NAMESPACE;
        }
        if (access("/proc/self/fd", F_OK) == 0) return PROC_STILL_THERE;
        if (Call(input, fresh) != QUORBEL_OK) return FRESH_FAILED;
        return Call(input, kept);
    });
    ASSERT_TRUE(child.reported) << "child ended by signal " << child.signal;
    if (child.result == NO_NAMESPACE) GTEST_SKIP() << "no mount namespace for the test (needs root)";
    ASSERT_NE(child.result, PROC_STILL_THERE);
    ASSERT_NE(child.result, FRESH_FAILED) << "a new output failed without /proc";
    EXPECT_EQ(child.result, QUORBEL_OK) << std::strerror(child.error);
    EXPECT_TRUE(ReadBytes(fresh) == reference);
    EXPECT_TRUE(ReadBytes(kept) == reference);
    EXPECT_TRUE(TempFilesIn(dir.path()).empty());
}

// Where the output's file system keeps no unnamed files (EOPNOTSUPP; older
// kernels answer EISDIR or EINVAL), a named temporary file serves instead,
// with the same bytes, modes and clean-up; any other refusal is the
// output's own and fails the call.
TEST(OutputFaults, WithoutUnnamedFilesANamedTemporaryFileServes) {
#if !defined(O_TMPFILE)
    GTEST_SKIP() << "no unnamed files on this system";
#else
    ScratchDir dir;
    const std::string input = dir / "in.wav", fresh = dir / "fresh.wav", kept = dir / "kept.wav",
                      failed = dir / "failed.wav";
    WriteBytes(input, SignalWave(1, 100000));
    ASSERT_EQ(Call(input, dir / "reference.wav"), QUORBEL_OK);
    const Bytes reference = ReadBytes(dir / "reference.wav");
    Library();
    constexpr int FRESH_FAILED = -2, KEPT_FAILED = -3, LIMIT_UNSET = -4;
    for (const int refusal : {EOPNOTSUPP, EISDIR, EINVAL, EACCES}) {
        SCOPED_TRACE(std::strerror(refusal));
        const bool fallsBack = refusal != EACCES;
        std::remove(fresh.c_str());
        WriteBytes(kept, OLDER_FILE);
        ASSERT_EQ(chmod(kept.c_str(), 0640), 0);
        const ChildOutcome child = RunInChild([&] {
            if (!RefuseUnnamedFiles(refusal)) return -1;
            const int first = Call(input, fresh);
            if (!fallsBack) return first;
            if (first != QUORBEL_OK) return FRESH_FAILED;
            if (Call(input, kept) != QUORBEL_OK) return KEPT_FAILED;
            // A write failing part-way removes the named file.
            std::signal(SIGXFSZ, SIG_IGN);
            const struct rlimit cap = {5000, 5000};
            if (setrlimit(RLIMIT_FSIZE, &cap) != 0) return LIMIT_UNSET;
            return Call(input, failed);
        });
        ASSERT_TRUE(child.reported) << "child ended by signal " << child.signal;
        if (child.result == -1) GTEST_SKIP() << "seccomp filters are not available here";
        EXPECT_TRUE(TempFilesIn(dir.path()).empty());
        if (!fallsBack) {
            EXPECT_EQ(child.result, QUORBEL_ERR_OUTPUT_OPEN);
            EXPECT_EQ(child.error, refusal) << std::strerror(child.error);
            EXPECT_FALSE(Exists(fresh));
            continue;
        }
        EXPECT_EQ(child.result, QUORBEL_ERR_OUTPUT_WRITE);
        EXPECT_EQ(child.error, EFBIG) << std::strerror(child.error);
        EXPECT_TRUE(ReadBytes(fresh) == reference);
        EXPECT_TRUE(ReadBytes(kept) == reference);
        struct stat st;
        ASSERT_EQ(stat(kept.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode_t(0640));
        EXPECT_FALSE(Exists(failed));
    }
#endif
}

// ---- interruptions ---------------------------------------------------------

// A host killed with SIGKILL at any moment of a call - the one signal it
// cannot clean up after - leaves the folder as it was: no new file in it, and
// the older output whole, unless the call had finished, when the output is
// the complete new one.  The one exception is a kill in the instant between
// naming the finished output and renaming it over the older file (a few
// microseconds of a call), which leaves the complete new file under its
// hidden name.
TEST(Interruptions, KilledCallLeavesTheFolderAsItWas) {
    ScratchDir dir, elsewhere;
    const std::string input = dir / "in.wav", output = dir / "out.wav";
    WriteBytes(input, SignalWave(1, size_t(1) << 21));  // 4 MB: long enough to land in
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(Call(input, elsewhere / "reference.wav"), QUORBEL_OK);
    const double callSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const Bytes reference = ReadBytes(elsewhere / "reference.wav");

    Rng rng(20261222);
    int killedMidCall = 0;
    for (int kill = 0; kill < 24; ++kill) {
        // Moments from the call's start to a little past its usual end.
        const double delay = 1.2 * callSeconds * rng.Uniform();
        SCOPED_TRACE("killed " + std::to_string(delay * 1000) + " ms into the call");
        WriteBytes(output, OLDER_FILE);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        std::fflush(nullptr);
        const pid_t host = fork();
        ASSERT_GE(host, 0);
        if (host == 0) {
            close(ready[0]);
            const int devNull = open("/dev/null", O_WRONLY);
            dup2(devNull, STDOUT_FILENO);  // the reports of many calls
            if (write(ready[1], "", 1) != 1) _exit(1);
            Call(input, output);
            _exit(0);
        }
        close(ready[1]);
        char byte;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        std::this_thread::sleep_for(std::chrono::duration<double>(delay));
        ::kill(host, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(host, &status, 0), host);

        for (const std::string &name : ListDir(dir.path())) {
            if (name == "in.wav" || name == "out.wav") continue;
            EXPECT_TRUE(name.rfind(".quorbel-", 0) == 0 && ReadBytes(dir / name) == reference)
                << "the kill left " << name;
            std::remove((dir / name).c_str());
        }
        EXPECT_TRUE(Exists(input));
        const Bytes now = ReadBytes(output);
        const bool older = now == OLDER_FILE;
        EXPECT_TRUE(older || now == reference) << "the output is neither the older file nor the whole new one";
        if (older && WIFSIGNALED(status)) ++killedMidCall;
    }
    if (killedMidCall == 0) GTEST_SKIP() << "no kill landed during a call";
}

// A signal that ends a host by default - SIGTERM, SIGINT, SIGHUP, SIGPIPE
// sent to its process group - waits while the finished output is named and
// renamed over the older file, so a host it ends leaves no hidden name.  A
// host replaces one small output over and over, each call a few hundred
// microseconds of which the naming is a good part, and is signalled at
// moments scanned across many calls.
TEST(Interruptions, SignalledHostLeavesNoHiddenName) {
    // valgrind runs a call far past the scanned moments and delivers
    // signals at points of its own choosing.
    if (UnderValgrind()) GTEST_SKIP() << "the scan is timed for calls at native speed";
    ScratchDir dir, elsewhere;
    const std::string input = dir / "in.wav", output = dir / "out.wav";
    WriteBytes(input, SignalWave(1, 500));
    // The call gives its caller back the signal mask it had: one that
    // kept these signals blocked would leave a host (this test among them)
    // that SIGTERM cannot end.
    sigset_t before, after;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
    ASSERT_EQ(Call(input, elsewhere / "reference.wav"), QUORBEL_OK);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, &after), 0);
    const int signals[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE};
    for (const int s : signals)
        EXPECT_EQ(sigismember(&after, s), sigismember(&before, s)) << strsignal(s) << " left blocked or unblocked";
    const Bytes reference = ReadBytes(elsewhere / "reference.wav");
    int signalledMidCall = 0;
    for (int trial = 0; trial < 120; ++trial) {
        const int signal = signals[trial % 4];
        // 0.1 to 12 ms after the first call starts, in steps of 100 us.
        const auto delay = std::chrono::microseconds(100 * (trial + 1));
        SCOPED_TRACE(std::string(strsignal(signal)) + " " + std::to_string(delay.count()) + " us into the calls");
        WriteBytes(output, OLDER_FILE);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        std::fflush(nullptr);
        const pid_t host = fork();
        ASSERT_GE(host, 0);
        if (host == 0) {
            setpgid(0, 0);
            close(ready[0]);
            const int devNull = open("/dev/null", O_WRONLY);
            dup2(devNull, STDOUT_FILENO);  // the reports of many calls
            for (const int s : signals) std::signal(s, SIG_DFL);
            alarm(20);  // should this test be gone
            if (write(ready[1], "", 1) != 1) _exit(1);
            for (;;) Call(input, output);
        }
        close(ready[1]);
        char byte;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        std::this_thread::sleep_for(delay);
        ::kill(-host, signal);
        int status = 0;
        // A call ends in microseconds: the host is gone long before this.
        ASSERT_TRUE(WaitForExit(host, &status, 10)) << "the host did not end within 10 s of the signal";
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), signal);
        for (const std::string &name : ListDir(dir.path())) {
            if (name == "in.wav" || name == "out.wav") continue;
            ADD_FAILURE() << "the signal left " << name;
            std::remove((dir / name).c_str());
        }
        const Bytes now = ReadBytes(output);
        EXPECT_TRUE(now == OLDER_FILE || now == reference) << "the output is neither the older file nor the new one";
        if (now == reference) ++signalledMidCall;
    }
    if (signalledMidCall == 0) GTEST_SKIP() << "no signal landed after a call had started";
}

}  // namespace
}  // namespace hardening
