/* SPDX-License-Identifier: MIT */
// The tool's lines: each failure or warning is one line, "quorbel: " and
// what happened to which file.
#ifndef QUORBEL_TOOLS_TOOL_MESSAGES_H
#define QUORBEL_TOOLS_TOOL_MESSAGES_H

#include <cstdint>
#include <string>

namespace quorbel {
struct ConvertError;
struct LiveReport;
}

namespace quorbel_tool {

// The standard streams as messages name them.
extern const char STDIN_NAME[];   // "standard input"
extern const char STDOUT_NAME[];  // "standard output"

// Appends "quorbel: LINE\n" to *messages.
void AddLine(std::string *messages, const std::string &line);

// Prints "quorbel: LINE" on standard error now, for a warning that must
// come before the work it is about (the padding of a file cut short).
void SayNow(const std::string &line);

// Appends a conversion's failure, or its warnings, as lines.
void AddConvertLines(std::string *messages, const quorbel::ConvertError &error);

// Appends the warnings of the effect's run on the input `name` (as
// messages name it): samples held at full scale, with the --gain that would
// have kept them below it (or that none would) and --level auto; a silent
// chosen channel beside one that is not, with the --channel that takes the
// other.  Before the first, a record of its numbers for a batch's summary
// (CLIPPING_RECORD), which a single file's run leaves out.  An input of
// more than one `channels` has its samples said as frames too.
void AddLiveLines(std::string *messages, const std::string &name, const quorbel::LiveReport &report,
                  uint32_t channels);

// The line a clipping warning's record starts with: CLIPPING_RECORD, the
// samples held, a space, the samples written.  Never printed.
constexpr char CLIPPING_RECORD = '\x1f';

// A share of `whole` as every message says it: "0.37 %", and below
// 0.01 %, "less than 0.01 %".
std::string ShareText(uint64_t part, uint64_t whole);

// "cannot write standard output (from FROM): REASON", without the part in
// parentheses when `from` is empty.
std::string StdoutFailure(const std::string &from, const std::string &reason);

}  // namespace quorbel_tool

#endif  // QUORBEL_TOOLS_TOOL_MESSAGES_H
