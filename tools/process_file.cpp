// SPDX-License-Identifier: MIT
// One file through the effect: open, inspect, rewrite or convert when
// needed, call Quorbel, and say what failed in one line.
#include "process_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "effect/sample_loop.h"
#include "media/frame_sink.h"
#include "media/frame_source.h"
#include "media/media_loop.h"
#include "media/output_commit.h"
#include "media/well_formed.h"
#include "names.h"
#include "quorbel.h"
#include "stream.h"
#include "wave/wav_header.h"

namespace quorbel_tool {

using quorbel::AbandonMediaOutput;
using quorbel::CanonicalLayout;
using quorbel::CloseFrameSink;
using quorbel::CloseFrameSource;
using quorbel::CommitMediaOutput;
using quorbel::FinishFrameSink;
using quorbel::FrameSink;
using quorbel::FrameSource;
using quorbel::InputKind;
using quorbel::InspectInput;
using quorbel::InspectStreamHeader;
using quorbel::KnownOutputFormats;
using quorbel::LoopEnd;
using quorbel::LoopInput;
using quorbel::MediaOutput;
using quorbel::OpenFrameSink;
using quorbel::OpenFrameSource;
using quorbel::OpenMediaOutput;
using quorbel::RunMediaLoop;
using quorbel::SinkErrno;
using quorbel::SinkError;
using quorbel::SinkFormat;
using quorbel::SinkFormatForExtension;
using quorbel::SinkFormatForName;
using quorbel::SinkSettings;
using quorbel::SourceRemux;
using quorbel::SourceDecodes;
using quorbel::SourceError;
using quorbel::SourceFormat;
using quorbel::SourceWarning;
using quorbel::StreamLayout;
using quorbel::WaveSinkFormat;
using quorbel::WriteCanonicalCopy;
namespace {

const char STDIN_NAME[] = "standard input";
const char STDOUT_NAME[] = "standard output";

void AddLine(std::string *messages, const std::string &line) { *messages += "quorbel: " + line + "\n"; }

// ------------------------------------------------------- temporary files ---

// A private temporary file under $TMPDIR (or /tmp).  Where the system
// allows it, it never has a name (O_TMPFILE), or loses it as soon as it is
// created, and others open it through its descriptor: nothing is left
// behind however the process ends.
struct TempFile {
    int fd = -1;
    std::string folder;  // a folder of its own (mode 0700), while named
    std::string file;    // its name, while named
};

const char *TempBase() {
    const char *base = std::getenv("TMPDIR");
    return base == nullptr || base[0] == '\0' ? "/tmp" : base;
}

std::string TempName() { return std::string("a temporary file under ") + Quoted(TempBase()); }

void RemoveTempFile(TempFile *temp) {
    if (!temp->file.empty()) unlink(temp->file.c_str());
    if (!temp->folder.empty()) rmdir(temp->folder.c_str());
    temp->file.clear();
    temp->folder.clear();
    if (temp->fd >= 0) close(temp->fd);
    temp->fd = -1;
}

// `forName`: the quoted name of the file it is a copy of, for messages.
bool CreateTempFile(TempFile *temp, const std::string &forName, std::string *error) {
    const std::string base = TempBase();
#ifdef O_TMPFILE
    const int unnamed = open(base.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (unnamed >= 0 && !PathOfDescriptor(unnamed).empty()) {
        temp->fd = unnamed;
        return true;
    }
    if (unnamed >= 0) close(unnamed);
#endif
    std::string folder = base + "/quorbel-XXXXXX";
    if (mkdtemp(&folder[0]) == nullptr) {
        *error = "cannot create a temporary folder in " + Quoted(base.c_str()) + " (for the copy of " + forName +
                 "): " + std::strerror(errno);
        return false;
    }
    temp->folder = folder;
    std::string file = folder + "/input-XXXXXX";
    temp->fd = mkostemp(&file[0], O_CLOEXEC);
    if (temp->fd < 0) {
        *error = "cannot create a temporary file in " + Quoted(base.c_str()) + " (for the copy of " + forName +
                 "): " + std::strerror(errno);
        RemoveTempFile(temp);
        return false;
    }
    temp->file = file;
    if (!PathOfDescriptor(temp->fd).empty()) {
        unlink(temp->file.c_str());
        rmdir(temp->folder.c_str());
        temp->file.clear();
        temp->folder.clear();
    }
    return true;
}

// The path the effect opens for the file on `fd`; `name` where the system
// has no path for a descriptor and it is a name the effect takes (UTF-8),
// else "".
std::string PathForEffect(int fd, const std::string &name) {
    const std::string byFd = PathOfDescriptor(fd);
    std::wstring wide;
    if (!byFd.empty()) return byFd;
    return !name.empty() && DecodeUtf8(name.c_str(), &wide) ? name : "";
}

// ----------------------------------------------------------------- input ---

struct Input {
    int fd = -1;
    std::string name;    // for messages
    TempFile copy;       // standard input read from a stream
    bool pipe = false;   // standard input, decoded as it is read (fd is
                         // standard input's, and `prefix` its first bytes)
    std::string prefix;
};

void CloseInput(Input *in) {
    if (in->copy.fd < 0 && in->fd >= 0 && !in->pipe) close(in->fd);
    in->fd = -1;
    RemoveTempFile(&in->copy);
}

// Standard input read into a temporary file, after `prefix` (what has been
// read of it already): a canonical stream, up to the samples its header
// declares (`limit` bytes in all).
bool CopyStandardInput(Input *in, const std::string &prefix, uint64_t limit, std::string *error) {
    if (!CreateTempFile(&in->copy, STDIN_NAME, error)) return false;
    if (!prefix.empty() && write(in->copy.fd, prefix.data(), prefix.size()) != ssize_t(prefix.size())) {
        *error = "cannot write " + TempName() + " (the copy of " + STDIN_NAME + "): " + std::strerror(errno);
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
        for (ssize_t done = 0; done < got;) {
            const ssize_t n = write(in->copy.fd, block + done, size_t(got - done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *error = "cannot write " + TempName() + " (the copy of " + STDIN_NAME + "): " + std::strerror(errno);
                return false;
            }
            done += n;
        }
    }
    in->fd = in->copy.fd;
    return true;
}

// `prefix`: bytes already read from standard input.
bool OpenInput(const char *path, const std::string &prefix, Input *in, std::string *error) {
    if (NamesStandardInput(path)) {
        in->name = STDIN_NAME;
        if (isatty(STDIN_FILENO) == 1) {
            *error = "standard input is a terminal; give an input file, or redirect standard input";
            return false;
        }
        struct stat st;
        if (prefix.empty() && fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) &&
            lseek(STDIN_FILENO, 0, SEEK_CUR) == 0) {
            in->fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
            if (in->fd >= 0) return true;
        }
        // A stream is judged from its first bytes: a canonical one is copied
        // as far as its header declares; any other is decoded as it is read.
        std::string head = prefix;
        while (head.size() < size_t(quorbel::WAV_HEADER_SIZE)) {
            char more[quorbel::WAV_HEADER_SIZE];
            const ssize_t n = read(STDIN_FILENO, more, size_t(quorbel::WAV_HEADER_SIZE) - head.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *error = std::string("cannot read ") + STDIN_NAME + ": " + std::strerror(errno);
                return false;
            }
            if (n == 0) break;
            head.append(more, size_t(n));
        }
        StreamLayout layout;
        const InputKind kind = InspectStreamHeader(reinterpret_cast<const unsigned char *>(head.data()), head.size(),
                                                   STDIN_NAME, &layout, error);
        if (kind == InputKind::FAILED) return false;
        if (kind == InputKind::OTHER) {
            in->pipe = true;
            in->fd = STDIN_FILENO;
            in->prefix = head;
            return true;
        }
        // A canonical stream is copied no further than its header declares,
        // and one of unknown length no further than a WAVE file holds.
        const uint64_t limit = quorbel::WAV_HEADER_SIZE +
                               (layout.dataBytes == UINT64_MAX ? uint64_t(0xFFFFFFFFu) : layout.dataBytes);
        return CopyStandardInput(in, head, limit, error);
    }
    in->name = Quoted(path);
    // O_NONBLOCK keeps a FIFO without a writer from hanging; it is refused below.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open input " + in->name + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    const char *reason = nullptr;
    if (fstat(fd, &st) != 0)
        reason = std::strerror(errno);
    else if (S_ISDIR(st.st_mode))
        reason = std::strerror(EISDIR);
    else if (!S_ISREG(st.st_mode))
        reason = "not a regular file (for a stream, use - and standard input)";
    if (reason != nullptr) {
        *error = "cannot open input " + in->name + ": " + reason;
        close(fd);
        return false;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    in->fd = fd;
    return true;
}

// ---------------------------------------------------------------- output ---

// Copies what the effect writes into a pipe to the real standard output.
// On a failed write it closes the pipe, so that the effect's next write
// fails too.
struct Copier {
    int from = -1;  // read end of the effect's pipe
    int to = -1;    // the real standard output
    int error = 0;  // errno of a failed read or write
    pthread_t thread;
    bool running = false;
};

void *RunCopier(void *argument) {
    Copier *c = static_cast<Copier *>(argument);
    char block[65536];
    for (;;) {
        const ssize_t got = read(c->from, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got < 0) c->error = errno;
            break;
        }
        ssize_t done = 0;
        while (done < got) {
            const ssize_t n = write(c->to, block + done, size_t(got - done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            done += n;
        }
        if (done < got) {
            c->error = errno;
            break;
        }
    }
    close(c->from);
    c->from = -1;
    return nullptr;
}

// An output whose name the effect cannot take (not UTF-8): the effect is
// given a path through a descriptor of its folder, or of the file itself
// when it exists, so that it still replaces the file in its own way; a new
// file is written under a name of UTF-8 and renamed once complete.
struct OutputAlias {
    int folder = -1;
    int target = -1;
    std::string base;      // the output's last component
    std::string tempName;  // in `folder`, when the output is new
};

void ReleaseAlias(OutputAlias *a, bool removeTemp) {
    if (removeTemp && !a->tempName.empty()) unlinkat(a->folder, a->tempName.c_str(), 0);
    if (a->target >= 0) close(a->target);
    if (a->folder >= 0) close(a->folder);
    a->target = a->folder = -1;
    a->tempName.clear();
}

bool PrepareAlias(const char *output, OutputAlias *a, std::string *path, std::string *error) {
    const std::string whole = output;
    const size_t slash = whole.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : whole.substr(0, slash);
    a->base = slash == std::string::npos ? whole : whole.substr(slash + 1);
#ifdef O_PATH
    const int folderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
    const int folderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
    a->folder = open(folder.c_str(), folderFlags);
    if (a->folder < 0) {
        *error = "cannot create output " + Quoted(output) + ": " + std::strerror(errno);
        return false;
    }
    const std::string folderPath = PathOfDescriptor(a->folder);
    if (folderPath.empty()) {
        *error = "cannot create output " + Quoted(output) + ": its name is not UTF-8, and /proc is not mounted";
        return false;
    }
    std::wstring wide;
    struct stat st;
    if (DecodeUtf8(a->base.c_str(), &wide) || a->base.empty()) {
        *path = folderPath + "/" + a->base;
    } else if (fstatat(a->folder, a->base.c_str(), &st, 0) == 0) {
        a->target = openat(a->folder, a->base.c_str(), folderFlags & ~O_DIRECTORY);
        if (a->target < 0) {
            *error = "cannot create output " + Quoted(output) + ": " + std::strerror(errno);
            return false;
        }
        *path = PathOfDescriptor(a->target);
    } else {
        uint64_t noise = 0;
        if (getrandom(&noise, sizeof noise, GRND_NONBLOCK) != ssize_t(sizeof noise))
            noise = uint64_t(getpid()) << 32 ^ uint64_t(time(nullptr));
        char name[64];
        std::snprintf(name, sizeof name, ".quorbel-%016llx.new", static_cast<unsigned long long>(noise));
        a->tempName = name;
        *path = folderPath + "/" + a->tempName;
    }
    return true;
}

// ---------------------------------------------------------------- report ---

void ReportFailure(int result, int why, const std::string &inputName, const std::string &outputName,
                   std::string *messages) {
    switch (result) {
    case QUORBEL_ERR_INPUT_OPEN:
        AddLine(messages, "cannot open input " + inputName + ": " +
                              (why == EINVAL ? "not a regular file" : std::strerror(why)));
        break;
    case QUORBEL_ERR_INPUT_FORMAT:
        AddLine(messages, inputName + " is not a WAVE file: shorter than 44 bytes or 0 channels");
        break;
    case QUORBEL_ERR_INPUT_READ:
        AddLine(messages, "cannot read input " + inputName + ": " + std::strerror(why));
        break;
    case QUORBEL_ERR_OUTPUT_OPEN:
        AddLine(messages, "cannot create output " + outputName + ": " + std::strerror(why));
        break;
    case QUORBEL_ERR_OUTPUT_WRITE:
        AddLine(messages, "cannot write output " + outputName + " (from " + inputName + "): " + std::strerror(why));
        break;
    default:
        AddLine(messages, inputName + " -> " + outputName + ": " + QuorbelResultText(result));
        break;
    }
}

// Calls the effect with its reports where they belong and the audio for
// standard output through a copier.  Returns 0 or 1.
int RunEffect(const std::string &inputPath, const std::string &inputName, const char *output, bool quiet,
              std::string *messages) {
    const bool toStdout = NamesStandardOutput(output);
    const std::string outputName = toStdout ? STDOUT_NAME : Quoted(output);
    std::string outputPath = output, error;
    OutputAlias alias;
    Copier copier;
    int pipeWrite = -1;
    std::wstring wideOutput;
    if (toStdout) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            AddLine(messages, std::string("cannot write ") + STDOUT_NAME + ": " + std::strerror(errno));
            return 1;
        }
        copier.from = ends[0];
        pipeWrite = ends[1];
        outputPath = PathOfDescriptor(pipeWrite);
        if (outputPath.empty()) outputPath = "/dev/fd/" + std::to_string(pipeWrite);
    } else if (!DecodeUtf8(output, &wideOutput) && !PrepareAlias(output, &alias, &outputPath, &error)) {
        ReleaseAlias(&alias, false);
        AddLine(messages, error);
        return 1;
    }
    std::wstring wideInput;
    DecodeUtf8(inputPath.c_str(), &wideInput);
    DecodeUtf8(outputPath.c_str(), &wideOutput);

    std::fflush(stdout);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (toStdout) {
        // The audio keeps the real standard output; the reports get fd 1.
        std::signal(SIGPIPE, SIG_IGN);
        copier.to = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        dup2(quiet && null >= 0 ? null : STDERR_FILENO, STDOUT_FILENO);
        copier.running = copier.to >= 0 && pthread_create(&copier.thread, nullptr, RunCopier, &copier) == 0;
        if (!copier.running) {
            AddLine(messages, std::string("cannot write ") + STDOUT_NAME + ": " + std::strerror(errno));
            close(copier.from), close(pipeWrite);
            return 1;
        }
    } else if (quiet && null >= 0) {
        dup2(null, STDOUT_FILENO);
    }
    if (null >= 0) close(null);

    errno = 0;
    const int result = Quorbel(wideInput.c_str(), wideOutput.c_str());
    int why = errno;
    std::fflush(stdout);
    int status = result == QUORBEL_OK ? 0 : 1;
    if (toStdout) {
        close(pipeWrite);
        pthread_join(copier.thread, nullptr);
        if (copier.error != 0) {
            AddLine(messages, std::string("cannot write ") + STDOUT_NAME + " (from " + inputName +
                                  "): " + std::strerror(copier.error));
            return 1;
        }
    }
    if (result == QUORBEL_OK && !alias.tempName.empty() &&
        renameat(alias.folder, alias.tempName.c_str(), alias.folder, alias.base.c_str()) != 0) {
        why = errno;
        AddLine(messages, "cannot write output " + outputName + " (from " + inputName + "): " + std::strerror(why));
        status = 1;
    } else if (result == QUORBEL_OK) {
        alias.tempName.clear();
    }
    ReleaseAlias(&alias, true);
    if (result != QUORBEL_OK) ReportFailure(result, why, inputName, outputName, messages);
    return status;
}

// ------------------------------------------------------- through a sink ---

// Prints the effect's two reports for `info` where the effect would.
void PrintReports(const quorbel::WavInfo &info, bool toStdout, bool quiet) {
    if (quiet) return;
    char text[quorbel::WAV_REPORT_CAPACITY];
    FILE *stream = toStdout ? stderr : stdout;
    quorbel::FormatInputReport(info, text);
    std::fputs(text, stream);
    quorbel::FormatOutputReport(info, text);
    std::fputs(text, stream);
    std::fflush(stream);
}

// What the sample loop reads in RunThroughSink.
struct SinkInput {
    FrameSource *source = nullptr;  // decoded frames, or
    int canonicalFd = -1;           // a canonical file read under the effect's rules
    SourceFormat format = {};
};

// Runs the sample loop from `input` into the sink of `format` writing
// `output`.  Returns 0 or 1.
int RunThroughSink(SinkInput *input, const std::string &inputName, const char *output, const SinkFormat *format,
                   bool quiet, std::string *messages) {
    const bool toStdout = NamesStandardOutput(output);
    const std::string outputName = toStdout ? STDOUT_NAME : Quoted(output);
    LoopInput loop;
    if (input->source != nullptr) {
        loop.source = input->source;
        loop.info.channels = uint16_t(input->format.channels);
        loop.info.sampleRate = int32_t(input->format.sampleRate);
    } else {
        const int fd = fcntl(input->canonicalFd, F_DUPFD_CLOEXEC, 3);
        loop.canonical = fd >= 0 && lseek(fd, 0, SEEK_SET) == 0 ? fdopen(fd, "rb") : nullptr;
        if (loop.canonical == nullptr || !quorbel::ReadWavInfo(loop.canonical, &loop.info)) {
            AddLine(messages, "cannot read input " + inputName + ": " + std::strerror(errno));
            if (loop.canonical != nullptr) std::fclose(loop.canonical);
            else if (fd >= 0) close(fd);
            return 1;
        }
    }
    const uint32_t channels = loop.info.channels, rate = uint32_t(loop.info.sampleRate);

    MediaOutput file;
    if (toStdout) {
        std::signal(SIGPIPE, SIG_IGN);
        file.fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        file.direct = true;
        struct stat st;
        const int flags = fcntl(STDOUT_FILENO, F_GETFL);
        // Standard output redirected to a new file gets the true sizes.
        file.seekable = fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 &&
                        !(flags & O_APPEND) && lseek(STDOUT_FILENO, 0, SEEK_CUR) == 0;
    }
    if ((toStdout && file.fd < 0) || (!toStdout && !OpenMediaOutput(output, &file))) {
        AddLine(messages, "cannot create output " + outputName + ": " + std::strerror(errno));
        if (loop.canonical != nullptr) std::fclose(loop.canonical);
        return 1;
    }
    SinkSettings settings;
    settings.channels = channels;
    settings.sampleRate = rate;
    settings.remux = input->source != nullptr ? SourceRemux(input->source) : nullptr;
    std::string error;
    FrameSink *sink = OpenFrameSink(format, file.fd, file.seekable, settings, outputName, &error);
    quorbel::WavInfo report = {};
    LoopEnd end = LoopEnd::OUTPUT;
    if (sink != nullptr) {
        end = RunMediaLoop(loop, sink, toStdout && !file.seekable ? quorbel::SAMPLE_BLOCK_FRAMES_MIN
                                                                     : quorbel::SAMPLE_BLOCK_FRAMES,
                           nullptr, &report);
        if (end == LoopEnd::OK && !FinishFrameSink(sink)) end = LoopEnd::OUTPUT;
        if (end == LoopEnd::OUTPUT) error = SinkError(sink);
    }
    const int why = sink != nullptr ? SinkErrno(sink) : 0;
    const int readWhy = errno;
    CloseFrameSink(sink);
    if (loop.canonical != nullptr) std::fclose(loop.canonical);
    if (end == LoopEnd::OK) {
        if (toStdout ? close(file.fd) != 0 && errno != EINVAL : !CommitMediaOutput(&file)) {
            AddLine(messages, "cannot write output " + outputName + " (from " + inputName + "): " + std::strerror(errno));
            return 1;
        }
        if (input->source != nullptr) {
            const std::string warning = SourceWarning(input->source);
            if (!warning.empty()) AddLine(messages, warning);
        }
        PrintReports(report, toStdout, quiet);
        return 0;
    }
    if (toStdout) {
        close(file.fd);
    } else {
        AbandonMediaOutput(&file);
    }
    switch (end) {
    case LoopEnd::INPUT:
        AddLine(messages, input->source != nullptr ? SourceError(input->source)
                                                   : "cannot read input " + inputName + ": " + std::strerror(readWhy));
        break;
    case LoopEnd::MEMORY:
        AddLine(messages, inputName + " -> " + outputName + ": " + std::strerror(ENOMEM));
        break;
    default:
        if (sink == nullptr)
            AddLine(messages, "cannot write output " + outputName + " (from " + inputName + "): " + error);
        else if (why != 0)
            AddLine(messages, "cannot write output " + outputName + " (from " + inputName + "): " + std::strerror(why));
        else
            AddLine(messages, "cannot write output " + outputName + " (from " + inputName + "): " + error);
        break;
    }
    return 1;
}

// The format `output` asks for; null with one line in *messages when the
// tool does not write it.  Standard output, a name without an extension and
// an existing device or FIFO get the effect's WAVE.
const SinkFormat *OutputFormatFor(const char *output, const char *streamFormat, std::string *messages) {
    if (NamesStandardOutput(output)) {
        if (streamFormat == nullptr) return WaveSinkFormat();
        const SinkFormat *format = SinkFormatForExtension(streamFormat);
        struct stat st;
        const bool file = fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode);
        if (format != nullptr && !format->streams && !file) {
            AddLine(messages, std::string("cannot write ") + STDOUT_NAME + " as ." + format->extension +
                                  ": that format cannot be written to a pipe (name a file instead)");
            return nullptr;
        }
        if (format != nullptr && format->muxer != nullptr && !SourceDecodes()) {
            AddLine(messages, std::string("cannot write ") + STDOUT_NAME +
                                  ": this quorbel was built without FFmpeg's libraries and writes WAVE only");
            return nullptr;
        }
        return format;
    }
    const std::string path = output;
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = base.rfind('.');
    struct stat st;
    if (dot == std::string::npos || dot == 0 || (stat(output, &st) == 0 && !S_ISREG(st.st_mode)))
        return WaveSinkFormat();
    const SinkFormat *format = SinkFormatForName(path);
    if (format == nullptr) {
        AddLine(messages, "cannot write " + Quoted(output) + ": quorbel does not know the format '" +
                              base.substr(dot) + "' names; it writes " + KnownOutputFormats());
        return nullptr;
    }
    if (format->muxer != nullptr && !SourceDecodes()) {
        AddLine(messages, "cannot write " + Quoted(output) +
                              ": this quorbel was built without FFmpeg's libraries and writes WAVE (.wav) files only");
        return nullptr;
    }
    return format;
}

}  // namespace

int ProcessFile(const char *input, const char *output, const char *streamFormat, bool quiet, std::string *messages) {
    std::string error;
    if (NamesStandardOutput(output) && isatty(STDOUT_FILENO) == 1) {
        AddLine(messages, "standard output is a terminal; not writing audio there (redirect it, or name a file)");
        return 1;
    }
    const SinkFormat *format = OutputFormatFor(output, streamFormat, messages);
    if (format == nullptr) return 1;
    // A stream from a pipe to a pipe is processed as it arrives.
    std::string prefix;
    if (NamesStandardInput(input) && NamesStandardOutput(output) && StreamsStandardStreams()) {
        int status = 1;
        if (StreamStandardInput(format, quiet, &prefix, &status, messages) == StreamResult::DONE) return status;
    }
    Input in;
    if (!OpenInput(input, prefix, &in, &error)) {
        CloseInput(&in);
        AddLine(messages, error);
        return 1;
    }
    CanonicalLayout layout;
    const InputKind kind = in.pipe ? InputKind::OTHER : InspectInput(in.fd, in.name, &layout, &error);
    if (kind == InputKind::FAILED) {
        CloseInput(&in);
        AddLine(messages, error);
        return 1;
    }
    int status = 1;
    TempFile rewritten;
    if (kind == InputKind::OTHER) {
        SinkInput sinkInput;
        // A video's other streams are copied from a file, not from a pipe.
        sinkInput.source = OpenFrameSource(in.fd, !in.pipe, in.prefix, in.name, format->container && !in.pipe,
                                           &sinkInput.format, &error);
        if (sinkInput.source != nullptr) {
            status = RunThroughSink(&sinkInput, in.name, output, format, quiet, messages);
        } else {
            AddLine(messages, error);
        }
        CloseFrameSource(sinkInput.source);
    } else {
        // A canonical file: as it is when the effect gives a well-formed
        // output from it, else rewritten so that it does.
        int canonicalFd = -1;
        std::string effectInput;
        if (layout.direct) {
            canonicalFd = in.fd;
            if (format->muxer == nullptr) {
                effectInput =
                    PathForEffect(in.fd, in.copy.fd >= 0 ? in.copy.file : NamesStandardInput(input) ? "" : input);
                if (effectInput.empty())
                    error = "cannot open input " + in.name + ": its name is not UTF-8, and /proc is not mounted";
            }
        } else if (CreateTempFile(&rewritten, in.name, &error) &&
                   WriteCanonicalCopy(in.fd, layout, rewritten.fd, in.name, TempName(), &error)) {
            canonicalFd = rewritten.fd;
            if (format->muxer == nullptr)
                effectInput = rewritten.file.empty() ? PathOfDescriptor(rewritten.fd) : rewritten.file;
        } else {
            canonicalFd = -1;
        }
        if (format->muxer == nullptr) {
            // The effect's own WAVE: the library's call itself.
            if (!effectInput.empty()) {
                status = RunEffect(effectInput, in.name, output, quiet, messages);
            } else {
                AddLine(messages, error);
            }
        } else if (canonicalFd >= 0) {
            SinkInput sinkInput;
            sinkInput.canonicalFd = canonicalFd;
            status = RunThroughSink(&sinkInput, in.name, output, format, quiet, messages);
        } else {
            AddLine(messages, error);
        }
    }
    RemoveTempFile(&rewritten);
    CloseInput(&in);
    return status;
}

}  // namespace quorbel_tool
