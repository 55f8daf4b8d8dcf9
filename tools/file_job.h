/* SPDX-License-Identifier: MIT */
// One file through the effect, as `quorbel INPUT OUTPUT` does it.
#ifndef QUORBEL_TOOLS_FILE_JOB_H
#define QUORBEL_TOOLS_FILE_JOB_H

#include <string>

#include "live/robot_voice.h"

namespace quorbel_tool {

// Runs the effect on `input`, writing `output` (which may be `input`
// itself).  Two files are converted by the media code's ConvertFile
// (convert/convert_file.h).  Either may name a standard stream (see names.h):
// from a pipe to a pipe the audio is streamed (stream.h); otherwise
// standard input is read to its end first (a canonical stream into a
// private temporary file that has no name while it is in use where the
// system allows it and is gone when this returns; any other decoded as it
// is read), and audio for standard output goes there as it is made.
//
// The effect's reports go to standard output, to standard error when the
// audio goes to standard output, and nowhere when `quiet`.  For that this
// points standard output elsewhere and leaves it so: it runs in a process
// of its own.  Each failure or warning is one line appended to *messages,
// naming the file.  Returns 0 on success, 1 on failure.
//
// The output's format is the one its name's extension asks for
// (convert/sink_formats.h); standard output's is `streamFormat` (an extension such as
// "flac"), or WAVE when it is null.  The effect runs with `controls`; what
// it held at full scale, and a silent chosen channel, are warning lines.
int RunFileJob(const char *input, const char *output, const char *streamFormat, const quorbel::LiveControls &controls,
               bool quiet, std::string *messages);

}  // namespace quorbel_tool

#endif  // QUORBEL_TOOLS_FILE_JOB_H
