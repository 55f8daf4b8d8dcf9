/* SPDX-License-Identifier: MIT */
// File names as the tool meets them: the names of its own standard streams
// and of terminals.
#ifndef QUORBEL_TOOLS_NAMES_H
#define QUORBEL_TOOLS_NAMES_H

#include <string>

#include "convert/convert_messages.h"

namespace quorbel_tool {

// True for "-" and for the names of the process's own standard input
// (/dev/stdin, /dev/fd/0, /proc/self/fd/0) or standard output (/dev/stdout,
// /dev/fd/1, /proc/self/fd/1).
bool NamesStandardInput(const char *name);
bool NamesStandardOutput(const char *name);

// True when `name` leads to a terminal (/dev/tty, /dev/pts/N, the console,
// a serial line, a link to one): a character device that answers as one.
bool NamesTerminal(const char *name);

// Names for messages: the conversion's Quoted (convert/convert_messages.h).
using quorbel::Quoted;

}  // namespace quorbel_tool

#endif  // QUORBEL_TOOLS_NAMES_H
