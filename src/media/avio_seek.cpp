// SPDX-License-Identifier: MIT
// The seek of FFmpeg's I/O contexts over a descriptor (avio_seek.h).
#include "media/avio_seek.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

namespace quorbel {

// Computes the target of a seek as plain arithmetic on *position, never moving the descriptor's
// own file offset.
int64_t SeekAvio(int fd, int64_t *position, int64_t offset, int whence) {
    struct stat st;
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
        // A size query returns here, leaving *position as it was.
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
    // Position 100 with SEEK_CUR -150 gives -50: refused, and *position stays 100. Targets past
    // the end pass.
    if (offset < 0) return AVERROR(EINVAL);
    *position = offset;
    return offset;
}

}  // namespace quorbel
