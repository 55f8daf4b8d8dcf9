// SPDX-License-Identifier: MIT
// The media code's outputs through the library's own file access
// (output_commit.h).
#include "convert/output_commit.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quorbel.h"

namespace quorbel {
namespace {

// An output is opened once, then ended by either a commit or an abandon; both free the path copy
// and reset fd, and errno survives the cleanup.
void FreePath(MediaOutput *out) {
    std::free(out->path.bytes);
    out->path.bytes = nullptr;
}

}  // namespace

bool OpenMediaOutput(const char *path, MediaOutput *out) {
    out->path.bytes = strdup(path);
    if (out->path.bytes == nullptr) return false;
    if (OpenOutput(out->path, &out->file) != QUORBEL_OK) {
        const int why = errno;
        FreePath(out);
        errno = why;
        return false;
    }
    // Borrowed from the stream, which CommitOutput or AbandonOutput closes; callers must not close
    // it themselves.
    out->fd = fileno(out->file.file);
    out->direct = out->file.tempPath == nullptr;
    out->seekable = !out->direct;
    return true;
}

bool CommitMediaOutput(MediaOutput *out) {
    const bool ok = CommitOutput(&out->file) == QUORBEL_OK;
    const int why = errno;
    out->fd = -1;
    FreePath(out);
    errno = why;
    return ok;
}

void AbandonMediaOutput(MediaOutput *out) {
    const int why = errno;
    // CommitOutput clears the stream even when it fails, so an abandon after a commit skips the
    // library call.
    if (out->file.file != nullptr) AbandonOutput(&out->file);
    out->fd = -1;
    FreePath(out);
    errno = why;
}

}  // namespace quorbel
