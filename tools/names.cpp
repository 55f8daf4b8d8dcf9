// SPDX-License-Identifier: MIT
#include "names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace quorbel_tool {
namespace {

// Recognises standard streams by exact spelling and terminals by asking the system. Another path
// to the same descriptor does not match the lists, and "-" is in both, so the caller must know
// whether it holds an input or an output.
bool IsOneOf(const char *name, const char *const *names, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (std::strcmp(name, names[i]) == 0) return true;
    return false;
}

}  // namespace

bool NamesStandardInput(const char *name) {
    static const char *const NAMES[] = {"-", "/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"};
    return IsOneOf(name, NAMES, sizeof NAMES / sizeof NAMES[0]);
}

bool NamesStandardOutput(const char *name) {
    static const char *const NAMES[] = {"-", "/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"};
    return IsOneOf(name, NAMES, sizeof NAMES / sizeof NAMES[0]);
}

bool NamesTerminal(const char *name) {
    struct stat st;
    // stat follows links, and checking the type first keeps FIFOs and regular files from being
    // opened at all.
    if (stat(name, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    // O_NOCTTY: asking does not make it the tool's controlling terminal.
    const int fd = open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    // Character devices such as /dev/null get this far and are ruled out here.
    const bool terminal = isatty(fd) == 1;
    close(fd);
    return terminal;
}

}  // namespace quorbel_tool
