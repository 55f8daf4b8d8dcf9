// SPDX-License-Identifier: MIT
// Names and lines for messages (convert_messages.h).
#include "convert/convert_messages.h"

#include <cstdio>

namespace quorbel {
namespace {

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

std::string WriteFailure(const std::string &output, const std::string &from, const std::string &reason) {
    return "cannot write " + output + (from.empty() ? "" : " (from " + from + ")") + ": " + reason;
}

}  // namespace quorbel
