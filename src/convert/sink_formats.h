/* SPDX-License-Identifier: MIT */
// The formats an output's name can ask for (the table of sink_formats.cpp),
// known without FFmpeg's libraries.
#ifndef QUORBEL_CONVERT_SINK_FORMATS_H
#define QUORBEL_CONVERT_SINK_FORMATS_H

#include <string>

#include "media/frame_sink.h"

namespace quorbel {

// The format for an output's name, by its extension (any case); null when
// the tool does not know it.
const SinkFormat *SinkFormatForName(const std::string &path);
// The format for an extension given alone ("flac", ".flac"); null if unknown.
const SinkFormat *SinkFormatForExtension(const std::string &extension);
// The extensions the tool writes, for messages: ".wav, .flac, ...".
std::string KnownOutputFormats();

// The effect's own WAVE format.
const SinkFormat *WaveSinkFormat();

}  // namespace quorbel

#endif  // QUORBEL_CONVERT_SINK_FORMATS_H
