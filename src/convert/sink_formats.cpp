// SPDX-License-Identifier: MIT
// The formats an output's name can ask for (sink_formats.h): a table that
// needs none of FFmpeg's libraries, so that a usage error or a canonical
// WAVE output is told apart without loading them.
#include "convert/sink_formats.h"

namespace quorbel {
namespace {

// The formats written, in the order messages list them.  Opus is always
// encoded at 48 kHz (the processed audio is resampled on its way to the
// encoder); the other lossy encoders take the input's rate where they can.
const SinkFormat FORMATS[] = {
    {"wav", nullptr, true, false},   {"flac", "flac", true, false},   {"mp3", "mp3", true, false},
    {"ogg", "ogg", true, false},     {"oga", "ogg", true, false},     {"opus", "opus", true, false},
    {"m4a", "ipod", false, false},   {"aif", "aiff", false, false},   {"aiff", "aiff", false, false},
    {"caf", "caf", false, false},    {"mka", "matroska", true, false}, {"mp4", "mp4", false, true},
    {"mov", "mov", false, true},     {"mkv", "matroska", true, true}, {"webm", "webm", true, true},
};

std::string Lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

}  // namespace

const SinkFormat *SinkFormatForExtension(const std::string &extension) {
    const std::string e = Lower(!extension.empty() && extension[0] == '.' ? extension.substr(1) : extension);
    for (const SinkFormat &f : FORMATS)
        if (e == f.extension) return &f;
    return nullptr;
}

const SinkFormat *SinkFormatForName(const std::string &path) {
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = base.rfind('.');
    if (dot == std::string::npos || dot == 0) return nullptr;
    return SinkFormatForExtension(base.substr(dot + 1));
}

std::string KnownOutputFormats() {
    std::string list;
    for (const SinkFormat &f : FORMATS) list += (list.empty() ? "." : ", .") + std::string(f.extension);
    return list;
}

const SinkFormat *WaveSinkFormat() { return &FORMATS[0]; }

}  // namespace quorbel
