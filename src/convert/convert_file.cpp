// SPDX-License-Identifier: MIT
// One file converted (convert_file.h): the input inspected, a canonical
// file given to the library's call as it is or rewritten first, any other
// decoded; the output written by the library's call (the effect's own WAVE
// from a canonical input) or through a sink.
#include "convert/convert_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "effect/file_access.h"
#include "effect/process_file.h"
#include "effect/sample_loop.h"
#include "wave/fd_io.h"
#include "convert/sink_formats.h"
#include "media/frame_sink.h"
#include "media/frame_source.h"
#include "convert/media_loop.h"
#include "convert/media_module.h"
#include "convert/convert_messages.h"
#include "convert/output_commit.h"
#include "convert/temp_file.h"
#include "wave/well_formed.h"
#include "quorbel.h"
#include "wave/wav_header.h"

namespace quorbel {
namespace {

// Ends the call with one line about `file`.
int Fail(ConvertError *e, int result, int why, const std::string &message, const std::string &file) {
    e->result = result;
    e->why = why;
    e->message = message;
    e->file = file;
    return result;
}

int Done(ConvertError *e) {
    e->result = QUORBEL_OK;
    return QUORBEL_OK;
}

int Stopped(ConvertError *e, const ConvertInput &input, const ConvertOutput &output) {
    return Fail(e, CONVERT_ERR_STOPPED, EINTR, input.name + " -> " + output.name + ": stopped; nothing was written",
                output.file);
}

void CloseOutputFd(const ConvertOutput &output) {
    if (output.path == nullptr && output.fd >= 0) close(output.fd);
}

// Starts `voice` with the options' controls for an input at `sampleRate`;
// false with one line when the pitch in hertz has no period at that rate.
bool StartVoice(RobotVoice *voice, const ConvertOptions &options, uint32_t channels, uint32_t sampleRate,
                const ConvertInput &input, ConvertError *error) {
    error->channels = channels;
    error->sampleRate = sampleRate;
    if (StartRobotVoice(voice, &options.controls, double(sampleRate))) return true;
    char range[160];
    FormatHertzRange(range, sizeof range, options.controls.pitchHz, double(sampleRate));
    Fail(error, CONVERT_ERR_PITCH, 0, input.name + ": --pitch-hz " + range, input.file);
    return false;
}

// ---------------------------------------------------- the library's call ---

// Copies what the library's call writes into a pipe to the output's
// descriptor.  On a failed write it closes the pipe, so that the call's
// next write fails too.
struct Copier {
    int from = -1;  // read end of the call's pipe
    int to = -1;    // the output's descriptor
    int error = 0;  // errno of a failed read or write
    pthread_t thread;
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
        if (!WriteAll(c->to, block, size_t(got))) {
            c->error = errno;
            break;
        }
    }
    close(c->from);
    c->from = -1;
    return nullptr;
}

// The library's result as the tool says it.
std::string LibraryFailure(int result, int why, const std::string &inputName, const std::string &outputName) {
    switch (result) {
    case QUORBEL_ERR_INPUT_OPEN:
        return "cannot open input " + inputName + ": " + (why == EINVAL ? "not a regular file" : std::strerror(why));
    case QUORBEL_ERR_INPUT_FORMAT:
        return inputName + " is not a WAVE file: shorter than 44 bytes or 0 channels";
    case QUORBEL_ERR_INPUT_READ:
        return "cannot read input " + inputName + ": " + std::strerror(why);
    case QUORBEL_ERR_OUTPUT_OPEN:
        return "cannot create output " + outputName + ": " + std::strerror(why);
    case QUORBEL_ERR_OUTPUT_WRITE:
        return WriteFailure("output " + outputName, inputName, std::strerror(why));
    default:
        return inputName + " -> " + outputName + ": " + QuorbelResultText(result);
    }
}

// The library's call on the canonical file open on `inputFd`, its reports as
// the call prints them; an output without a path gets the call's output
// through a pipe.
int CallLibrary(int inputFd, const ConvertInput &input, const ConvertOutput &output,
                const ConvertOptions &options, RobotVoice *voice, ConvertError *error) {
    Copier copier;
    int pipeWrite = -1;
    std::string outputPath = output.path != nullptr ? output.path : "";
    if (output.path == nullptr) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            const int why = errno;
            CloseOutputFd(output);
            return Fail(error, QUORBEL_ERR_OUTPUT_OPEN, why, WriteFailure(output.name, "", std::strerror(why)),
                        output.file);
        }
        copier.from = ends[0];
        copier.to = output.fd;
        pipeWrite = ends[1];
        outputPath = PathOfDescriptor(pipeWrite);
        if (outputPath.empty()) outputPath = "/dev/fd/" + std::to_string(pipeWrite);
        const int started = pthread_create(&copier.thread, nullptr, RunCopier, &copier);
        if (started != 0) {
            close(copier.from), close(pipeWrite);
            CloseOutputFd(output);
            return Fail(error, QUORBEL_ERR_OUTPUT_OPEN, started, WriteFailure(output.name, "", std::strerror(started)),
                        output.file);
        }
    }
    const NativePath nativeOut = {&outputPath[0]};
    FrameStep step = RobotVoiceStep(voice);
    step.wholeIntervals = options.feed != nullptr;  // the feed's lanes run whole blocks
    voice->feed = options.feed;
    errno = 0;
    ReportText reports = {};
    const int result = ProcessDescriptor(inputFd, nativeOut, options.reports, options.stop, &step,
                                         options.reportsTo != nullptr ? &reports : nullptr);
    const int why = errno;
    if (options.reportsTo != nullptr) options.reportsTo->append(reports.text, reports.length);
    voice->feed = nullptr;
    if (options.reports) std::fflush(stdout);
    if (pipeWrite >= 0) {
        close(pipeWrite);
        pthread_join(copier.thread, nullptr);
        CloseOutputFd(output);
        if (copier.error != 0)
            return Fail(error, QUORBEL_ERR_OUTPUT_WRITE, copier.error,
                        WriteFailure(output.name, input.name, std::strerror(copier.error)), output.file);
    }
    if (result == SAMPLE_LOOP_STOPPED) return Stopped(error, input, output);
    if (result == QUORBEL_OK) return Done(error);
    const bool aboutOutput = result == QUORBEL_ERR_OUTPUT_OPEN || result == QUORBEL_ERR_OUTPUT_WRITE;
    return Fail(error, result, why, LibraryFailure(result, why, input.name, output.name),
                aboutOutput ? output.file : input.file);
}

// ------------------------------------------------------- through a sink ---

// A report's text: on standard output, or appended to *to.
void SayReport(const char *text, std::string *to) {
    if (to != nullptr) {
        to->append(text);
        return;
    }
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// What a report's first line names: the library's own words for a WAVE it
// reads or writes ("Wave data is", "Output WAVE data is"); an output of
// another format by its extension ("Output M4A data is"); a decoded input
// as a WAVE when it is one, else by its name's extension where the tool knows
// it ("M4A data is"), else as decoded ("Decoded data is": a pipe, a name
// without a known extension).
const char LIBRARY_INPUT_WORD[] = "Wave";
const char LIBRARY_OUTPUT_WORD[] = "WAVE";

std::string UpperCase(const char *text) {
    std::string upper = text;
    for (char &c : upper)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return upper;
}

// True when the input's first bytes are a RIFF WAVE's (a pipe's from its
// prefix, a file's read at offset 0).
bool HoldsWave(const ConvertInput &input) {
    char head[12] = {};
    size_t got = 0;
    if (input.pipe) {
        got = std::min(input.prefix.size(), sizeof head);
        std::memcpy(head, input.prefix.data(), got);
    } else {
        const ssize_t read = pread(input.fd, head, sizeof head, 0);
        got = read > 0 ? size_t(read) : 0;
    }
    return got == sizeof head && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0;
}

std::string DecodedInputWord(const ConvertInput &input) {
    if (HoldsWave(input)) return LIBRARY_INPUT_WORD;
    const SinkFormat *named = input.pipe ? nullptr : SinkFormatForName(input.file);
    if (named == nullptr) return "Decoded";
    return named->muxer == nullptr ? LIBRARY_INPUT_WORD : UpperCase(named->extension);
}

std::string OutputWord(const SinkFormat *format) {
    return format->muxer == nullptr ? LIBRARY_OUTPUT_WORD : UpperCase(format->extension);
}

// A report as the library formats it (`text`), its first line naming `word`.
void SayNamedReport(const char *text, const std::string &word, bool outputReport, std::string *to) {
    const char *rest = std::strstr(text, " data is\n");
    const std::string named = (outputReport ? "\nOutput " : "") + word + (rest != nullptr ? rest : "");
    SayReport(named.c_str(), to);
}

// The two reports for `info`, as the library's call prints them, their
// first lines naming the input's and the output's formats.
void PrintReports(const WavInfo &info, const std::string &inputWord, const std::string &outputWord,
                  std::string *to) {
    char text[WAV_REPORT_CAPACITY];
    FormatInputReport(info, text);
    SayNamedReport(text, inputWord, false, to);
    FormatOutputReport(info, text);
    SayNamedReport(text, outputWord, true, to);
}

// The sample loop from the decoded frames of `source` (its format in
// `sourceFormat`), or from the canonical file on `canonicalFd` read under the
// effect's rules, into a sink of `format`.
int ConvertThroughSink(FrameSource *source, const SourceFormat &sourceFormat, int canonicalFd,
                       const ConvertInput &input, const ConvertOutput &output, const SinkFormat *format,
                       const ConvertOptions &options, RobotVoice *voice, ConvertError *error) {
    LoopInput loop;
    loop.voice = voice;
    loop.feed = options.feed;
    if (source != nullptr) {
        loop.source = source;
        loop.info.channels = uint16_t(sourceFormat.channels);
        loop.info.sampleRate = int32_t(sourceFormat.sampleRate);
    } else {
        const int fd = fcntl(canonicalFd, F_DUPFD_CLOEXEC, 3);
        loop.canonical = fd >= 0 && lseek(fd, 0, SEEK_SET) == 0 ? fdopen(fd, "rb") : nullptr;
        if (loop.canonical == nullptr || !ReadWavInfo(loop.canonical, &loop.info)) {
            const int why = errno;
            if (loop.canonical != nullptr) std::fclose(loop.canonical);
            else if (fd >= 0) close(fd);
            CloseOutputFd(output);
            return Fail(error, QUORBEL_ERR_INPUT_READ, why, "cannot read input " + input.name + ": " + std::strerror(why),
                        input.file);
        }
    }

    MediaOutput file;
    if (output.path == nullptr) {
        file.fd = output.fd;
        file.direct = true;
        file.seekable = output.seekable;
    } else if (!OpenMediaOutput(output.path, &file)) {
        const int why = errno;
        if (loop.canonical != nullptr) std::fclose(loop.canonical);
        return Fail(error, QUORBEL_ERR_OUTPUT_OPEN, why, "cannot create output " + output.name + ": " + std::strerror(why),
                    output.file);
    }
    SinkSettings settings = {loop.info.channels, uint32_t(loop.info.sampleRate),
                             source != nullptr ? SourceRemux(source) : nullptr};
    settings.start = output.start;
    std::string sinkError;
    FrameSink *sink = OpenFrameSink(format, file.fd, file.seekable, settings, output.name, &sinkError);
    const int openWhy = errno;
    WavInfo report = {};
    LoopEnd end = LoopEnd::OUTPUT;
    if (sink != nullptr) {
        // An output read as it is written (a pipe) follows its input closely.
        const size_t blockFrames =
            output.path == nullptr && !file.seekable ? SAMPLE_BLOCK_FRAMES_MIN
            : options.feed != nullptr                ? SAMPLE_BLOCK_FRAMES_MAX  // the lanes' longest runs
                                                     : SAMPLE_BLOCK_FRAMES;
        end = RunMediaLoop(loop, sink, blockFrames, options.stop, &report);
        if (end == LoopEnd::OK && !FinishFrameSink(sink)) end = LoopEnd::OUTPUT;
        if (end == LoopEnd::OUTPUT) sinkError = SinkError(sink);
    }
    const int why = sink != nullptr ? SinkErrno(sink) : openWhy;
    const int readWhy = errno;
    CloseFrameSink(sink);
    if (loop.canonical != nullptr) std::fclose(loop.canonical);
    // "cannot write output 'o.flac'", "cannot write standard output".
    const std::string written = output.path == nullptr ? output.name : "output " + output.name;
    if (end == LoopEnd::OK) {
        if (output.path == nullptr ? close(file.fd) != 0 && errno != EINVAL : !CommitMediaOutput(&file)) {
            const int commitWhy = errno;
            return Fail(error, QUORBEL_ERR_OUTPUT_WRITE, commitWhy,
                        WriteFailure(written, input.name, std::strerror(commitWhy)), output.file);
        }
        if (source != nullptr) error->warning = SourceWarning(source);
        if (options.reports)
            PrintReports(report, source != nullptr ? DecodedInputWord(input) : LIBRARY_INPUT_WORD, OutputWord(format),
                         options.reportsTo);
        return Done(error);
    }
    if (output.path == nullptr) {
        close(file.fd);
    } else {
        AbandonMediaOutput(&file);
    }
    switch (end) {
    case LoopEnd::INPUT:
        if (source != nullptr)
            return Fail(error, SourceErrno(source) != 0 ? QUORBEL_ERR_INPUT_READ : CONVERT_ERR_NOT_AUDIO,
                        SourceErrno(source), SourceError(source), input.file);
        return Fail(error, QUORBEL_ERR_INPUT_READ, readWhy,
                    "cannot read input " + input.name + ": " + std::strerror(readWhy), input.file);
    case LoopEnd::MEMORY:
        return Fail(error, QUORBEL_ERR_NO_MEMORY, ENOMEM, input.name + " -> " + output.name + ": " + std::strerror(ENOMEM),
                    input.file);
    case LoopEnd::STOPPED:
        return Stopped(error, input, output);
    default:
        if (sink == nullptr)
            return Fail(error, why != 0 ? QUORBEL_ERR_OUTPUT_WRITE : CONVERT_ERR_LAYOUT, why,
                        WriteFailure(written, input.name, sinkError), output.file);
        return Fail(error, QUORBEL_ERR_OUTPUT_WRITE, why,
                    WriteFailure(written, input.name, why != 0 ? std::strerror(why) : sinkError), output.file);
    }
}

}  // namespace

const SinkFormat *OutputFormatFor(const char *path, const char *format, ConvertError *error) {
    const std::string whole = path;
    const SinkFormat *found = nullptr;
    if (format != nullptr) {
        found = SinkFormatForExtension(format);
        if (found == nullptr) {
            Fail(error, CONVERT_ERR_FORMAT, 0,
                 "cannot write " + Quoted(path) + ": quorbel does not know the format " + Quoted(format) +
                     "; it writes " + KnownOutputFormats(),
                 whole);
            return nullptr;
        }
    } else {
        const size_t slash = whole.rfind('/');
        const std::string base = slash == std::string::npos ? whole : whole.substr(slash + 1);
        const size_t dot = base.rfind('.');
        struct stat st;
        if (dot == std::string::npos || dot == 0 || (stat(path, &st) == 0 && !S_ISREG(st.st_mode)))
            return WaveSinkFormat();
        found = SinkFormatForName(whole);
        if (found == nullptr) {
            Fail(error, CONVERT_ERR_FORMAT, 0,
                 "cannot write " + Quoted(path) + ": quorbel does not know the format '" + base.substr(dot) +
                     "' names; it writes " + KnownOutputFormats(),
                 whole);
            return nullptr;
        }
    }
    if (found->muxer != nullptr && !MediaFormatsBuilt()) {
        Fail(error, CONVERT_ERR_FORMAT, 0,
             "cannot write " + Quoted(path) +
                 ": this quorbel was built without FFmpeg's libraries and writes WAVE (.wav) files only",
             whole);
        return nullptr;
    }
    return found;
}

bool OpenInputFile(const char *path, ConvertInput *input, ConvertError *error) {
    input->name = Quoted(path);
    input->file = path;
    // O_NONBLOCK keeps a FIFO without a writer from hanging; it is refused below.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int why = errno;
        Fail(error, QUORBEL_ERR_INPUT_OPEN, why, "cannot open input " + input->name + ": " + std::strerror(why), path);
        return false;
    }
    struct stat st;
    const char *reason = nullptr;
    int why = 0;
    if (fstat(fd, &st) != 0)
        why = errno, reason = std::strerror(why);
    else if (S_ISDIR(st.st_mode))
        why = EISDIR, reason = std::strerror(EISDIR);
    else if (!S_ISREG(st.st_mode))
        why = EINVAL, reason = "not a regular file (for a stream, use - and standard input)";
    if (reason != nullptr) {
        Fail(error, QUORBEL_ERR_INPUT_OPEN, why, "cannot open input " + input->name + ": " + reason, path);
        close(fd);
        return false;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    input->fd = fd;
    return true;
}

namespace {

// Convert, the frames going through `voice`.
int ConvertWith(RobotVoice *voice, const ConvertInput &input, const ConvertOutput &output, const SinkFormat *format,
                const ConvertOptions &options, ConvertError *error) {
    CanonicalLayout layout;
    std::string line;
    const InputKind kind = input.pipe ? InputKind::OTHER : InspectInput(input.fd, input.name, &layout, &line);
    if (InputFailed(kind)) {
        const int why = errno;
        CloseOutputFd(output);
        if (kind == InputKind::UNREADABLE) return Fail(error, QUORBEL_ERR_INPUT_READ, why, line, input.file);
        return Fail(error, kind == InputKind::NOT_AUDIO ? CONVERT_ERR_NOT_AUDIO : CONVERT_ERR_LAYOUT, 0, line,
                    input.file);
    }
    // The route, decided once: a canonical input to the effect's own WAVE is
    // the library's call itself; every other pair runs the sample loop into
    // a sink, from the decoded frames or from the canonical file.
    const bool waveOutput = format->muxer == nullptr;
    const bool libraryCall = kind != InputKind::OTHER && waveOutput;
    if (kind == InputKind::OTHER) {
        // The other streams are held for a video container, from a file as
        // from a pipe.
        SourceFormat sourceFormat;
        FrameSource *source = OpenFrameSource(input.fd, !input.pipe, input.prefix, input.name, format->container,
                                              &sourceFormat, &line);
        if (source == nullptr) {
            const int why = errno;
            CloseOutputFd(output);
            return Fail(error, why != 0 ? QUORBEL_ERR_INPUT_READ : CONVERT_ERR_NOT_AUDIO, why, line, input.file);
        }
        // A WAVE output holds what a canonical input's header would have to.
        if (waveOutput && !SourceFitsWave(source, input.name, &line)) {
            CloseFrameSource(source);
            CloseOutputFd(output);
            return Fail(error, CONVERT_ERR_LAYOUT, 0, line, input.file);
        }
        if (!StartVoice(voice, options, sourceFormat.channels, sourceFormat.sampleRate, input, error)) {
            CloseFrameSource(source);
            CloseOutputFd(output);
            return error->result;
        }
        const int result = ConvertThroughSink(source, sourceFormat, -1, input, output, format, options, voice, error);
        CloseFrameSource(source);
        return result;
    }

    if (!StartVoice(voice, options, layout.channels, layout.sampleRate, input, error)) {
        CloseOutputFd(output);
        return error->result;
    }
    // A canonical file: as it is when the effect gives a well-formed output
    // from it, else rewritten so that it does.
    TempFile rewritten;
    int canonicalFd = input.fd;
    if (!layout.direct) {
        int result = QUORBEL_OK;
        if (!CreateTempFile(&rewritten, input.name, &line))
            result = CONVERT_ERR_TEMPORARY;
        else
            result = WriteCanonicalCopy(input.fd, layout, rewritten.fd, input.name, TempName(), &line);
        if (result != QUORBEL_OK) {
            const int why = errno;
            RemoveTempFile(&rewritten);
            CloseOutputFd(output);
            return Fail(error, result == QUORBEL_ERR_INPUT_READ ? result : CONVERT_ERR_TEMPORARY, why, line,
                        input.file);
        }
        canonicalFd = rewritten.fd;
    }
    // A file cut short is said before its padding is written.
    const std::string shortInput =
        ShortInputWarning(input.name, layout.copyBytes, layout.declaredBytes, 2 * layout.channels);
    if (!shortInput.empty() && options.warn != nullptr) options.warn(options.warnContext, shortInput);
    // The effect's own WAVE: the library's call itself.
    const int result = libraryCall ? CallLibrary(canonicalFd, input, output, options, voice, error)
                                   : ConvertThroughSink(nullptr, SourceFormat{}, canonicalFd, input, output, format,
                                                        options, voice, error);
    RemoveTempFile(&rewritten);
    if (result == QUORBEL_OK && options.warn == nullptr) error->warning = shortInput;
    return result;
}

}  // namespace

int Convert(const ConvertInput &input, const ConvertOutput &output, const SinkFormat *format,
            const ConvertOptions &options, ConvertError *error) {
    *error = ConvertError();
    // The live instance with the controls; at the defaults it gives the
    // library's samples (and says what was held at full scale).
    RobotVoice *voice = static_cast<RobotVoice *>(std::calloc(1, sizeof(RobotVoice)));
    if (voice == nullptr) {
        CloseOutputFd(output);
        return Fail(error, QUORBEL_ERR_NO_MEMORY, ENOMEM, input.name + ": " + std::strerror(ENOMEM), input.file);
    }
    const int result = ConvertWith(voice, input, output, format, options, error);
    if (result == QUORBEL_OK) {
        error->live = ReportRobotVoice(voice);
        error->inputName = input.name;
    }
    std::free(voice);
    return result;
}

namespace {

// ConvertStream, the frames going through `voice`.
int ConvertStreamWith(RobotVoice *voice, const ConvertInput &input, const WaveStreamFormat *wave,
                      const ConvertOutput &output, const SinkFormat *format, const ConvertOptions &options,
                      ConvertError *error) {
    SourceFormat sourceFormat;
    std::string line;
    FrameSource *source = wave != nullptr
                              ? OpenWaveStreamSource(input.fd, *wave, input.name, &sourceFormat, &line)
                              : OpenFrameSource(input.fd, false, input.prefix, input.name, format->container,
                                                &sourceFormat, &line);
    if (source == nullptr) {
        const int why = errno;
        close(output.fd);
        return Fail(error, why != 0 ? QUORBEL_ERR_INPUT_READ : CONVERT_ERR_NOT_AUDIO, why, line, input.file);
    }
    // A WAVE output holds what a canonical input's header would have to.
    int result = QUORBEL_OK;
    if (format->muxer == nullptr && !SourceFitsWave(source, input.name, &line))
        result = Fail(error, CONVERT_ERR_LAYOUT, 0, line, input.file);
    else if (!StartVoice(voice, options, sourceFormat.channels, sourceFormat.sampleRate, input, error))
        result = error->result;
    if (result != QUORBEL_OK) {
        CloseFrameSource(source);
        close(output.fd);
        return result;
    }
    WavInfo info;
    info.channels = uint16_t(sourceFormat.channels);
    info.sampleRate = int32_t(sourceFormat.sampleRate);
    info.dataSize = 0xFFFFFFFFu;  // a stream of unknown length, as ffmpeg marks one
    info.frameCount = info.dataSize / 2 / info.channels;
    const SinkSettings settings = {sourceFormat.channels, sourceFormat.sampleRate, SourceRemux(source)};
    FrameSink *sink = OpenFrameSink(format, output.fd, false, settings, output.name, &line);
    const int openWhy = errno;
    if (sink == nullptr) {
        result = Fail(error, openWhy != 0 ? QUORBEL_ERR_OUTPUT_WRITE : CONVERT_ERR_LAYOUT, openWhy,
                      WriteFailure(output.name, "", line), output.file);
    } else {
        if (options.reports) {
            char text[WAV_REPORT_CAPACITY];
            FormatStreamReport(info, false, text);
            SayNamedReport(text, wave != nullptr ? LIBRARY_INPUT_WORD : DecodedInputWord(input), false,
                           options.reportsTo);
            FormatStreamReport(info, true, text);
            SayNamedReport(text, OutputWord(format), true, options.reportsTo);
        }
        LoopInput loop;
        loop.info = info;
        loop.source = source;
        loop.voice = voice;
        WavInfo report;
        const LoopEnd end = RunMediaLoop(loop, sink, SAMPLE_BLOCK_FRAMES_MIN, options.stop, &report);
        const int why = SinkErrno(sink);
        if (end == LoopEnd::INPUT) {
            result = Fail(error, SourceErrno(source) != 0 ? QUORBEL_ERR_INPUT_READ : CONVERT_ERR_NOT_AUDIO,
                          SourceErrno(source), SourceError(source), input.file);
        } else if (end == LoopEnd::STOPPED) {
            result = Stopped(error, input, output);
        } else if (end != LoopEnd::OK) {
            result = Fail(error, why != 0 ? QUORBEL_ERR_OUTPUT_WRITE : QUORBEL_ERR_NO_MEMORY, why != 0 ? why : ENOMEM,
                          WriteFailure(output.name, input.name, std::strerror(why != 0 ? why : ENOMEM)), output.file);
        } else if (!FinishFrameSink(sink)) {
            result = Fail(error, QUORBEL_ERR_OUTPUT_WRITE, SinkErrno(sink),
                          WriteFailure(output.name, input.name,
                                       SinkErrno(sink) != 0 ? std::strerror(SinkErrno(sink)) : SinkError(sink)),
                          output.file);
        } else {
            error->warning = SourceWarning(source);
            result = Done(error);
        }
    }
    CloseFrameSink(sink);
    close(output.fd);
    CloseFrameSource(source);
    return result;
}

}  // namespace

int ConvertStream(const ConvertInput &input, const WaveStreamFormat *wave, const ConvertOutput &output,
                  const SinkFormat *format, const ConvertOptions &options, ConvertError *error) {
    *error = ConvertError();
    RobotVoice *voice = static_cast<RobotVoice *>(std::calloc(1, sizeof(RobotVoice)));
    if (voice == nullptr) {
        close(output.fd);
        return Fail(error, QUORBEL_ERR_NO_MEMORY, ENOMEM, input.name + ": " + std::strerror(ENOMEM), input.file);
    }
    const int result = ConvertStreamWith(voice, input, wave, output, format, options, error);
    if (result == QUORBEL_OK) {
        error->live = ReportRobotVoice(voice);
        error->inputName = input.name;
    }
    std::free(voice);
    return result;
}

int ConvertFile(const char *inputPath, const char *outputPath, const ConvertOptions &options, ConvertError *error) {
    *error = ConvertError();
    SilenceMediaLog();  // an encoder's log too: failures are said in the error record
    const SinkFormat *format = OutputFormatFor(outputPath, options.format, error);
    if (format == nullptr) return error->result;
    ConvertInput input;
    if (!OpenInputFile(inputPath, &input, error)) return error->result;
    ConvertOutput output;
    output.path = outputPath;
    output.name = Quoted(outputPath);
    output.file = outputPath;
    const int result = Convert(input, output, format, options, error);
    close(input.fd);
    return result;
}

}  // namespace quorbel
