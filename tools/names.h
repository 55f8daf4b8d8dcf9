/* SPDX-License-Identifier: MIT */
// File names as the tool meets them: the names of its own standard streams,
// names that are not UTF-8, and names as messages print them.
#ifndef QUORBEL_TOOLS_NAMES_H
#define QUORBEL_TOOLS_NAMES_H

#include <string>

namespace quorbel_tool {

// True for "-" and for the names of the process's own standard input
// (/dev/stdin, /dev/fd/0, /proc/self/fd/0) or standard output (/dev/stdout,
// /dev/fd/1, /proc/self/fd/1).
bool NamesStandardInput(const char *name);
bool NamesStandardOutput(const char *name);

// True when `name` leads to a terminal (/dev/tty, /dev/pts/N, the console,
// a serial line, a link to one): a character device that answers as one.
bool NamesTerminal(const char *name);

// Decodes a UTF-8 string into code points; false if it is not valid UTF-8.
bool DecodeUtf8(const char *s, std::wstring *out);

// `name` for a message, in single quotes: valid UTF-8 is kept, every other
// byte and every control character is written as \xHH, so the message stays
// one readable line whatever bytes the name holds.
std::string Quoted(const char *name);

// The path by which another open(2) reaches the file open on `fd`
// (/proc/self/fd/N), or "" where the system has no such path.
std::string PathOfDescriptor(int fd);

}  // namespace quorbel_tool

#endif  // QUORBEL_TOOLS_NAMES_H
