/* SPDX-License-Identifier: MIT */
// A stream from standard input to standard output, through the effect's own
// sample loop as the bytes arrive, in bounded memory: a canonical 16-bit
// stream as it is, any other format decoded (convert/convert_file.h) on its way.
#ifndef QUORBEL_TOOLS_STREAM_H
#define QUORBEL_TOOLS_STREAM_H

#include <string>

#include "live/robot_voice.h"

namespace quorbel {
struct SinkFormat;
}

namespace quorbel_tool {

// True when standard input is a pipe or socket and standard output is not
// a regular file (a pipe, a socket, a device other than a terminal): then
// the audio is streamed.  Where standard output is a regular file, the tool
// reads the stream to its end first, so that the file gets its true sizes.
bool StreamsStandardStreams();

enum class StreamResult {
    DONE,          // *status says how it went
    NOT_CANONICAL  // *prefix holds the bytes read; the caller goes on with them
};

// Reads the header from standard input; for a canonical 16-bit stream,
// writes the output header (the input's fields, as the effect writes them)
// and the samples to standard output as they are made, each piece flushed
// before the next read that would wait, so that the output lags the input
// by at most one block of the sample loop.  The reports go to standard
// error (nowhere when `quiet`), as the effect words them.  *status is 0 or
// 1; failures are one line each in *messages.
//
// Any other format, or any stream when `format` is not the effect's WAVE,
// is decoded from the pipe as it arrives and written in `format`.  The
// effect runs with `controls`; what it held at full scale, and a silent
// chosen channel, are warning lines in *messages.
StreamResult StreamStandardInput(const quorbel::SinkFormat *format, const quorbel::LiveControls &controls, bool quiet,
                                 std::string *prefix, int *status, std::string *messages);

}  // namespace quorbel_tool

#endif  // QUORBEL_TOOLS_STREAM_H
