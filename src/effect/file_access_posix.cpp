// SPDX-License-Identifier: MIT
// File access on POSIX systems: UTF-8 paths, open(2) with the checks the
// effect needs, and an atomic replace through a temporary file - unnamed
// (O_TMPFILE) until linkat(2) names it where the file system allows, named
// otherwise - and rename(2).
#include "effect/file_access.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quorbel.h"

namespace quorbel {

int ToNativePath(const wchar_t *wide, NativePath *path) {
    path->bytes = nullptr;
    if (wide == nullptr) return QUORBEL_ERR_NULL_PATH;
    size_t length = 0;
    while (wide[length] != 0) ++length;

    // UTF-8 needs at most 4 bytes per code point, plus the terminator.
    char *out = static_cast<char *>(std::malloc(4 * length + 1));
    if (out == nullptr) return QUORBEL_ERR_NO_MEMORY;
    size_t o = 0;
    for (size_t i = 0; i < length; ++i) {
        const uint32_t c = static_cast<uint32_t>(wide[i]);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            std::free(out);
            errno = EILSEQ;
            return QUORBEL_ERR_PATH_ENCODING;
        }
        if (c < 0x80) {
            out[o++] = char(c);
        } else if (c < 0x800) {
            out[o++] = char(0xC0 | (c >> 6));
            out[o++] = char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out[o++] = char(0xE0 | (c >> 12));
            out[o++] = char(0x80 | ((c >> 6) & 0x3F));
            out[o++] = char(0x80 | (c & 0x3F));
        } else {
            out[o++] = char(0xF0 | (c >> 18));
            out[o++] = char(0x80 | ((c >> 12) & 0x3F));
            out[o++] = char(0x80 | ((c >> 6) & 0x3F));
            out[o++] = char(0x80 | (c & 0x3F));
        }
    }
    out[o] = '\0';
    path->bytes = out;
    return QUORBEL_OK;
}

void FreeNativePath(NativePath *path) {
    std::free(path->bytes);
    path->bytes = nullptr;
}

// The checks of OpenInput on the descriptor `fd`, which is the input's from
// here on: closed on a failure.
static int TakeInput(int fd, long minimumSize, FILE **file) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int why = errno;
        close(fd);
        errno = why;
        return QUORBEL_ERR_INPUT_OPEN;
    }
    if (!S_ISREG(st.st_mode)) {
        const int why = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        close(fd);
        errno = why;
        return QUORBEL_ERR_INPUT_OPEN;
    }
    if (st.st_size < minimumSize) {
        close(fd);
        errno = EINVAL;
        return QUORBEL_ERR_INPUT_FORMAT;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE *f = fdopen(fd, "rb");
    if (f == nullptr) {
        const int why = errno;
        close(fd);
        errno = why;
        return QUORBEL_ERR_INPUT_OPEN;
    }
    *file = f;
    return QUORBEL_OK;
}

int OpenInput(const NativePath &path, long minimumSize, FILE **file) {
    *file = nullptr;
    // O_NONBLOCK keeps a FIFO without a writer from hanging the call; it is
    // refused by TakeInput like every other file that is not regular.
    const int fd = open(path.bytes, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return QUORBEL_ERR_INPUT_OPEN;
    return TakeInput(fd, minimumSize, file);
}

int OpenInputDescriptor(int fd, long minimumSize, FILE **file) {
    *file = nullptr;
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return QUORBEL_ERR_INPUT_OPEN;
    return TakeInput(own, minimumSize, file);
}

static char *CopyString(const char *s) {
    const size_t n = std::strlen(s) + 1;
    char *copy = static_cast<char *>(std::malloc(n));
    if (copy != nullptr) std::memcpy(copy, s, n);
    return copy;
}

// 64 bits for a temporary name; getrandom only fails on very old kernels,
// where O_EXCL and the retries still keep names unique.
static uint64_t NameNoise(unsigned attempt) {
    uint64_t noise = 0;
    if (getrandom(&noise, sizeof noise, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof noise)) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        noise = uint64_t(ts.tv_nsec) ^ (uint64_t(ts.tv_sec) << 30) ^
                (uint64_t(getpid()) << 40) ^ reinterpret_cast<uintptr_t>(&ts);
    }
    return noise ^ (uint64_t(attempt) * 0x9E3779B97F4A7C15ull);
}

static void BlockSigpipe(OutputFile *output) {
    sigset_t pipe, pending;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    output->sigpipeWasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    output->sigpipeBlocked = pthread_sigmask(SIG_BLOCK, &pipe, &output->savedMask) == 0;
}

// SIGPIPE from a write is sent to the writing thread, so a pending one that
// was not pending before the call is the call's own.
static void RestoreSigpipe(OutputFile *output) {
    if (!output->sigpipeBlocked) return;
    const int why = errno;
    sigset_t pipe, pending;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    if (!output->sigpipeWasPending && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        const struct timespec now = {0, 0};
        while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &output->savedMask, nullptr);
    output->sigpipeBlocked = false;
    errno = why;
}

void FillTempName(char *name, unsigned attempt) {
    uint64_t noise = NameNoise(attempt);
    char *p = name;
    std::memcpy(p, TEMP_PREFIX, sizeof TEMP_PREFIX - 1);
    p += sizeof TEMP_PREFIX - 1;
    for (int i = 0; i < 16; ++i, noise >>= 4) *p++ = "0123456789abcdef"[noise & 15];
    std::memcpy(p, TEMP_SUFFIX, sizeof TEMP_SUFFIX);
}

// The name through which linkat(2) reaches the file open as `fd`.
struct ProcFdPath {
    char text[32];
};
static ProcFdPath ProcPathOf(int fd) {
    ProcFdPath path;
    std::snprintf(path.text, sizeof path.text, "/proc/self/fd/%d", fd);
    return path;
}

#if defined(O_TMPFILE)
// An unnamed file in `folder` (mode 0666 under the umask, as fopen "wb"
// creates a file), or -1 with errno set.  EOPNOTSUPP says the folder's file
// system keeps no unnamed files (older kernels answer EISDIR or EINVAL), and
// so does a missing /proc, without which the file could never be named.
static int OpenUnnamedFile(int folder) {
    const int fd = openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    if (faccessat(AT_FDCWD, ProcPathOf(fd).text, F_OK, 0) != 0) {
        close(fd);
        errno = EOPNOTSUPP;
        return -1;
    }
    return fd;
}
#endif

// A new file under a fresh hidden name in `folder`, with *name set to it, or
// -1 with errno set.
static int OpenNamedTempFile(int folder, char *name) {
    int fd = -1;
    for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        FillTempName(name, attempt);
        fd = openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    return fd;
}

int OpenOutput(const NativePath &path, OutputFile *output) {
    output->file = nullptr;
    output->tempPath = nullptr;
    output->targetPath = nullptr;
    output->folder = -1;
    output->tempName = nullptr;
    output->unnamed = false;
    output->sigpipeBlocked = false;
    output->sigpipeWasPending = false;

    struct stat st;
    const bool exists = stat(path.bytes, &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        // A device, a FIFO or a folder: written in place (a folder fails
        // here with EISDIR), never replaced.
        output->file = std::fopen(path.bytes, "wbe");
        if (output->file == nullptr) return QUORBEL_ERR_OUTPUT_OPEN;
        BlockSigpipe(output);
        return QUORBEL_OK;
    }
    // "wb" refuses a file the caller may not write; so does replacing it.
    if (exists && faccessat(AT_FDCWD, path.bytes, W_OK, AT_EACCESS) != 0) return QUORBEL_ERR_OUTPUT_OPEN;

    // Replace what a symbolic link points to, not the link, as "wb" would.
    char *target = nullptr;
    struct stat lst;
    if (exists && lstat(path.bytes, &lst) == 0 && S_ISLNK(lst.st_mode)) target = realpath(path.bytes, nullptr);
    if (target == nullptr) target = CopyString(path.bytes);
    if (target == nullptr) return QUORBEL_ERR_NO_MEMORY;

    const char *slash = std::strrchr(target, '/');
    const size_t dirLength = slash == nullptr ? 0 : size_t(slash - target) + 1;
    char *temp = static_cast<char *>(std::malloc(dirLength + TEMP_NAME_LENGTH + 1));
    if (temp == nullptr) {
        std::free(target);
        return QUORBEL_ERR_NO_MEMORY;
    }
    std::memcpy(temp, target, dirLength);
    temp[dirLength] = '\0';

    // The folder is held by a descriptor: the temporary file is created,
    // named and, on failure, removed through it, so that it never stays
    // behind in a folder that was moved while the call ran.  The final
    // destination stays the path: the output lands at outputPath or the
    // call fails.
#ifdef O_PATH
    const int folderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
    const int folderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
    const int folder = open(dirLength == 0 ? "." : temp, folderFlags);
    if (folder < 0) {
        const int why = errno;
        std::free(temp);
        std::free(target);
        errno = why;
        return QUORBEL_ERR_OUTPUT_OPEN;
    }
    char *tempName = temp + dirLength;

    // An unnamed file where the file system keeps them, a named one where
    // it does not; any other refusal (no right to write, no space) is the
    // folder's own and ends the call.
#if defined(O_TMPFILE)
    int fd = OpenUnnamedFile(folder);
    const bool unnamed = fd >= 0;
    const bool named = !unnamed && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL);
#else
    int fd = -1;
    const bool unnamed = false, named = true;
#endif
    if (named) fd = OpenNamedTempFile(folder, tempName);
    if (fd < 0) {
        const int why = errno;
        close(folder);
        std::free(temp);
        std::free(target);
        errno = why;
        return QUORBEL_ERR_OUTPUT_OPEN;
    }
    // Truncating an existing file keeps its owner and permission bits; so
    // does this, as far as the caller may set them.
    if (exists) {
        if (fchown(fd, st.st_uid, st.st_gid) != 0) {
            // Another owner is for privileged callers only; the mode still applies.
        }
        fchmod(fd, st.st_mode & 0777);
    }

    output->file = fdopen(fd, "wb");
    if (output->file == nullptr) {
        const int why = errno;
        close(fd);
        if (!unnamed) unlinkat(folder, tempName, 0);
        close(folder);
        std::free(temp);
        std::free(target);
        errno = why;
        return QUORBEL_ERR_OUTPUT_OPEN;
    }
    output->tempPath = temp;
    output->targetPath = target;
    output->folder = folder;
    output->tempName = tempName;
    output->unnamed = unnamed;
    return QUORBEL_OK;
}

static void ReleaseOutputPaths(OutputFile *output) {
    RestoreSigpipe(output);
    if (output->folder >= 0) close(output->folder);
    std::free(output->tempPath);
    std::free(output->targetPath);
    output->folder = -1;
    output->tempName = nullptr;
    output->unnamed = false;
    output->tempPath = nullptr;
    output->targetPath = nullptr;
}

// Gives the complete unnamed file open as `fd` the target's name: a link
// made straight at the target where nothing is there, else a link at a
// fresh hidden name in the folder renamed over the target.  The file is
// named only here, so a process that dies earlier leaves nothing behind.
// Returns false with *why set, and then no name of the file remains.
static bool NameUnnamedFile(OutputFile *output, int fd, int *why) {
    const ProcFdPath file = ProcPathOf(fd);
    if (linkat(AT_FDCWD, file.text, AT_FDCWD, output->targetPath, AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != EEXIST) {
        *why = errno;
        return false;
    }
    bool linked = false;
    for (unsigned attempt = 0; attempt < 100 && !linked; ++attempt) {
        FillTempName(output->tempName, attempt);
        linked = linkat(AT_FDCWD, file.text, output->folder, output->tempName, AT_SYMLINK_FOLLOW) == 0;
        if (!linked && errno != EEXIST) break;
    }
    if (!linked) {
        *why = errno;
        return false;
    }
    if (renameat(output->folder, output->tempName, AT_FDCWD, output->targetPath) == 0) return true;
    *why = errno;
    unlinkat(output->folder, output->tempName, 0);
    return false;
}

// Holds back, in the calling thread, every signal that can wait, so that
// one arriving while the finished unnamed file is being named and renamed
// over the older file is delivered only once the file has its final name:
// a host that such a signal ends leaves the complete output in place and no
// hidden name behind.  The faults a thread raises by its own instructions
// (and seccomp's SIGSYS) cannot wait and stay open; SIGKILL and SIGSTOP
// cannot be held back at all.  *saved gets the thread's mask to restore.
static void HoldSignals(sigset_t *saved) {
    sigset_t held;
    sigfillset(&held);
    static constexpr int SYNCHRONOUS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};
    for (const int s : SYNCHRONOUS) sigdelset(&held, s);
    pthread_sigmask(SIG_BLOCK, &held, saved);
}

// True while a named temporary file of the call exists in the folder.
static bool HasNamedTempFile(const OutputFile &output) { return output.tempPath != nullptr && !output.unnamed; }

int CommitOutput(OutputFile *output) {
    bool ok = true;
    int why = 0;
    // The unnamed file lives only while a descriptor holds it; this second
    // one keeps it while the stream is closed, so that a failure close(2)
    // reports (NFS writes back there) is known before the file is named.
    int kept = -1;
    if (output->unnamed) {
        kept = fcntl(fileno(output->file), F_DUPFD_CLOEXEC, 0);
        if (kept < 0) {
            ok = false;
            why = errno;
        }
    }
    int closeWhy = 0;
    if (!FlushAndClose(output->file, &closeWhy) && ok) {
        ok = false;
        why = closeWhy;
    }
    output->file = nullptr;
    if (ok && output->unnamed) {
        sigset_t saved;
        HoldSignals(&saved);
        ok = NameUnnamedFile(output, kept, &why);
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    }
    if (kept >= 0) close(kept);
    if (ok && HasNamedTempFile(*output)) {
        ok = renameat(output->folder, output->tempName, AT_FDCWD, output->targetPath) == 0;
        if (!ok) why = errno;
    }
    if (!ok && HasNamedTempFile(*output)) unlinkat(output->folder, output->tempName, 0);
    ReleaseOutputPaths(output);
    if (!ok) {
        errno = why;
        return QUORBEL_ERR_OUTPUT_WRITE;
    }
    return QUORBEL_OK;
}

void AbandonOutput(OutputFile *output) {
    const int why = errno;
    if (output->file != nullptr) std::fclose(output->file);
    output->file = nullptr;
    if (HasNamedTempFile(*output)) unlinkat(output->folder, output->tempName, 0);
    ReleaseOutputPaths(output);
    errno = why;
}

}  // namespace quorbel
