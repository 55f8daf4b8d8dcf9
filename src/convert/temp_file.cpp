// SPDX-License-Identifier: MIT
// Private temporary files (temp_file.h).
#include "convert/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "wave/fd_io.h"
#include "convert/convert_messages.h"

namespace quorbel {
namespace {

// Creation tries an unnamed file first and falls back to a named one inside a fresh folder; either
// way fd ends up open for reading and writing. The folder and file strings are filled only while
// those names are still to be removed, and RemoveTempFile goes by them.
const char *TempBase() {
    const char *base = std::getenv("TMPDIR");
    return base == nullptr || base[0] == '\0' ? "/tmp" : base;
}

}  // namespace

std::string TempName() { return std::string("a temporary file under ") + Quoted(TempBase()); }

void RemoveTempFile(TempFile *temp) {
    // The file goes first, since rmdir refuses a folder that is not empty.
    if (!temp->file.empty()) unlink(temp->file.c_str());
    if (!temp->folder.empty()) rmdir(temp->folder.c_str());
    temp->file.clear();
    temp->folder.clear();
    if (temp->fd >= 0) close(temp->fd);
    temp->fd = -1;
}

bool CreateTempFile(TempFile *temp, const std::string &forName, std::string *error) {
    const std::string base = TempBase();
#ifdef O_TMPFILE
    const int unnamed = open(base.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // Others must reopen the file through its descriptor, so one without such a path is given up
    // for the named way.
    if (unnamed >= 0 && !PathOfDescriptor(unnamed).empty()) {
        temp->fd = unnamed;
        return true;
    }
    if (unnamed >= 0) close(unnamed);
#endif
    std::string folder = base + "/quorbel-XXXXXX";
    if (mkdtemp(&folder[0]) == nullptr) {
        *error = "cannot create a temporary folder in " + Quoted(base.c_str()) + " (for the copy of " + forName +
                 "): " + std::strerror(errno);
        return false;
    }
    // Recorded before mkostemp, so that a failure there still lets RemoveTempFile remove the
    // folder.
    temp->folder = folder;
    std::string file = folder + "/input-XXXXXX";
    temp->fd = mkostemp(&file[0], O_CLOEXEC);
    if (temp->fd < 0) {
        const int why = errno;
        *error = "cannot create a temporary file in " + Quoted(base.c_str()) + " (for the copy of " + forName +
                 "): " + std::strerror(why);
        RemoveTempFile(temp);
        errno = why;
        return false;
    }
    temp->file = file;
    // With a path through the descriptor the names can go at once; otherwise they stay until
    // RemoveTempFile.
    if (!PathOfDescriptor(temp->fd).empty()) {
        unlink(temp->file.c_str());
        rmdir(temp->folder.c_str());
        temp->file.clear();
        temp->folder.clear();
    }
    return true;
}

}  // namespace quorbel
