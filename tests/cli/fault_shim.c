/* SPDX-License-Identifier: MIT */
/* Faults of the system, for the tool tests: a library preloaded into the
 * tool (LD_PRELOAD) that makes chosen system calls fail the way a failing
 * disk, a file system without unnamed files or a system without /proc
 * makes them fail.  QUORBEL_FAULT lists the faults, separated by commas:
 *
 *   read-eio=N      reads (read, pread) of the file QUORBEL_FAULT_FILE names
 *                   (compared by device and inode, so a FIFO or a file open
 *                   under any name) fail with EIO once N bytes of it have
 *                   been read; the read that crosses N gives the bytes up
 *                   to N
 *   rename-eio      every rename fails with EIO
 *   close-eio       closing a regular file open for writing (close, or
 *                   fclose of its stream) closes it and fails with EIO, as
 *                   a network file system reports a failed write-back
 *   no-tmpfile      opening with O_TMPFILE fails with EOPNOTSUPP
 *   no-proc         every path under /proc/ is missing (ENOENT)
 *   linkat-raise=S  a link made by linkat is followed by raise(S)
 *   most-realloc=P  not a fault but a measure: each size asked of realloc
 *                   that is the largest so far in its process is a line
 *                   appended to the file P (the size a growing array, such
 *                   as a demuxer's index, reaches)
 *
 * Without QUORBEL_FAULT every call goes straight through. */
/* Each call under its own name: the 64-bit variants are defined beside the
 * others, not in their place. */
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

/* The faults asked for, and the calls they wrap, found once. */
struct Faults {
    long long readLimit; /* -1: reads go through */
    int renameFails;
    int closeFails;
    int noTmpfile;
    int noProc;
    int linkSignal; /* 0: none */
    char reallocLog[200]; /* "": not kept */
    int haveFile;
    dev_t fileDev;
    ino_t fileIno;
};

struct Real {
    ssize_t (*read)(int, void *, size_t);
    ssize_t (*pread)(int, void *, size_t, off_t);
    ssize_t (*pread64)(int, void *, size_t, off64_t);
    int (*rename)(const char *, const char *);
    int (*renameat)(int, const char *, int, const char *);
    int (*renameat2)(int, const char *, int, const char *, unsigned);
    int (*close)(int);
    int (*fclose)(FILE *);
    int (*open)(const char *, int, ...);
    int (*open64)(const char *, int, ...);
    int (*openat)(int, const char *, int, ...);
    int (*openat64)(int, const char *, int, ...);
    int (*stat)(const char *, struct stat *);
    int (*stat64)(const char *, struct stat64 *);
    int (*lstat)(const char *, struct stat *);
    int (*lstat64)(const char *, struct stat64 *);
    int (*fstat)(int, struct stat *);
    int (*fstatat)(int, const char *, struct stat *, int);
    int (*fstatat64)(int, const char *, struct stat64 *, int);
    int (*access)(const char *, int);
    int (*faccessat)(int, const char *, int, int);
    ssize_t (*readlink)(const char *, char *, size_t);
    int (*linkat)(int, const char *, int, const char *, int);
    void *(*realloc)(void *, size_t);
};

static struct Faults faults;
static struct Real real;
static atomic_int ready;
static atomic_llong bytesRead; /* of the watched file */

#define FIND(name) *(void **)&real.name = dlsym(RTLD_NEXT, #name)

extern char **environ;

/* Every thread finds the same values; the first to finish says so.  A
 * call made before the C library has set up the environment (the
 * sanitizers' runtime starts before it) finds the real calls and no
 * faults, and the faults are read at a later call. */
static void Init(void) {
    if (atomic_load(&ready)) return;
    FIND(read), FIND(pread), FIND(pread64), FIND(rename), FIND(renameat), FIND(renameat2), FIND(close), FIND(fclose);
    FIND(open), FIND(open64), FIND(openat), FIND(openat64), FIND(stat), FIND(stat64), FIND(lstat);
    FIND(lstat64), FIND(fstat), FIND(fstatat), FIND(fstatat64), FIND(access), FIND(faccessat), FIND(readlink);
    FIND(linkat), FIND(realloc);
    if (environ == NULL) return;
    struct Faults f = {0};
    f.readLimit = -1;
    const char *list = getenv("QUORBEL_FAULT");
    if (list != NULL) {
        char copy[512];
        snprintf(copy, sizeof copy, "%s", list);
        char *save = NULL;
        for (char *item = strtok_r(copy, ",", &save); item != NULL; item = strtok_r(NULL, ",", &save)) {
            if (strncmp(item, "read-eio=", 9) == 0) f.readLimit = atoll(item + 9);
            else if (strcmp(item, "rename-eio") == 0) f.renameFails = 1;
            else if (strcmp(item, "close-eio") == 0) f.closeFails = 1;
            else if (strcmp(item, "no-tmpfile") == 0) f.noTmpfile = 1;
            else if (strcmp(item, "no-proc") == 0) f.noProc = 1;
            else if (strncmp(item, "linkat-raise=", 13) == 0) f.linkSignal = atoi(item + 13);
            else if (strncmp(item, "most-realloc=", 13) == 0) snprintf(f.reallocLog, sizeof f.reallocLog, "%s", item + 13);
        }
    }
    const char *file = getenv("QUORBEL_FAULT_FILE");
    struct stat st;
    if (file != NULL && real.stat != NULL && real.stat(file, &st) == 0) {
        f.haveFile = 1;
        f.fileDev = st.st_dev;
        f.fileIno = st.st_ino;
    }
    faults = f;
    atomic_store(&ready, 1);
}

/* True, with errno ENOENT, for a path under /proc/ while /proc is hidden. */
static int MissingProc(const char *path) {
    Init();
    if (faults.noProc && path != NULL && strncmp(path, "/proc/", 6) == 0) {
        errno = ENOENT;
        return 1;
    }
    return 0;
}

/* ---- reads ---- */

static int Watched(int fd) {
    Init();
    if (faults.readLimit < 0 || !faults.haveFile) return 0;
    struct stat st;
    return real.fstat(fd, &st) == 0 && st.st_dev == faults.fileDev && st.st_ino == faults.fileIno;
}

/* How many of `size` bytes a read of fd may ask for: `size` for any file
 * but the watched one, else what is left of its limit, or -1 (errno EIO)
 * once the limit is reached.  *watched says which. */
static long long Allowed(int fd, size_t size, int *watched) {
    *watched = Watched(fd);
    if (!*watched) return (long long)size;
    const long long done = atomic_load(&bytesRead);
    if (done >= faults.readLimit) {
        errno = EIO;
        return -1;
    }
    const long long left = faults.readLimit - done;
    return (long long)size < left ? (long long)size : left;
}

static ssize_t Counted(int watched, ssize_t got) {
    if (watched && got > 0) atomic_fetch_add(&bytesRead, (long long)got);
    return got;
}

EXPORT ssize_t read(int fd, void *buffer, size_t size) {
    int watched;
    const long long allowed = Allowed(fd, size, &watched);
    return allowed < 0 ? -1 : Counted(watched, real.read(fd, buffer, (size_t)allowed));
}
EXPORT ssize_t pread(int fd, void *buffer, size_t size, off_t offset) {
    int watched;
    const long long allowed = Allowed(fd, size, &watched);
    return allowed < 0 ? -1 : Counted(watched, real.pread(fd, buffer, (size_t)allowed, offset));
}
EXPORT ssize_t pread64(int fd, void *buffer, size_t size, off64_t offset) {
    int watched;
    const long long allowed = Allowed(fd, size, &watched);
    return allowed < 0 ? -1 : Counted(watched, real.pread64(fd, buffer, (size_t)allowed, offset));
}

/* ---- renames and closes ---- */

static int RenameFails(void) {
    Init();
    if (!faults.renameFails) return 0;
    errno = EIO;
    return 1;
}

EXPORT int rename(const char *from, const char *to) { return RenameFails() ? -1 : real.rename(from, to); }
EXPORT int renameat(int fromDir, const char *from, int toDir, const char *to) {
    return RenameFails() ? -1 : real.renameat(fromDir, from, toDir, to);
}
EXPORT int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned flags) {
    return RenameFails() ? -1 : real.renameat2(fromDir, from, toDir, to, flags);
}

/* True when closing `fd` is to fail: a regular file open for writing. */
static int CloseFails(int fd) {
    Init();
    struct stat st;
    const int flags = faults.closeFails ? fcntl(fd, F_GETFL) : -1;
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && real.fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

EXPORT int close(int fd) {
    const int failing = CloseFails(fd);
    const int result = real.close(fd);
    if (!failing || result != 0) return result;
    errno = EIO;
    return -1;
}

/* fclose closes its descriptor inside the C library, past close above. */
EXPORT int fclose(FILE *stream) {
    const int failing = CloseFails(fileno(stream));
    const int result = real.fclose(stream);
    if (!failing || result != 0) return result;
    errno = EIO;
    return EOF;
}

/* ---- opens ---- */

static int OpenRefused(const char *path, int flags) {
    if (MissingProc(path)) return 1;
#ifdef O_TMPFILE
    if (faults.noTmpfile && (flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return 1;
    }
#else
    (void)flags;
#endif
    return 0;
}

/* The mode argument, there with O_CREAT or O_TMPFILE (reading it always
 * is harmless). */
#define MODE(last, mode)                  \
    do {                                  \
        va_list more;                     \
        va_start(more, last);             \
        mode = (mode_t)va_arg(more, int); \
        va_end(more);                     \
    } while (0)

EXPORT int open(const char *path, int flags, ...) {
    mode_t mode;
    MODE(flags, mode);
    return OpenRefused(path, flags) ? -1 : real.open(path, flags, mode);
}
EXPORT int open64(const char *path, int flags, ...) {
    mode_t mode;
    MODE(flags, mode);
    return OpenRefused(path, flags) ? -1 : real.open64(path, flags, mode);
}
EXPORT int openat(int dir, const char *path, int flags, ...) {
    mode_t mode;
    MODE(flags, mode);
    return OpenRefused(path, flags) ? -1 : real.openat(dir, path, flags, mode);
}
EXPORT int openat64(int dir, const char *path, int flags, ...) {
    mode_t mode;
    MODE(flags, mode);
    return OpenRefused(path, flags) ? -1 : real.openat64(dir, path, flags, mode);
}

/* ---- names under /proc ---- */

EXPORT int stat(const char *path, struct stat *st) { return MissingProc(path) ? -1 : real.stat(path, st); }
EXPORT int stat64(const char *path, struct stat64 *st) { return MissingProc(path) ? -1 : real.stat64(path, st); }
EXPORT int lstat(const char *path, struct stat *st) { return MissingProc(path) ? -1 : real.lstat(path, st); }
EXPORT int lstat64(const char *path, struct stat64 *st) { return MissingProc(path) ? -1 : real.lstat64(path, st); }
EXPORT int fstatat(int dir, const char *path, struct stat *st, int flags) {
    return MissingProc(path) ? -1 : real.fstatat(dir, path, st, flags);
}
EXPORT int fstatat64(int dir, const char *path, struct stat64 *st, int flags) {
    return MissingProc(path) ? -1 : real.fstatat64(dir, path, st, flags);
}
EXPORT int access(const char *path, int mode) { return MissingProc(path) ? -1 : real.access(path, mode); }
EXPORT int faccessat(int dir, const char *path, int mode, int flags) {
    return MissingProc(path) ? -1 : real.faccessat(dir, path, mode, flags);
}
EXPORT ssize_t readlink(const char *path, char *buffer, size_t size) {
    return MissingProc(path) ? -1 : real.readlink(path, buffer, size);
}

EXPORT int linkat(int fromDir, const char *from, int toDir, const char *to, int flags) {
    if (MissingProc(from)) return -1;
    const int result = real.linkat(fromDir, from, toDir, to, flags);
    if (result == 0 && faults.linkSignal > 0) raise(faults.linkSignal);
    return result;
}

/* ---- a measure ---- */

/* The largest size this process has asked of realloc.  Each new largest
 * is a line appended to the file, so that the processes of one run (the
 * tool and its workers) each add theirs. */
static atomic_size_t mostReallocated;

EXPORT void *realloc(void *block, size_t size) {
    Init();
    size_t most = atomic_load(&mostReallocated);
    while (faults.reallocLog[0] != '\0' && size > most) {
        if (!atomic_compare_exchange_weak(&mostReallocated, &most, size)) continue;
        const int fd = real.open(faults.reallocLog, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            char text[32];
            const int length = snprintf(text, sizeof text, "%zu\n", size);
            const ssize_t written = write(fd, text, (size_t)length);
            (void)written;
            real.close(fd);
        }
        break;
    }
    return real.realloc(block, size);
}
