// SPDX-License-Identifier: MIT
// Whole reads and writes (fd_io.h).
#include "wave/fd_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace quorbel {

// Repeats each system call until the whole request is done, the file ends or an error other than
// EINTR comes, and turns a descriptor back into a path. The loops advance by the count the call
// returned, so an interrupted call is retried from the same byte; after a failure, bytes already
// written stay written. The positional pair leaves the descriptor's own offset alone, so it can be
// mixed with the sequential pair.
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
        if (n < 0) return -1;
        // Zero means the end of the file, not an error: asking for 44 bytes of a 30-byte file
        // returns 30.
        if (n == 0) break;
        got += size_t(n);
    }
    return ssize_t(got);
}

ssize_t ReadAt(int fd, void *data, size_t size, uint64_t offset) {
    unsigned char *bytes = static_cast<unsigned char *>(data);
    size_t got = 0;
    while (got < size) {
        const ssize_t n = pread(fd, bytes + got, size - got, off_t(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += size_t(n);
    }
    return ssize_t(got);
}

std::string PathOfDescriptor(int fd) {
    // The longest text, with an 11-character int and the terminator, takes 26 bytes.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return access(path, F_OK) == 0 ? path : "";
}

}  // namespace quorbel
