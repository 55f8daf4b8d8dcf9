// SPDX-License-Identifier: MIT
#include "messages.h"

#include <cstdio>

#include "live/robot_voice.h"
#include "convert/convert_file.h"
#include "convert/messages.h"
#include "quorbel.h"

namespace quorbel_tool {

// Builds the tool's failure and warning text by appending to a string the caller owns; nothing is
// printed here. A conversion's result passes through AddConvertLines, which hands a successful
// run's live report on to AddLiveLines, and both end in AddLine, which gives each line its prefix
// and newline.
const char STDIN_NAME[] = "standard input";
const char STDOUT_NAME[] = "standard output";

void AddLine(std::string *messages, const std::string &line) { *messages += "quorbel: " + line + "\n"; }

void AddConvertLines(std::string *messages, const quorbel::ConvertError &error) {
    if (!error.message.empty()) AddLine(messages, error.message);
    if (!error.warning.empty()) AddLine(messages, error.warning);
    // The live report is turned into warnings only after a success; a failed run gives just its
    // message and any warning.
    if (error.result == QUORBEL_OK) AddLiveLines(messages, error.inputName, error.live);
}

void AddLiveLines(std::string *messages, const std::string &name, const quorbel::LiveReport &report) {
    // Skipping a count of zero also keeps an empty input from dividing by zero samples.
    if (report.atFullScale > 0) {
        const double percent = 100.0 * double(report.atFullScale) / double(report.samples);
        // The name is joined on outside this buffer, so a long path cannot cut the text short.
        char line[200];
        if (report.gainBelowFullScale >= quorbel::GAIN_DB_MIN) {
            // A tiny share is not shown as zero: 1 of 48000 samples is about 0.002 %, printed as
            // "less than 0.01 %".
            std::snprintf(line, sizeof line,
                          ": %llu of %llu samples (%s%.2f %%) were held at full scale; --gain %.1f would have kept "
                          "them below it",
                          static_cast<unsigned long long>(report.atFullScale),
                          static_cast<unsigned long long>(report.samples), percent < 0.01 ? "less than " : "",
                          percent < 0.01 ? 0.01 : percent, report.gainBelowFullScale);
        } else {
            std::snprintf(line, sizeof line,
                          ": %llu of %llu samples (%.2f %%) were held at full scale; even --gain %g would not have "
                          "kept them below it",
                          static_cast<unsigned long long>(report.atFullScale),
                          static_cast<unsigned long long>(report.samples), percent, double(quorbel::GAIN_DB_MIN));
        }
        AddLine(messages, "warning: " + name + line);
    }
    if (report.chosenSilent) {
        // Any value but STEREO_SECOND counts as the first channel.
        const std::string sound = report.soundOn == quorbel::STEREO_SECOND ? "second" : "first";
        const std::string silent = sound == "second" ? "first" : "second";
        AddLine(messages, "warning: " + name + ": the " + silent + " channel is silent and the " + sound +
                              " is not; --channel " + sound + " takes the voice from the " + sound);
    }
}

std::string StdoutFailure(const std::string &from, const std::string &reason) {
    return quorbel::WriteFailure(STDOUT_NAME, from, reason);
}

}  // namespace quorbel_tool
