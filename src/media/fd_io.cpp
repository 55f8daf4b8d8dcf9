// SPDX-License-Identifier: MIT
// Whole reads and writes (fd_io.h).
#include "media/fd_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#if QUORBEL_HAVE_FFMPEG
extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}
#endif

namespace quorbel {

// Moves bytes through raw descriptors and does the seek arithmetic for FFmpeg I/O contexts. The
// transfer loops advance by whatever count each system call returns until the request is met.
// WriteAll and ReadFull move the descriptor's own offset, while WriteAllAt and ReadAt leave it
// alone. SeekAvio touches only the caller's *position, so it pairs with the positioned calls.
bool WriteAll(int fd, const void *data, size_t size) {
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    while (size > 0) {
        const ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        bytes += n;
        size -= size_t(n);
    }
    return true;
}

// On failure, the bytes of earlier rounds stay in the file.
bool WriteAllAt(int fd, const void *data, size_t size, uint64_t offset) {
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    while (size > 0) {
        const ssize_t n = pwrite(fd, bytes, size, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        bytes += n;
        size -= size_t(n);
        offset += uint64_t(n);
    }
    return true;
}

ssize_t ReadFull(int fd, void *data, size_t size) {
    unsigned char *bytes = static_cast<unsigned char *>(data);
    size_t got = 0;
    while (got < size) {
        const ssize_t n = read(fd, bytes + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        // An error after a partial read drops the count, though those bytes are already consumed
        // from `fd`.
        if (n < 0) return -1;
        if (n == 0) break;
        got += size_t(n);
    }
    return ssize_t(got);
}

ssize_t ReadAt(int fd, void *data, size_t size, uint64_t offset) {
    unsigned char *bytes = static_cast<unsigned char *>(data);
    size_t got = 0;
    while (got < size) {
        // With offset 40, size 100 and 30 bytes got, the next round asks for 70 bytes at 70.
        const ssize_t n = pread(fd, bytes + got, size - got, off_t(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += size_t(n);
    }
    return ssize_t(got);
}

std::string PathOfDescriptor(int fd) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return access(path, F_OK) == 0 ? path : "";
}

#if QUORBEL_HAVE_FFMPEG
int64_t SeekAvio(int fd, int64_t *position, int64_t offset, int whence) {
    struct stat st;
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
        return fstat(fd, &st) == 0 ? int64_t(st.st_size) : AVERROR(errno);
    case SEEK_SET:
        break;
    case SEEK_CUR:
        offset += *position;
        break;
    case SEEK_END:
        if (fstat(fd, &st) != 0) return AVERROR(errno);
        offset += st.st_size;
        break;
    default:
        return AVERROR(EINVAL);
    }
    // From position 100, SEEK_CUR by -150 gives -50: refused, with *position still 100. An offset
    // past the file's end is accepted.
    if (offset < 0) return AVERROR(EINVAL);
    *position = offset;
    return offset;
}
#endif

}  // namespace quorbel
