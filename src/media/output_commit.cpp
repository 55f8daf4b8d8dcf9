// SPDX-License-Identifier: MIT
// The output written beside its destination (output_commit.h).
#include "media/output_commit.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "effect/file_access.h"

namespace quorbel {
namespace {

void CloseFolder(MediaOutput *out) {
    if (out->folder >= 0) close(out->folder);
    out->folder = -1;
}

}  // namespace

bool OpenMediaOutput(const char *path, MediaOutput *out) {
    struct stat st;
    const bool exists = stat(path, &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        out->fd = open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
        out->direct = out->fd >= 0;
        return out->direct;
    }
    const std::string whole = path;
    const size_t slash = whole.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : whole.substr(0, slash);
    out->base = slash == std::string::npos ? whole : whole.substr(slash + 1);
    if (out->base.empty()) {
        errno = EISDIR;
        return false;
    }
    out->folder = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (out->folder < 0) return false;
    // A new file gets 0666 under the umask, as the effect's own does; an
    // existing one keeps its permissions.
#ifdef O_TMPFILE
    out->fd = openat(out->folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (out->fd >= 0) {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", out->fd);
        struct stat proc;
        if (stat(link, &proc) == 0) {
            out->unnamed = true;
            out->seekable = true;
            if (exists) fchmod(out->fd, st.st_mode & 0777);
            return true;
        }
        close(out->fd);  // no /proc to give it a name later
        out->fd = -1;
    }
#endif
    char name[TEMP_NAME_LENGTH + 1];
    for (unsigned attempt = 0; attempt < 16 && out->fd < 0; ++attempt) {
        FillTempName(name, attempt);
        out->tempName = name;
        out->fd = openat(out->folder, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (out->fd < 0 && errno != EEXIST) break;
    }
    if (out->fd < 0) {
        const int why = errno;
        out->tempName.clear();
        CloseFolder(out);
        errno = why;
        return false;
    }
    if (exists) fchmod(out->fd, st.st_mode & 0777);
    out->seekable = true;
    return true;
}

bool CommitMediaOutput(MediaOutput *out) {
    if (out->direct) {
        const bool ok = close(out->fd) == 0;
        out->fd = -1;
        return ok;
    }
    // No signal that can be held ends the process between giving the file
    // a name and putting it in place.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    bool ok = true;
    if (out->unnamed) {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", out->fd);
        char name[TEMP_NAME_LENGTH + 1];
        for (unsigned attempt = 0; attempt < 16; ++attempt) {
            FillTempName(name, attempt);
            out->tempName = name;
            ok = linkat(AT_FDCWD, link, out->folder, name, AT_SYMLINK_FOLLOW) == 0;
            if (ok || errno != EEXIST) break;
        }
        if (!ok) out->tempName.clear();
    }
    int why = errno;
    // Closed before it is put in place: a failure that only close reports
    // (a network file system writing back) leaves the older file as it was.
    if (close(out->fd) != 0 && ok) {
        why = errno;
        ok = false;
    }
    out->fd = -1;
    if (ok && renameat(out->folder, out->tempName.c_str(), out->folder, out->base.c_str()) != 0) {
        why = errno;
        ok = false;
    }
    if (!ok && !out->tempName.empty()) unlinkat(out->folder, out->tempName.c_str(), 0);
    out->tempName.clear();
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    CloseFolder(out);
    errno = why;
    return ok;
}

void AbandonMediaOutput(MediaOutput *out) {
    const int why = errno;
    if (!out->tempName.empty() && out->folder >= 0) unlinkat(out->folder, out->tempName.c_str(), 0);
    out->tempName.clear();
    if (out->fd >= 0) close(out->fd);
    out->fd = -1;
    CloseFolder(out);
    errno = why;
}

}  // namespace quorbel
