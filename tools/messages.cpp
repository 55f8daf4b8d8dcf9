// SPDX-License-Identifier: MIT
#include "messages.h"

#include "media/convert_file.h"
#include "media/messages.h"

namespace quorbel_tool {

const char STDIN_NAME[] = "standard input";
const char STDOUT_NAME[] = "standard output";

void AddLine(std::string *messages, const std::string &line) { *messages += "quorbel: " + line + "\n"; }

void AddConvertLines(std::string *messages, const quorbel::ConvertError &error) {
    if (!error.message.empty()) AddLine(messages, error.message);
    if (!error.warning.empty()) AddLine(messages, error.warning);
}

std::string StdoutFailure(const std::string &from, const std::string &reason) {
    return quorbel::WriteFailure(STDOUT_NAME, from, reason);
}

}  // namespace quorbel_tool
