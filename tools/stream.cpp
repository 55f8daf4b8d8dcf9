// SPDX-License-Identifier: MIT
// Streaming: the effect's sample loop (quorbel_engine) over standard input
// and standard output, through a stdio stream of its own over each; other
// formats through the conversion's stream entry (convert/convert_file.h).
#include "stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "convert/convert_file.h"
#include "convert/media_module.h"
#include "convert/sink_formats.h"
#include "effect/sample_loop.h"
#include "engine/voice_engine.h"
#include "tool_messages.h"
#include "quorbel.h"
#include "wave/fd_io.h"
#include "wave/wav_header.h"
#include "wave/well_formed.h"

namespace quorbel_tool {

using quorbel::InputKind;
using quorbel::InspectStreamHeader;
using quorbel::SinkFormat;
using quorbel::StreamLayout;
using quorbel::WaveStreamFormat;
using quorbel::WaveWalk;

namespace {

constexpr size_t READ_BYTES = 65536;    // most bytes taken from standard input at a time
constexpr size_t OUTPUT_BUFFER = 65536;  // bytes of output held until the next wait

// Standard input as the sample loop reads it: the samples of `layout` and
// nothing else (whole frames; the stream stops being read at dataBytes),
// padded with zeros when the layout says so.  Before a read that would
// wait, `output` is flushed: what has been made reaches its reader while
// the next block is on its way.
struct SampleSource {
    int fd = -1;
    StreamLayout layout = {};
    FILE *output = nullptr;
    uint64_t received = 0;   // bytes of samples read from fd
    uint64_t delivered = 0;  // bytes handed to the loop
    bool ended = false;      // fd is at its end, or dataBytes have been read
    bool warned = false;     // a stream cut short has been said to be
    std::vector<unsigned char> held;  // bytes [delivered, received) at held[start..]
    size_t start = 0;
};

// Bytes of the stream the loop may have by now: whole frames while it runs;
// at its end, what a file saved from it gives.
uint64_t Available(const SampleSource &s) {
    const uint64_t frames = s.received / s.layout.frameBytes * s.layout.frameBytes;
    if (!s.ended || !s.layout.padded) return frames;
    return quorbel::PaddedDataBytes(s.received & ~uint64_t(1), s.layout.dataBytes, s.layout.frameBytes);
}

// Reads more of fd into s->held; false with errno on a read error.
bool Fill(SampleSource *s) {
    const size_t kept = size_t(s->received - s->delivered);
    if (s->start > 0) {
        std::memmove(s->held.data(), s->held.data() + s->start, kept);
        s->start = 0;
    }
    uint64_t room = s->held.size() - kept;
    if (s->layout.dataBytes - s->received < room) room = s->layout.dataBytes - s->received;
    if (room == 0) {
        s->ended = true;
        return true;
    }
    pollfd ready = {s->fd, POLLIN, 0};
    if (poll(&ready, 1, 0) == 0) std::fflush(s->output);
    for (;;) {
        const ssize_t n = read(s->fd, s->held.data() + kept, size_t(room));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) s->ended = true;
        s->received += uint64_t(n);
        return true;
    }
}

ssize_t ReadSamples(void *cookie, char *buffer, size_t size) {
    SampleSource *s = static_cast<SampleSource *>(cookie);
    while (Available(*s) == s->delivered && !s->ended) {
        if (!Fill(s)) return -1;
    }
    // A stream cut short is said before its padding.
    if (s->ended && s->layout.padded && !s->warned) {
        s->warned = true;
        const std::string warning =
            quorbel::ShortInputWarning(STDIN_NAME, s->received & ~uint64_t(1), s->layout.dataBytes, s->layout.frameBytes);
        if (!warning.empty()) SayNow(warning);
    }
    if (Available(*s) == s->delivered) return 0;
    uint64_t count = Available(*s) - s->delivered;
    if (count > size) count = size;
    // Bytes read come first; after an early end, the last even count of
    // them, then zeros.
    const uint64_t real = s->ended ? s->received & ~uint64_t(1) : s->received;
    const uint64_t fromHeld = s->delivered >= real ? 0 : real - s->delivered < count ? real - s->delivered : count;
    std::memcpy(buffer, s->held.data() + s->start, size_t(fromHeld));
    std::memset(buffer + fromHeld, 0, size_t(count - fromHeld));
    s->start += size_t(fromHeld);
    s->delivered += count;
    return ssize_t(count);
}

bool ReadHeader(unsigned char *header, size_t *got) {
    const ssize_t n = quorbel::ReadFull(STDIN_FILENO, header, size_t(quorbel::WAV_HEADER_SIZE));
    *got = n > 0 ? size_t(n) : 0;
    return n >= 0;
}

// Reads on from the first *got bytes of `header` (room for
// WAVE_STREAM_HEADER_MAX) as far as the samples of a WAVE stream in another
// layout, never past them; *walk is PCM when they were found, else OTHER
// (the stream ended in its header, or it is no such stream).  False with
// errno when a read fails.
bool ReadWaveStreamHeader(unsigned char *header, size_t *got, WaveWalk *walk, WaveStreamFormat *format) {
    size_t need = 0;
    while ((*walk = quorbel::WalkWaveStream(header, *got, &need, format)) == WaveWalk::MORE) {
        const ssize_t n = quorbel::ReadFull(STDIN_FILENO, header + *got, need - *got);
        if (n < 0) return false;
        *got += size_t(n);
        if (*got < need) {
            *walk = WaveWalk::OTHER;
            return true;
        }
    }
    return true;
}

// The header of a stream of unknown length: its data size 0xFFFFFFFF, as
// ffmpeg marks one, in whole frames.
quorbel::WavInfo UnknownLengthInfo(uint32_t channels, uint32_t sampleRate) {
    quorbel::WavInfo info;
    info.channels = uint16_t(channels);
    info.sampleRate = int32_t(sampleRate);
    info.dataSize = 0xFFFFFFFFu;
    info.frameCount = info.dataSize / 2 / info.channels;
    return info;
}

void Report(bool quiet, const char *text) {
    if (quiet) return;
    std::fputs(text, stderr);
    std::fflush(stderr);
}

// The effect's input or output report for `info`; for a stream of unknown
// length (`unknown`), whose header holds no true frame count, its last line
// says so in place of a count.
void ReportStream(const quorbel::WavInfo &info, bool outputReport, bool unknown, bool quiet) {
    char text[quorbel::WAV_REPORT_CAPACITY];
    if (unknown)
        quorbel::FormatStreamReport(info, outputReport, text);
    else if (outputReport)
        quorbel::FormatOutputReport(info, text);
    else
        quorbel::FormatInputReport(info, text);
    Report(quiet, text);
}

// A pipe or socket, or with `deviceToo` a character device.
bool IsStream(int fd, bool deviceToo) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || (deviceToo && S_ISCHR(st.st_mode));
}

// Standard output for the stream, buffered until the next wait.
FILE *OpenOutput(std::vector<char> *buffer) {
    std::signal(SIGPIPE, SIG_IGN);  // a reader that has gone is a failed write
    const int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    FILE *output = fd < 0 ? nullptr : fdopen(fd, "wb");
    if (output == nullptr) {
        if (fd >= 0) close(fd);
        return nullptr;
    }
    buffer->resize(OUTPUT_BUFFER);
    setvbuf(output, buffer->data(), _IOFBF, buffer->size());
    return output;
}

// The reports, the header for `info` and the sample loop from the stream
// that `read` gives over `source` into `output`, which it closes; `unknown`
// for a stream of unknown length.  Returns
// the status; a failure is one line in *messages.
int RunStream(void *source, cookie_read_function_t *read, FILE *output, const quorbel::WavInfo &info, bool unknown,
              quorbel::RobotVoice *voice, bool quiet, std::string *messages) {
    ReportStream(info, false, unknown, quiet);
    const cookie_io_functions_t reading = {read, nullptr, nullptr, nullptr};
    FILE *input = fopencookie(source, "rb", reading);
    quorbel::SampleBlocks *blocks = quorbel::NewSampleBlocks();
    std::vector<char> inputBuffer(READ_BYTES);
    int result = QUORBEL_ERR_NO_MEMORY, why = errno;
    if (input != nullptr && blocks != nullptr) {
        // The source hands over what it has, up to a buffer's worth at a time.
        setvbuf(input, inputBuffer.data(), _IOFBF, inputBuffer.size());
        result = quorbel::WriteWavHeader(output, info) ? QUORBEL_OK : QUORBEL_ERR_OUTPUT_WRITE;
        why = errno;
    }
    if (result == QUORBEL_OK) {
        ReportStream(info, true, unknown, quiet);
        // The loop pads nothing itself: the source has done it.
        quorbel::WavInfo loopInfo = info;
        loopInfo.frameCount = 0;
        const quorbel::FrameStep step = quorbel::RobotVoiceStep(voice);
        errno = 0;
        result = quorbel::RunSampleLoop(input, output, loopInfo, step.engine, blocks, quorbel::SAMPLE_BLOCK_FRAMES_MIN,
                                        nullptr, &step);
        why = errno;
    }
    quorbel::FreeSampleBlocks(blocks);
    if (input != nullptr) std::fclose(input);
    if (result == QUORBEL_OK && !(std::fflush(output) == 0 && !std::ferror(output))) {
        result = QUORBEL_ERR_OUTPUT_WRITE;
        why = errno;
    }
    std::fclose(output);
    if (result == QUORBEL_OK) {
        AddLiveLines(messages, STDIN_NAME, quorbel::ReportRobotVoice(voice), info.channels);
        return 0;
    }
    if (result == QUORBEL_ERR_INPUT_READ) {
        AddLine(messages, std::string("cannot read ") + STDIN_NAME + ": " + std::strerror(why));
    } else {
        AddLine(messages, StdoutFailure(STDIN_NAME, std::strerror(why)));
    }
    return 1;
}

// Starts `voice` with `controls` for standard input at `sampleRate`; false
// with one line when the pitch in hertz has no period at that rate.
bool StartVoice(quorbel::RobotVoice *voice, const quorbel::LiveControls &controls, uint32_t sampleRate,
                std::string *messages) {
    if (quorbel::StartRobotVoice(voice, &controls, double(sampleRate))) return true;
    char range[160];
    quorbel::FormatHertzRange(range, sizeof range, controls.pitchHz, double(sampleRate));
    AddLine(messages, std::string(STDIN_NAME) + ": --pitch-hz " + range);
    return false;
}

// The samples of `layout` on standard input through the sample loop into
// standard output, under the header for `info` (`unknown`: a stream of
// unknown length); a stream that ends early is said to be short as it
// ends.  Returns the status; a failure is one line in *messages.
int StreamSamples(const StreamLayout &layout, const quorbel::WavInfo &info, bool unknown, quorbel::RobotVoice *voice,
                  bool quiet, std::string *messages) {
    std::vector<char> buffer;
    SampleSource source;
    source.fd = STDIN_FILENO;
    source.layout = layout;
    source.output = OpenOutput(&buffer);
    source.held.resize(READ_BYTES + layout.frameBytes);
    if (source.output == nullptr) {
        AddLine(messages, StdoutFailure("", std::strerror(errno)));
        return 1;
    }
    return RunStream(&source, ReadSamples, source.output, info, unknown, voice, quiet, messages);
}

// ------------------------------------------------------ decoded streams ---

// Any other format, decoded from the pipe as it arrives (the bytes already
// read in `header` first; with `wave`, the samples of a WAVE stream whose
// header they are), by the conversion's stream entry.
StreamResult StreamDecoded(const SinkFormat *sinkFormat, const unsigned char *header, size_t got,
                           const WaveStreamFormat *wave, const quorbel::LiveControls &controls, bool quiet,
                           int *status, std::string *messages) {
    quorbel::ConvertInput input;
    input.fd = STDIN_FILENO;
    input.pipe = true;
    if (wave == nullptr) input.prefix.assign(reinterpret_cast<const char *>(header), got);
    input.name = STDIN_NAME;
    input.file = "-";
    std::signal(SIGPIPE, SIG_IGN);  // a reader that has gone is a failed write
    quorbel::ConvertOutput output;
    output.fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    output.name = STDOUT_NAME;
    output.file = "-";
    if (output.fd < 0) {
        AddLine(messages, StdoutFailure("", std::strerror(errno)));
        return StreamResult::DONE;
    }
    // The reports go to standard error: descriptor 1 is pointed there.
    std::fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    quorbel::ConvertOptions options;
    options.reports = !quiet;
    options.controls = controls;
    quorbel::ConvertError error;
    *status = quorbel::ConvertStream(input, wave, output, sinkFormat, options, &error) == QUORBEL_OK ? 0 : 1;
    AddConvertLines(messages, error);
    return StreamResult::DONE;
}

}  // namespace

bool StreamsStandardStreams() {
    return IsStream(STDIN_FILENO, false) && IsStream(STDOUT_FILENO, true) && isatty(STDOUT_FILENO) != 1;
}

StreamResult StreamStandardInput(const SinkFormat *format, const quorbel::LiveControls &controls, bool quiet,
                                 std::string *prefix, int *status, std::string *messages) {
    *status = 1;
    // The live instance the frames go through (16 KB: not on the stack).
    std::unique_ptr<quorbel::RobotVoice, void (*)(void *)> voice(
        static_cast<quorbel::RobotVoice *>(std::calloc(1, sizeof(quorbel::RobotVoice))), std::free);
    if (voice == nullptr) {
        AddLine(messages, std::string("cannot read ") + STDIN_NAME + ": " + std::strerror(ENOMEM));
        return StreamResult::DONE;
    }
    // The header: the canonical 44 bytes, or as far as the samples of a
    // WAVE stream in another layout.
    std::vector<unsigned char> header(quorbel::WAVE_STREAM_HEADER_MAX);
    size_t got = 0;
    if (!ReadHeader(header.data(), &got)) {
        AddLine(messages, std::string("cannot read ") + STDIN_NAME + ": " + std::strerror(errno));
        return StreamResult::DONE;
    }
    StreamLayout layout;
    std::string error;
    const InputKind kind = InspectStreamHeader(header.data(), got, STDIN_NAME, &layout, &error);
    if (kind == InputKind::OTHER || (kind == InputKind::CANONICAL && format->muxer != nullptr)) {
        if (!quorbel::MediaFormatsBuilt()) {
            prefix->assign(reinterpret_cast<const char *>(header.data()), got);
            return StreamResult::NOT_CANONICAL;
        }
        // Samples behind other chunks are read as they come: 16-bit ones
        // through the sample loop, under the header of a stream of unknown
        // length that their decoding would give; others by FFmpeg's raw
        // PCM reader of their format.
        WaveWalk walk = WaveWalk::OTHER;
        WaveStreamFormat wave;
        if (kind == InputKind::OTHER && format->muxer == nullptr &&
            !ReadWaveStreamHeader(header.data(), &got, &walk, &wave)) {
            AddLine(messages, std::string("cannot read ") + STDIN_NAME + ": " + std::strerror(errno));
            return StreamResult::DONE;
        }
        if (walk != WaveWalk::PCM || wave.dataStart != got)
            return StreamDecoded(format, header.data(), got, nullptr, controls, quiet, status, messages);
        if (wave.bits != 16 || wave.floating)
            return StreamDecoded(format, header.data(), got, &wave, controls, quiet, status, messages);
        if (!StartVoice(voice.get(), controls, wave.sampleRate, messages)) return StreamResult::DONE;
        *status = StreamSamples(wave.layout, UnknownLengthInfo(wave.channels, wave.sampleRate), true, voice.get(),
                                quiet, messages);
        return StreamResult::DONE;
    }
    if (quorbel::InputFailed(kind)) {
        AddLine(messages, error);
        return StreamResult::DONE;
    }
    // The header for the output is the one the effect writes for this one.
    quorbel::WavInfo info;
    quorbel::ParseWavInfo(header.data(), &info);
    if (!StartVoice(voice.get(), controls, uint32_t(info.sampleRate), messages)) return StreamResult::DONE;
    *status = StreamSamples(layout, info, layout.dataBytes == UINT64_MAX, voice.get(), quiet, messages);
    return StreamResult::DONE;
}

}  // namespace quorbel_tool
