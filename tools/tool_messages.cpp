// SPDX-License-Identifier: MIT
// The tool's lines (tool_messages.h).
#include "tool_messages.h"

#include <cstdio>

#include "live/robot_voice.h"
#include "convert/convert_file.h"
#include "convert/convert_messages.h"
#include "quorbel.h"

namespace quorbel_tool {

// Builds the text of the tool's failures and warnings. Most functions append to a string that the
// caller owns and prints later, so lines keep the order of the calls; SayNow writes to standard
// error at once instead. A finished conversion comes in through AddConvertLines, which passes its
// live report on to AddLiveLines, while the sample loop's stream calls AddLiveLines directly.
// Nothing is kept between calls.
const char STDIN_NAME[] = "standard input";
const char STDOUT_NAME[] = "standard output";

void AddLine(std::string *messages, const std::string &line) { *messages += "quorbel: " + line + "\n"; }

void SayNow(const std::string &line) {
    std::string text;
    AddLine(&text, line);
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

void AddConvertLines(std::string *messages, const quorbel::ConvertError &error) {
    if (!error.message.empty()) AddLine(messages, error.message);
    if (!error.warning.empty()) AddLine(messages, error.warning);
    // The live report is turned into warnings only after success; a failed conversion gives just
    // its message and warning.
    if (error.result == QUORBEL_OK) AddLiveLines(messages, error.inputName, error.live, error.channels);
}

std::string ShareText(uint64_t part, uint64_t whole) {
    // An empty whole counts as 0 %, which avoids dividing by zero and reads "less than 0.01 %".
    const double percent = whole == 0 ? 0.0 : 100.0 * double(part) / double(whole);
    char text[40];
    // Tested before rounding: 1 of 20000 is 0.005 % and takes this branch, while 37 of 10000
    // prints "0.37 %".
    if (percent < 0.01) return "less than 0.01 %";
    std::snprintf(text, sizeof text, "%.2f %%", percent);
    return text;
}

void AddLiveLines(std::string *messages, const std::string &name, const quorbel::LiveReport &report,
                  uint32_t channels) {
    if (report.atFullScale > 0) {
        char record[64];
        // The record bypasses AddLine: its marker must be the line's first character, with no
        // "quorbel: " before it.
        std::snprintf(record, sizeof record, "%c%llu %llu\n", CLIPPING_RECORD,
                      static_cast<unsigned long long>(report.atFullScale),
                      static_cast<unsigned long long>(report.samples));
        *messages += record;
        char avoid[120];
        if (report.gainBelowFullScale >= quorbel::GAIN_DB_MIN) {
            std::snprintf(avoid, sizeof avoid, "--gain %.1f or --level auto would have kept them below it",
                          report.gainBelowFullScale);
        } else {
            std::snprintf(avoid, sizeof avoid, "even --gain %g would not have kept them below it; --level auto would",
                          double(quorbel::GAIN_DB_MIN));
        }
        // With more than one channel, the frames the samples make: the
        // reports' "Sample number" counts frames.
        char frames[80] = "";
        // The test also keeps a channel count of 0 out of the division. For example, 96000 samples
        // of 2 channels are 48000 frames.
        if (channels > 1)
            std::snprintf(frames, sizeof frames, ", in %llu frames of %u channels,",
                          static_cast<unsigned long long>(report.samples / channels), unsigned(channels));
        // The name stays out of this fixed buffer and is joined as a string below, so a long one
        // is not cut.
        char line[280];
        std::snprintf(line, sizeof line, ": %llu of %llu samples (%s)%s were held at full scale; %s",
                      static_cast<unsigned long long>(report.atFullScale),
                      static_cast<unsigned long long>(report.samples),
                      ShareText(report.atFullScale, report.samples).c_str(), frames, avoid);
        AddLine(messages, "warning: " + name + line);
    }
    if (report.channelUnused)
        AddLine(messages, "warning: " + name + " is not two channels: --channel takes the voice from one channel of " +
                              "a stereo input only, and this input was processed as without it");
    if (report.chosenSilent) {
        // Any value other than STEREO_SECOND is worded as the first channel.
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
