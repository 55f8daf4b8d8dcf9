/* SPDX-License-Identifier: MIT */
// The conversion's one-line messages: names as they print, and the lines
// that several places say.
#ifndef QUORBEL_CONVERT_CONVERT_MESSAGES_H
#define QUORBEL_CONVERT_CONVERT_MESSAGES_H

#include <string>

namespace quorbel {

// `name` for a message, in single quotes: valid UTF-8 is kept, every other
// byte and every control character is written as \xHH, so the message stays
// one readable line whatever bytes the name holds.
std::string Quoted(const char *name);

// "cannot write OUTPUT (from INPUT): REASON", or without `from` when it is
// empty.  `output` says what is written: "output 'x.flac'", "standard output".
std::string WriteFailure(const std::string &output, const std::string &from, const std::string &reason);

}  // namespace quorbel

#endif  // QUORBEL_CONVERT_CONVERT_MESSAGES_H
