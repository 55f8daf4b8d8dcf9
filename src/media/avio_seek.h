/* SPDX-License-Identifier: MIT */
// The seek shared by the FFmpeg I/O contexts of the frame source and sink.
#ifndef QUORBEL_MEDIA_AVIO_SEEK_H
#define QUORBEL_MEDIA_AVIO_SEEK_H

#include <cstdint>

namespace quorbel {

// The seek of an FFmpeg I/O context over the file `fd` read or written at
// *position: AVSEEK_SIZE gives the file's size, SEEK_SET, SEEK_CUR and
// SEEK_END (AVSEEK_FORCE ignored) set *position and give it.  A negative
// AVERROR on failure.
int64_t SeekAvio(int fd, int64_t *position, int64_t offset, int whence);

}  // namespace quorbel

#endif  // QUORBEL_MEDIA_AVIO_SEEK_H
