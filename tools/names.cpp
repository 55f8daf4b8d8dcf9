// SPDX-License-Identifier: MIT
#include "names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace quorbel_tool {
namespace {

bool IsOneOf(const char *name, const char *const *names, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (std::strcmp(name, names[i]) == 0) return true;
    return false;
}

// The length of the valid UTF-8 sequence at `p`, or 0.
size_t Utf8Length(const unsigned char *p, char32_t *code) {
    unsigned c = p[0];
    size_t extra = 0;
    unsigned minimum = 0;
    if (c < 0x80) {
    } else if ((c & 0xE0) == 0xC0) {
        c &= 0x1F, extra = 1, minimum = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        c &= 0x0F, extra = 2, minimum = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        c &= 0x07, extra = 3, minimum = 0x10000;
    } else {
        return 0;
    }
    for (size_t i = 1; i <= extra; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        c = c << 6 | (p[i] & 0x3F);
    }
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    *code = char32_t(c);
    return extra + 1;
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
    if (stat(name, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    // O_NOCTTY: asking does not make it the tool's controlling terminal.
    const int fd = open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool terminal = isatty(fd) == 1;
    close(fd);
    return terminal;
}

bool DecodeUtf8(const char *s, std::wstring *out) {
    out->clear();
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    while (*p != 0) {
        char32_t c = 0;
        const size_t n = Utf8Length(p, &c);
        if (n == 0) return false;
        out->push_back(static_cast<wchar_t>(c));
        p += n;
    }
    return true;
}

std::string Quoted(const char *name) {
    std::string text = "'";
    const unsigned char *p = reinterpret_cast<const unsigned char *>(name);
    while (*p != 0) {
        char32_t c = 0;
        const size_t n = Utf8Length(p, &c);
        if (n == 0 || c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", unsigned(*p));
            text += escaped;
            ++p;
        } else {
            text.append(reinterpret_cast<const char *>(p), n);
            p += n;
        }
    }
    return text + "'";
}

std::string PathOfDescriptor(int fd) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return access(path, F_OK) == 0 ? path : "";
}

}  // namespace quorbel_tool
