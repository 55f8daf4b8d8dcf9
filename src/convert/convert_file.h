/* SPDX-License-Identifier: MIT */
// One file converted, as `quorbel INPUT OUTPUT` converts it: the input in
// any format the media code reads, the output in the format its name asks
// for, the same bytes the tool writes, the same one-line message when it
// fails.  Every call has its own state: calls may run on several threads at
// once.
#ifndef QUORBEL_CONVERT_CONVERT_FILE_H
#define QUORBEL_CONVERT_CONVERT_FILE_H

#include <csignal>
#include <cstdint>
#include <string>

#include "live/robot_voice.h"

namespace quorbel {

struct SinkFormat;
struct WaveStreamFormat;

// Results of a conversion besides the QUORBEL_ values of quorbel.h
// (QUORBEL_OK, QUORBEL_ERR_INPUT_OPEN, QUORBEL_ERR_INPUT_READ,
// QUORBEL_ERR_INPUT_FORMAT, QUORBEL_ERR_OUTPUT_OPEN, QUORBEL_ERR_OUTPUT_WRITE,
// QUORBEL_ERR_NO_MEMORY, with errno in `why`).
constexpr int CONVERT_ERR_FORMAT = 21;     // the output's name (or the format asked
                                           // for) is no format this build writes
constexpr int CONVERT_ERR_NOT_AUDIO = 22;  // the input is not audio it reads, or none
                                           // of it could be decoded
constexpr int CONVERT_ERR_LAYOUT = 23;     // the input's layout is one the output
                                           // cannot hold (0 Hz, 32768 channels, 4 GiB
                                           // of samples, more channels than its
                                           // encoder takes)
constexpr int CONVERT_ERR_TEMPORARY = 24;  // a temporary file could not be made or written
constexpr int CONVERT_ERR_STOPPED = 25;    // *stop was set: nothing was written
constexpr int CONVERT_ERR_PITCH = 26;      // the pitch in hertz has no pulse period
                                           // in range at the input's rate

struct ConvertOptions {
    const char *format = nullptr;  // an extension ("flac") for the output's
                                   // format in place of its name's, or null
    bool reports = true;           // print the two reports on standard output
    std::string *reportsTo = nullptr;  // with reports: append them here instead
    const volatile sig_atomic_t *stop = nullptr;  // looked at between blocks;
                                                  // set: the call ends, nothing
                                                  // written (null: no flag)
    LiveControls controls;         // the effect's controls (live/robot_voice.h);
                                   // at the defaults, the library's effect
    // With `warn`, a warning about the input known before its samples are
    // processed (a file cut short, said before its padding is written) is
    // given to warn(warnContext, line) then, instead of in
    // ConvertError::warning once the output is done.
    void (*warn)(void *context, const std::string &line) = nullptr;
    void *warnContext = nullptr;
    const EngineFeed *feed = nullptr;  // the engine frames of the library's call
                                       // on a canonical input go through it, when
                                       // set (convert_many.h)
};

struct ConvertError {
    int result = 0;        // QUORBEL_OK, a QUORBEL_ERR_ value or a CONVERT_ERR_ value
    int why = 0;           // errno of the failure, or 0
    std::string message;   // the failure in one line, as the tool prints it
                           // after "quorbel: "; empty on success
    std::string file;      // the file the line is about (a path as given)
    std::string warning;   // on success, a line about the input (cut short,
                           // damaged), else empty
    LiveReport live = {};  // on success, what the effect met: samples held at
                           // full scale, a silent chosen channel
    std::string inputName; // on success, the input as the lines name it
    uint32_t channels = 0;    // the input's channels, once known (the
                              // frames a warning's samples make)
    uint32_t sampleRate = 0;  // the input's rate, once known (for a front
                              // end's own words of CONVERT_ERR_PITCH)
};

// Converts the file at `inputPath` into `outputPath` (native paths: bytes on
// POSIX; not "-").  `outputPath` may be `inputPath` itself; it is replaced
// only when the whole output has been written.  Returns error->result.
int ConvertFile(const char *inputPath, const char *outputPath, const ConvertOptions &options, ConvertError *error);

// The lower entries, which the tool's standard streams use.  The input: a
// regular file, or a pipe decoded as it is read after `prefix` (its bytes
// read already).  The output: a native path, or a descriptor (standard
// output).
struct ConvertInput {
    int fd = -1;
    bool pipe = false;
    std::string prefix;
    std::string name;            // for messages, quoted
    std::string file;            // for ConvertError::file
};
struct ConvertOutput {
    const char *path = nullptr;  // a native path, or null: `fd`
    int fd = -1;                 // without a path: a descriptor Convert closes
    bool seekable = false;       // `fd` is a regular file whose bytes can be
                                 // rewritten from `start` (not opened for appending)
    int64_t start = 0;           // where the output starts in `fd`
    std::string name;            // for messages: 'x.flac' (quoted), "standard output"
    std::string file;            // for ConvertError::file
};

// The format the output at `path` is written in: `format` (an extension)
// when it is not null, else the one its name's extension asks for; WAVE for
// a name without one and for an existing device or FIFO.  Null, with
// *error set, when this build does not write it.
const SinkFormat *OutputFormatFor(const char *path, const char *format, ConvertError *error);

// Opens the regular file at `path` as *input (the caller closes input->fd).
// False with *error set.
bool OpenInputFile(const char *path, ConvertInput *input, ConvertError *error);

// Converts `input` into `output` in `format`: reports on standard output
// when options.reports (a caller writing audio to standard output points
// descriptor 1 elsewhere first).  Returns error->result.
int Convert(const ConvertInput &input, const ConvertOutput &output, const SinkFormat *format,
            const ConvertOptions &options, ConvertError *error);

// Converts the pipe `input` (input.pipe) as it arrives into output.fd (a
// pipe or a device, which this closes), in `format`, under the header of a
// stream of unknown length: its length is known at its end only.  With
// `wave`, input.fd is at the samples of a WAVE stream whose header has been
// read up to them (wave/well_formed.h); without, it is decoded after
// input.prefix.  The reports, of a stream of unknown length, on standard
// output when options.reports.  Returns error->result.
int ConvertStream(const ConvertInput &input, const WaveStreamFormat *wave, const ConvertOutput &output,
                  const SinkFormat *format, const ConvertOptions &options, ConvertError *error);

}  // namespace quorbel

#endif  // QUORBEL_CONVERT_CONVERT_FILE_H
