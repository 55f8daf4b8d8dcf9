// Getting an input file into the one layout the effect reads: a RIFF/WAVE
// file whose 16-byte "fmt " chunk declares 16-bit PCM and whose "data" chunk
// starts at byte 36, so that the samples start at byte 44.
#ifndef QUORBEL_TOOLS_AUDIO_INPUT_H
#define QUORBEL_TOOLS_AUDIO_INPUT_H

#include <string>

namespace quorbel_tool {

// True when this build converts other layouts and formats (libsndfile).
bool CanConvert();

// What an input turned out to be.
enum class InputKind {
    CANONICAL,  // handed to the effect as it is
    OTHER,      // needs ConvertToCanonical
    FAILED,     // could not be opened or read; *error says why
};

// Opens `path` and looks at its first 44 bytes.  On CANONICAL and OTHER,
// *fd is the open file (the caller closes it); on FAILED, *fd is -1 and
// *error holds one line naming the file and the reason.
InputKind InspectInput(const char *path, int *fd, std::string *error);

// Decodes the audio file open on `inputFd` (any format libsndfile reads) and
// writes it to `outputFd` as a canonical 16-bit PCM WAVE file with the same
// channel count and sample rate.  Integer samples are scaled to 16 bits the
// way libsndfile's sf_read_short does; floating-point samples in -1..1 are
// multiplied by 32768, rounded to nearest and clipped to -32768..32767
// (libsndfile's clipping float-to-16-bit conversion, which gives back a
// 16-bit source exactly).  `name` is the file's name for messages.  Returns
// false with one line in *error when the file cannot be decoded or written.
bool ConvertToCanonical(int inputFd, const char *name, int outputFd, std::string *error);

}  // namespace quorbel_tool

#endif  // QUORBEL_TOOLS_AUDIO_INPUT_H
