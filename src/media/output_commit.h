/* SPDX-License-Identifier: MIT */
// An encoded output written beside its destination and renamed into place
// once whole, as the effect writes its own: where the system allows it the
// file has no name until then (O_TMPFILE), so that nothing is left behind
// however the process ends; else it has a hidden name, the effect's own
// kind (".quorbel-", 16 hex digits, ".tmp"), that is removed on every
// failure.  An output that
// exists as something other than a regular file (a device, a FIFO) is
// written directly.
#ifndef QUORBEL_MEDIA_OUTPUT_COMMIT_H
#define QUORBEL_MEDIA_OUTPUT_COMMIT_H

#include <string>

namespace quorbel {

struct MediaOutput {
    int fd = -1;
    bool seekable = false;  // a regular file, written from offset 0
    int folder = -1;        // the destination's folder, held open
    std::string base;       // the destination's last component
    std::string tempName;   // the hidden name in `folder`, while it has one
    bool unnamed = false;   // O_TMPFILE: no name until committed
    bool direct = false;    // writing the destination itself
};

// Prepares the output for `path`.  False with errno set.
bool OpenMediaOutput(const char *path, MediaOutput *out);

// Puts the finished file in place of the destination (keeping an existing
// destination's permissions).  False with errno set; nothing is left then.
bool CommitMediaOutput(MediaOutput *out);

// Closes and removes the unfinished file; errno is kept.
void AbandonMediaOutput(MediaOutput *out);

}  // namespace quorbel

#endif  // QUORBEL_MEDIA_OUTPUT_COMMIT_H
