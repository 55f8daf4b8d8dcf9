/* SPDX-License-Identifier: MIT */
// The tool's lines: each failure or warning is one line, "quorbel: " and
// what happened to which file.
#ifndef QUORBEL_TOOLS_MESSAGES_H
#define QUORBEL_TOOLS_MESSAGES_H

#include <string>

namespace quorbel {
struct ConvertError;
}

namespace quorbel_tool {

// The standard streams as messages name them.
extern const char STDIN_NAME[];   // "standard input"
extern const char STDOUT_NAME[];  // "standard output"

// Appends "quorbel: LINE\n" to *messages.
void AddLine(std::string *messages, const std::string &line);

// Appends a conversion's failure, or its warning, as lines.
void AddConvertLines(std::string *messages, const quorbel::ConvertError &error);

// "cannot write standard output (from FROM): REASON", without the part in
// parentheses when `from` is empty.
std::string StdoutFailure(const std::string &from, const std::string &reason);

}  // namespace quorbel_tool

#endif  // QUORBEL_TOOLS_MESSAGES_H
