// SPDX-License-Identifier: MIT
// One file through the effect (file_job.h): the standard streams made into
// a conversion's input and output; the conversion itself is src/convert's.
#include "file_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "convert/convert_file.h"
#include "convert/media_module.h"
#include "convert/convert_messages.h"
#include "convert/sink_formats.h"
#include "convert/temp_file.h"
#include "tool_messages.h"
#include "names.h"
#include "quorbel.h"
#include "stream.h"
#include "wave/fd_io.h"
#include "wave/wav_header.h"
#include "wave/well_formed.h"

namespace quorbel_tool {

using quorbel::ConvertError;
using quorbel::ConvertInput;
using quorbel::ConvertOptions;
using quorbel::ConvertOutput;
using quorbel::SinkFormat;

namespace {

// ------------------------------------------------------- standard input ---

// Standard input read into a temporary file, after `prefix` (what has been
// read of it already): a canonical stream, up to the samples its header
// declares (`limit` bytes in all).
bool CopyStandardInput(quorbel::TempFile *copy, const std::string &prefix, uint64_t limit, std::string *error) {
    if (!quorbel::CreateTempFile(copy, STDIN_NAME, error)) return false;
    const std::string copyFailed = "cannot write " + quorbel::TempName() + " (the copy of " + STDIN_NAME + "): ";
    if (!quorbel::WriteAll(copy->fd, prefix.data(), prefix.size())) {
        *error = copyFailed + std::strerror(errno);
        return false;
    }
    char block[65536];
    for (uint64_t copied = prefix.size(); copied < limit;) {
        const size_t want = limit - copied < sizeof block ? size_t(limit - copied) : sizeof block;
        const ssize_t got = read(STDIN_FILENO, block, want);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            *error = std::string("cannot read ") + STDIN_NAME + ": " + std::strerror(errno);
            return false;
        }
        if (got == 0) break;
        copied += uint64_t(got);
        if (!quorbel::WriteAll(copy->fd, block, size_t(got))) {
            *error = copyFailed + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// Standard input as a conversion's input, after `prefix` (bytes already
// read from it): a regular file as it is; a stream judged from its first
// bytes, a canonical one copied into *copy as far as its header declares,
// any other decoded as it is read.
bool OpenStandardInput(const std::string &prefix, ConvertInput *in, quorbel::TempFile *copy, std::string *error) {
    in->name = STDIN_NAME;
    in->file = "-";
    if (isatty(STDIN_FILENO) == 1) {
        *error = "standard input is a terminal; give an input file, or redirect standard input";
        return false;
    }
    struct stat st;
    if (prefix.empty() && fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) && lseek(STDIN_FILENO, 0, SEEK_CUR) == 0) {
        in->fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
        if (in->fd >= 0) return true;
    }
    std::string head = prefix;
    if (head.size() < size_t(quorbel::WAV_HEADER_SIZE)) {
        char more[quorbel::WAV_HEADER_SIZE];
        const ssize_t n = quorbel::ReadFull(STDIN_FILENO, more, size_t(quorbel::WAV_HEADER_SIZE) - head.size());
        if (n < 0) {
            *error = std::string("cannot read ") + STDIN_NAME + ": " + std::strerror(errno);
            return false;
        }
        head.append(more, size_t(n));
    }
    quorbel::StreamLayout layout;
    const quorbel::InputKind kind = quorbel::InspectStreamHeader(reinterpret_cast<const unsigned char *>(head.data()),
                                                                 head.size(), STDIN_NAME, &layout, error);
    if (quorbel::InputFailed(kind)) return false;
    if (kind == quorbel::InputKind::OTHER) {
        in->pipe = true;
        in->fd = STDIN_FILENO;
        in->prefix = head;
        return true;
    }
    // A canonical stream is copied no further than its header declares,
    // and one of unknown length no further than a WAVE file holds.
    const uint64_t limit =
        quorbel::WAV_HEADER_SIZE + (layout.dataBytes == UINT64_MAX ? uint64_t(0xFFFFFFFFu) : layout.dataBytes);
    if (!CopyStandardInput(copy, head, limit, error)) return false;
    in->fd = copy->fd;
    return true;
}

// ------------------------------------------------------ standard output ---

// True when standard output is a regular file whose bytes can be rewritten
// where the output starts (*start, its offset): not a pipe, a device or a
// file opened for appending, where every write lands at its end.
bool StandardOutputRewritable(int64_t *start) {
    struct stat st;
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || (flags & O_APPEND)) return false;
    const off_t at = lseek(STDOUT_FILENO, 0, SEEK_CUR);
    if (at < 0) return false;
    *start = int64_t(at);
    return true;
}

// Standard output's format: `streamFormat`, or WAVE; null with one line in
// *messages when it cannot be written there.
const SinkFormat *StdoutFormat(const char *streamFormat, std::string *messages) {
    if (streamFormat == nullptr) return quorbel::WaveSinkFormat();
    const SinkFormat *format = quorbel::SinkFormatForExtension(streamFormat);
    struct stat st;
    int64_t start = 0;
    if (format != nullptr && !format->streams && !StandardOutputRewritable(&start)) {
        const bool file = fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode);
        AddLine(messages, std::string("cannot write ") + STDOUT_NAME + " as ." + format->extension + ": " +
                              (file ? "that format's header is rewritten once the audio is written, which a file "
                                      "opened for appending (>>) cannot take (name a file instead)"
                                    : "that format cannot be written to a pipe (name a file instead)"));
        return nullptr;
    }
    if (format != nullptr && format->muxer != nullptr && !quorbel::MediaFormatsBuilt()) {
        AddLine(messages, StdoutFailure("", "this quorbel was built without FFmpeg's libraries and writes WAVE only"));
        return nullptr;
    }
    return format;
}

// Standard output as a conversion's output: a descriptor of its own, the
// true sizes rewritten at the end where it is a regular file that can be
// rewritten, from where the output starts in it.  The
// reports then go to standard error: descriptor 1 is pointed there.
bool OpenStandardOutput(ConvertOutput *out, std::string *messages) {
    std::signal(SIGPIPE, SIG_IGN);  // a reader that has gone is a failed write
    out->name = STDOUT_NAME;
    out->file = "-";
    out->fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (out->fd < 0) {
        AddLine(messages, std::string("cannot create output ") + STDOUT_NAME + ": " + std::strerror(errno));
        return false;
    }
    out->seekable = StandardOutputRewritable(&out->start);
    std::fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    return true;
}

}  // namespace

namespace {

// A warning said as soon as it is known (a file cut short, before the
// padding that may take a while), on this worker's standard error.
void WarnNow(void *, const std::string &line) { SayNow(line); }

}  // namespace

int RunFileJob(const char *input, const char *output, const char *streamFormat, const quorbel::LiveControls &controls,
               bool quiet, std::string *messages) {
    const bool fromStdin = NamesStandardInput(input), toStdout = NamesStandardOutput(output);
    ConvertOptions options;
    options.reports = !quiet;
    options.controls = controls;
    options.warn = WarnNow;
    // An output in another format than WAVE loads the media module before
    // any file is made: a module that cannot be loaded leaves nothing
    // behind, even when the loading ends the process (codecs_loader.cpp).
    const SinkFormat *named = toStdout ? (streamFormat != nullptr ? quorbel::SinkFormatForExtension(streamFormat) : nullptr)
                                       : quorbel::SinkFormatForName(output);
    std::string unused;
    if (named != nullptr && named->muxer != nullptr) quorbel::PreloadMediaCodecs(&unused);
    ConvertError error;
    if (!fromStdin && !toStdout) {
        const int result = quorbel::ConvertFile(input, output, options, &error);
        AddConvertLines(messages, error);
        return result == QUORBEL_OK ? 0 : 1;
    }
    if (toStdout && isatty(STDOUT_FILENO) == 1) {
        AddLine(messages, "standard output is a terminal; not writing audio there (redirect it, or name a file)");
        return 1;
    }
    const SinkFormat *format = toStdout ? StdoutFormat(streamFormat, messages)
                                        : quorbel::OutputFormatFor(output, nullptr, &error);
    if (format == nullptr) {
        AddConvertLines(messages, error);
        return 1;
    }
    // A stream from a pipe to a pipe is processed as it arrives.
    std::string prefix;
    if (fromStdin && toStdout && StreamsStandardStreams()) {
        int status = 1;
        if (StreamStandardInput(format, controls, quiet, &prefix, &status, messages) == StreamResult::DONE)
            return status;
    }
    ConvertInput in;
    quorbel::TempFile copy;
    std::string line;
    const bool opened = fromStdin ? OpenStandardInput(prefix, &in, &copy, &line)
                                  : quorbel::OpenInputFile(input, &in, &error);
    int status = 1;
    if (!opened) {
        if (fromStdin) AddLine(messages, line);
        AddConvertLines(messages, error);
    } else {
        ConvertOutput out;
        if (toStdout ? OpenStandardOutput(&out, messages) : true) {
            if (!toStdout) {
                out.path = output;
                out.name = quorbel::Quoted(output);
                out.file = output;
            }
            status = quorbel::Convert(in, out, format, options, &error) == QUORBEL_OK ? 0 : 1;
            AddConvertLines(messages, error);
        }
    }
    if (in.fd >= 0 && in.fd != copy.fd && !in.pipe) close(in.fd);
    quorbel::RemoveTempFile(&copy);
    return status;
}

}  // namespace quorbel_tool
