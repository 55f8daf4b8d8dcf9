// SPDX-License-Identifier: MIT
// quorbel._core: the Python module over the internal library.  The package's
// Python layer (quorbel/__init__.py) checks types and shapes and hands this
// module C-contiguous little-endian int16 or native float32 buffers; every
// call here runs with the GIL released.
//
//   - int16 samples go through the library's own sample loop (sample_loop.h)
//     on stdio streams over the caller's memory, with the live instance
//     (live/robot_voice.h) as its step, so at the default controls they come
//     out as the library writes them for a file holding them;
//   - float32 samples go through the live instance, so they come out as the
//     plugins give them;
//   - files go through the library's call itself (effect/process_file.h),
//     with the live instance as its step.
//
// Python runs its signal handlers (KeyboardInterrupt for Ctrl-C) on the main
// thread only, and only while that thread holds the GIL.  A call on the main
// thread therefore takes the GIL back between blocks, at most every
// SIGNAL_CHECK_SECONDS, to let them run; a handler that raises ends the call
// with its exception.  Calls on other threads are never interrupted.
#include <pybind11/pybind11.h>

#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <sys/types.h>

#include "effect/file_access.h"
#include "effect/process_file.h"
#include "effect/sample_loop.h"
#include "engine/voice_engine.h"
#include "quorbel.h"
#include "live/robot_voice.h"
#include "wave/wav_header.h"

namespace py = pybind11;

namespace quorbel {
namespace {

// Raises the package's exception for result `code` with `why` as its errno
// (quorbel._errors.raise_for_result picks the class and the file name).
[[noreturn]] void RaiseResult(int code, int why, const py::object &input, const py::object &output) {
    py::module_::import("quorbel._errors").attr("raise_for_result")(code, why, input, output);
    throw py::error_already_set();  // not reached: the function always raises
}

// --- Ctrl-C between blocks ---------------------------------------------------

// How often a call on the main thread lets Python's signal handlers run: a
// tenth of the half second within which Ctrl-C stops a call.
constexpr double SIGNAL_CHECK_SECONDS = 0.05;

using Clock = std::chrono::steady_clock;

struct SignalCheck {
    bool mainThread;  // signals are handled on this thread
    Clock::time_point due;
    bool raised;      // a handler raised: its exception is set in Python
};

// With the GIL held, at the start of a call.
SignalCheck StartSignalCheck() {
    const py::object mainThread = py::module_::import("threading").attr("main_thread")();
    const bool isMain = py::int_(mainThread.attr("ident")).cast<unsigned long>() == PyThread_get_thread_ident();
    return SignalCheck{isMain, Clock::now(), false};
}

// With the GIL released, between blocks: true when the call must stop.
bool SignalRaised(SignalCheck *check) {
    if (check == nullptr || !check->mainThread) return false;
    if (check->raised) return true;
    const Clock::time_point now = Clock::now();
    if (now < check->due) return false;
    check->due = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(SIGNAL_CHECK_SECONDS));
    py::gil_scoped_acquire acquire;
    check->raised = PyErr_CheckSignals() != 0;
    return check->raised;
}

// With the GIL held again: raises the handler's exception, if one was raised.
void RaiseIfSignalled(const SignalCheck &check) {
    if (check.raised) throw py::error_already_set();
}

// --- stdio streams over memory ----------------------------------------------

struct MemoryReader {
    const char *data;  // [0..size-1]
    size_t size;
    size_t position;
    SignalCheck *check;  // null: never stopped
};

struct MemoryWriter {
    char *data;  // [0..size-1]
    size_t size;
    size_t position;
};

// The sample loop reads a block at a time: a stop is a read error there.
ssize_t ReadMemory(void *cookie, char *buffer, size_t size) {
    auto *reader = static_cast<MemoryReader *>(cookie);
    if (SignalRaised(reader->check)) {
        errno = EINTR;
        return -1;
    }
    const size_t left = reader->size - reader->position;
    const size_t n = size < left ? size : left;
    std::memcpy(buffer, reader->data + reader->position, n);
    reader->position += n;
    return ssize_t(n);
}

ssize_t WriteMemory(void *cookie, const char *buffer, size_t size) {
    auto *writer = static_cast<MemoryWriter *>(cookie);
    if (size > writer->size - writer->position) {
        errno = ENOSPC;
        return -1;
    }
    std::memcpy(writer->data + writer->position, buffer, size);
    writer->position += size;
    return ssize_t(size);
}

// Fully buffered (stdio's own buffer): the loop's block reads and writes,
// larger than the buffer, go straight between its blocks and the caller's
// memory.  (Unbuffered, glibc would take a read a byte at a time.)
FILE *OpenReader(MemoryReader *reader) {
    cookie_io_functions_t io = {ReadMemory, nullptr, nullptr, nullptr};
    return fopencookie(reader, "r", io);
}

FILE *OpenWriter(MemoryWriter *writer) {
    cookie_io_functions_t io = {nullptr, WriteMemory, nullptr, nullptr};
    return fopencookie(writer, "w", io);
}

// --- the two sample paths ---------------------------------------------------

// in: [0..bytes-1] 16-bit little-endian samples, `channels` interleaved, whole
// frames; out: [0..bytes-1] the results.  Runs the library's sample loop
// with the live instance as its step (left by earlier blocks of a stream,
// or fresh): the declared frame count is 0, as the input holds every frame,
// so nothing is padded.  Returns QUORBEL_OK, QUORBEL_ERR_NO_MEMORY or the
// loop's result.
int RunInt16(RobotVoice *voice, SampleBlocks *blocks, const char *in, char *out, size_t bytes, uint16_t channels,
             SignalCheck *check) {
    MemoryReader reader = {in, bytes, 0, check};
    MemoryWriter writer = {out, bytes, 0};
    FILE *input = OpenReader(&reader);
    FILE *output = OpenWriter(&writer);
    int result = QUORBEL_ERR_NO_MEMORY;
    if (input != nullptr && output != nullptr) {
        WavInfo info = {};
        info.channels = channels;
        const FrameStep step = RobotVoiceStep(voice);
        result = RunSampleLoop(input, output, info, step.engine, blocks, SAMPLE_BLOCK_FRAMES, nullptr, &step);
        if (result == QUORBEL_OK && (std::fflush(output) != 0 || writer.position != bytes))
            result = QUORBEL_ERR_OUTPUT_WRITE;
    }
    if (input != nullptr) std::fclose(input);
    if (output != nullptr) std::fclose(output);
    return result;
}

// Frames of a float block run between two looks at the signals.
constexpr size_t FLOAT_RUN_FRAMES = SAMPLE_BLOCK_FRAMES;

// in, out: [0..frames * channels - 1] interleaved float samples, through the
// live instance in runs.  Stops early, its output unfinished, when
// SignalRaised says so.
void RunFloat(RobotVoice *voice, const float *in, float *out, size_t frames, uint16_t channels,
              SignalCheck *check) {
    for (size_t done = 0; done < frames && !SignalRaised(check);) {
        const size_t n = frames - done < FLOAT_RUN_FRAMES ? frames - done : FLOAT_RUN_FRAMES;
        RunRobotVoiceFloat(voice, in + done * channels, out + done * channels, n, channels);
        done += n;
    }
}

// --- the engine of one call or one stream -------------------------------------

// The controls of a call or a stream, as the package checked them.
struct Settings {
    int period;       // the pulse period in frames, or 0 for the pitch's
    float pitch;      // semitones
    float mix;
    float gain;       // dB
    int channel;      // a StereoChannel
};

struct Voice {
    RobotVoice voice;   // the engine, with the plugins' controls
    Settings settings;  // the ports' values
    SampleBlocks *blocks;
};

void FreeVoice(Voice *v) {
    if (v == nullptr) return;
    FreeSampleBlocks(v->blocks);
    delete v;
}

using VoicePtr = std::unique_ptr<Voice, void (*)(Voice *)>;

void ResetVoice(Voice *v) {
    ResetRobotVoice(&v->voice);
}

VoicePtr NewVoice(const Settings &settings) {
    VoicePtr v(new (std::nothrow) Voice(), FreeVoice);
    if (v != nullptr) v->blocks = NewSampleBlocks();
    if (v == nullptr || v->blocks == nullptr) RaiseResult(QUORBEL_ERR_NO_MEMORY, ENOMEM, py::none(), py::none());
    if (settings.period != 0 && (settings.period < PERIOD_MIN || settings.period > PERIOD_MAX))
        throw py::value_error("pulse period out of range");
    v->settings = settings;
    ConnectRobotVoicePort(&v->voice, PORT_PITCH, &v->settings.pitch);
    ConnectRobotVoicePort(&v->voice, PORT_MIX, &v->settings.mix);
    ConnectRobotVoicePort(&v->voice, PORT_GAIN, &v->settings.gain);
    SetRobotVoicePeriod(&v->voice, settings.period);
    v->voice.channel = StereoChannel(settings.channel);
    ResetVoice(v.get());
    return v;
}

// What the runs since the reset met: (samples, at full scale, the gain in
// dB that would have kept them below it, the channel that held the sound
// when the chosen one was silent or None).
py::tuple TallyOf(const Voice *v) {
    const RobotVoiceTally &t = v->voice.tally;
    StereoChannel other;
    py::object silent = py::none();
    if (ChosenChannelSilent(&v->voice, &other)) silent = py::str(other == STEREO_SECOND ? "second" : "first");
    return py::make_tuple(t.samples, t.atFullScale, GainBelowFullScale(&v->voice), silent);
}

// A read-only or writable contiguous buffer of the arguments.
py::buffer_info Contiguous(const py::buffer &b, bool writable) {
    py::buffer_info info = b.request(writable);
    if (info.ndim > 0 && info.strides.back() != info.itemsize)
        throw py::value_error("internal: buffer is not contiguous");
    return info;
}

void ProcessInt16(Voice *v, const py::buffer &in, const py::buffer &out, int channels) {
    const py::buffer_info src = Contiguous(in, false);
    const py::buffer_info dst = Contiguous(out, true);
    const size_t bytes = size_t(src.size) * size_t(src.itemsize);
    if (src.itemsize != 2 || dst.itemsize != 2 || dst.size != src.size)
        throw py::value_error("internal: int16 buffers of equal size expected");
    SignalCheck check = StartSignalCheck();
    int result;
    int why;
    {
        py::gil_scoped_release release;
        result = RunInt16(&v->voice, v->blocks, static_cast<const char *>(src.ptr), static_cast<char *>(dst.ptr),
                          bytes, uint16_t(channels), &check);
        why = errno;
    }
    RaiseIfSignalled(check);
    if (result != QUORBEL_OK) RaiseResult(result, why, py::none(), py::none());
}

void ProcessFloat(Voice *v, const py::buffer &in, const py::buffer &out, int channels) {
    const py::buffer_info src = Contiguous(in, false);
    const py::buffer_info dst = Contiguous(out, true);
    if (src.itemsize != 4 || dst.itemsize != 4 || dst.size != src.size)
        throw py::value_error("internal: float32 buffers of equal size expected");
    const size_t frames = size_t(src.size) / size_t(channels);
    SignalCheck check = StartSignalCheck();
    {
        py::gil_scoped_release release;
        RunFloat(&v->voice, static_cast<const float *>(src.ptr), static_cast<float *>(dst.ptr), frames,
                 uint16_t(channels), &check);
    }
    RaiseIfSignalled(check);
}

// A stream: one engine kept from block to block.  The package's Stream lets
// one thread at a time in (and after a fork, resets one that a thread of the
// parent was inside).
struct Stream {
    VoicePtr voice;

    explicit Stream(const Settings &settings) : voice(NewVoice(settings)) {}
};

// Paths arrive as bytes, the file system's own form (os.fsencode).  The
// frames go through the live instance, which at the default controls gives
// the library's bytes.
py::tuple ProcessFilePaths(const py::bytes &input, const py::bytes &output, bool reports,
                           const py::object &inputName, const py::object &outputName, const Settings &settings) {
    std::string in = input;
    std::string out = output;
    NativePath inPath = {&in[0]};
    NativePath outPath = {&out[0]};
    VoicePtr v = NewVoice(settings);
    int result;
    int why;
    {
        py::gil_scoped_release release;
        const FrameStep step = RobotVoiceStep(&v->voice);
        errno = 0;
        result = ProcessFile(inPath, outPath, reports, nullptr, &step);
        why = errno;
        if (reports) std::fflush(stdout);
    }
    if (result != QUORBEL_OK) RaiseResult(result, why, inputName, outputName);
    return TallyOf(v.get());
}

}  // namespace
}  // namespace quorbel

PYBIND11_MODULE(_core, m) {
    using namespace quorbel;
    m.doc() = "The Quorbel engine (internal; use the quorbel package).";
    m.attr("PULSE_PERIOD") = PULSE_PERIOD;
    m.attr("PULSE_PERIOD_MIN") = int(PERIOD_MIN);
    m.attr("PULSE_PERIOD_MAX") = int(PERIOD_MAX);
    m.attr("ANALYSIS_INTERVAL") = ANALYSIS_INTERVAL;
    m.attr("LPC_ORDER") = LPC_ORDER;

    m.def("result_text", [](int code) { return std::string(QuorbelResultText(code)); });

    // The controls come as keywords: pulse_period (0: the pitch's), pitch,
    // mix, gain and channel (0 first, 1 second, 2 mix), checked by the
    // package; each call returns TallyOf's tuple.
    m.attr("PITCH_MIN") = PITCH_MIN;
    m.attr("PITCH_MAX") = PITCH_MAX;
    m.attr("MIX_MIN") = MIX_MIN;
    m.attr("MIX_MAX") = MIX_MAX;
    m.attr("GAIN_MIN") = GAIN_DB_MIN;
    m.attr("GAIN_MAX") = GAIN_DB_MAX;
    m.def("hertz_period", &HertzPeriod, py::arg("hertz"), py::arg("sample_rate"));
    m.def("pitch_period", &PitchPeriod, py::arg("semitones"));
    m.def(
        "hertz_range_text",
        [](double hertz, double sampleRate) {
            char text[160];
            FormatHertzRange(text, sizeof text, hertz, sampleRate);
            return std::string(text);
        },
        py::arg("hertz"), py::arg("sample_rate"));
    const auto settings = [](int period, float pitch, float mix, float gain, int channel) {
        return Settings{period, pitch, mix, gain, channel};
    };

    m.def(
        "process_file",
        [settings](const py::bytes &input, const py::bytes &output, bool reports, const py::object &inputName,
                   const py::object &outputName, int period, float pitch, float mix, float gain, int channel) {
            return ProcessFilePaths(input, output, reports, inputName, outputName,
                                    settings(period, pitch, mix, gain, channel));
        },
        py::arg("input"), py::arg("output"), py::arg("reports"), py::arg("input_name"), py::arg("output_name"),
        py::kw_only(), py::arg("pulse_period"), py::arg("pitch"), py::arg("mix"), py::arg("gain"),
        py::arg("channel"));

    m.def(
        "process_int16",
        [settings](const py::buffer &in, const py::buffer &out, int channels, int period, float pitch, float mix,
                   float gain, int channel) {
            VoicePtr v = NewVoice(settings(period, pitch, mix, gain, channel));
            ProcessInt16(v.get(), in, out, channels);
            return TallyOf(v.get());
        },
        py::arg("samples"), py::arg("out"), py::arg("channels"), py::kw_only(), py::arg("pulse_period"),
        py::arg("pitch"), py::arg("mix"), py::arg("gain"), py::arg("channel"));

    m.def(
        "process_float32",
        [settings](const py::buffer &in, const py::buffer &out, int channels, int period, float pitch, float mix,
                   float gain, int channel) {
            VoicePtr v = NewVoice(settings(period, pitch, mix, gain, channel));
            ProcessFloat(v.get(), in, out, channels);
            return TallyOf(v.get());
        },
        py::arg("samples"), py::arg("out"), py::arg("channels"), py::kw_only(), py::arg("pulse_period"),
        py::arg("pitch"), py::arg("mix"), py::arg("gain"), py::arg("channel"));

    py::class_<Stream>(m, "Stream")
        .def(py::init([settings](int period, float pitch, float mix, float gain, int channel) {
                 return new Stream(settings(period, pitch, mix, gain, channel));
             }),
             py::kw_only(), py::arg("pulse_period"), py::arg("pitch"), py::arg("mix"), py::arg("gain"),
             py::arg("channel"))
        .def("process_int16",
             [](Stream &s, const py::buffer &in, const py::buffer &out, int channels) {
                 ProcessInt16(s.voice.get(), in, out, channels);
                 return TallyOf(s.voice.get());
             })
        .def("process_float32",
             [](Stream &s, const py::buffer &in, const py::buffer &out, int channels) {
                 ProcessFloat(s.voice.get(), in, out, channels);
                 return TallyOf(s.voice.get());
             })
        .def("reset",
             [](Stream &s) {
                 ResetVoice(s.voice.get());
             });
}
