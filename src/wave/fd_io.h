/* SPDX-License-Identifier: MIT */
// Whole reads and writes on file descriptors: a short count or EINTR is
// taken up again, so a caller sees all of it, the end of the file, or a
// failure with errno.
#ifndef QUORBEL_WAVE_FD_IO_H
#define QUORBEL_WAVE_FD_IO_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorbel {

// Writes all `size` bytes to `fd` at its position; false with errno.
bool WriteAll(int fd, const void *bytes, size_t size);

// Writes all `size` bytes to `fd` at `offset` (pwrite); false with errno.
bool WriteAllAt(int fd, const void *bytes, size_t size, uint64_t offset);

// Reads up to `size` bytes from `fd`'s position, fewer only at the end of
// the file.  Returns the count, or -1 with errno.
ssize_t ReadFull(int fd, void *bytes, size_t size);

// Reads up to `size` bytes at `offset` (pread), fewer only at the end of
// the file.  Returns the count, or -1 with errno.
ssize_t ReadAt(int fd, void *bytes, size_t size, uint64_t offset);

// The path by which another open(2) reaches the file open on `fd`
// (/proc/self/fd/N), or "" where the system has no such path.
std::string PathOfDescriptor(int fd);

}  // namespace quorbel

#endif  // QUORBEL_WAVE_FD_IO_H
