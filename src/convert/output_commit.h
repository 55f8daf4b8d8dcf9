/* SPDX-License-Identifier: MIT */
// An encoded output, and a WAVE output made from a decoded input, under the
// library's own output rules (effect/file_access.h): written beside its
// destination and put in place once whole, where the system allows it
// without a name until then (O_TMPFILE), so that nothing is left behind
// however the process ends; a symbolic link written through to its target;
// a replaced file's owner, group and permissions kept; a file the caller
// may not write refused (EACCES); an output that exists as something other
// than a regular file (a device, a FIFO) written directly.
#ifndef QUORBEL_CONVERT_OUTPUT_COMMIT_H
#define QUORBEL_CONVERT_OUTPUT_COMMIT_H

#include "effect/file_access.h"

namespace quorbel {

struct MediaOutput {
    int fd = -1;            // written with write(2) or pwrite(2), never through `file.file`
    bool seekable = false;  // a regular file, written from offset 0
    bool direct = false;    // writing the destination itself
    NativePath path = {nullptr};
    OutputFile file = {};
};

// Prepares the output for `path`.  False with errno set.
bool OpenMediaOutput(const char *path, MediaOutput *out);

// Puts the finished file in place of the destination.  False with errno
// set; nothing is left then.
bool CommitMediaOutput(MediaOutput *out);

// Closes and removes the unfinished file; errno is kept.
void AbandonMediaOutput(MediaOutput *out);

}  // namespace quorbel

#endif  // QUORBEL_CONVERT_OUTPUT_COMMIT_H
