// SPDX-License-Identifier: MIT
// quorbel._core: the Python module over the internal library.  The package's
// Python layer (quorbel/__init__.py) checks types and shapes and hands this
// module C-contiguous little-endian int16 or native float32 buffers; every
// call here runs with the GIL released.
//
//   - int16 samples go through the library's own sample loop (sample_loop.h)
//     on stdio streams over the caller's memory, so they come out as the
//     library writes them for a file holding them;
//   - float32 samples go through the live instance (live/robot_voice.h) at
//     its default mix and gain, so they come out as the plugins give them;
//   - files go through the library's call itself (effect/process_file.h).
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
// frames; out: [0..bytes-1] the results.  Runs the library's sample loop on
// `state` (fresh from ResetEngine, or left by earlier blocks of a stream):
// the declared frame count is 0, as the input holds every frame, so nothing
// is padded.  Returns QUORBEL_OK, QUORBEL_ERR_NO_MEMORY or the loop's result.
int RunInt16(VoiceEngineState *state, SampleBlocks *blocks, const char *in, char *out, size_t bytes,
             uint16_t channels, SignalCheck *check) {
    MemoryReader reader = {in, bytes, 0, check};
    MemoryWriter writer = {out, bytes, 0};
    FILE *input = OpenReader(&reader);
    FILE *output = OpenWriter(&writer);
    int result = QUORBEL_ERR_NO_MEMORY;
    if (input != nullptr && output != nullptr) {
        WavInfo info = {};
        info.channels = channels;
        result = RunSampleLoop(input, output, info, state, blocks);
        if (result == QUORBEL_OK && (std::fflush(output) != 0 || writer.position != bytes))
            result = QUORBEL_ERR_OUTPUT_WRITE;
    }
    if (input != nullptr) std::fclose(input);
    if (output != nullptr) std::fclose(output);
    return result;
}

// Frames of a two-channel float block taken at a time.
constexpr size_t STEREO_CHUNK_FRAMES = 4096;
// Samples of any other float block run between two looks at the signals.
constexpr size_t FLOAT_RUN_SAMPLES = SAMPLE_BLOCK_FRAMES;

struct FloatScratch {
    float in[STEREO_CHUNK_FRAMES];
    float out[STEREO_CHUNK_FRAMES];
};

// in, out: [0..frames * channels - 1] interleaved float samples (may not
// alias).  The channel rules are the sample loop's: two channels, the first
// is processed and written to both; any other count, every sample in turn.
// Stops early, its output unfinished, when SignalRaised says so.
void RunFloat(RobotVoice *voice, FloatScratch *scratch, const float *in, float *out, size_t frames,
              uint16_t channels, SignalCheck *check) {
    if (channels != 2) {
        const size_t samples = frames * channels;
        for (size_t done = 0; done < samples && !SignalRaised(check);) {
            const size_t n = samples - done < FLOAT_RUN_SAMPLES ? samples - done : FLOAT_RUN_SAMPLES;
            voice->input = in + done;
            voice->output = out + done;
            RunRobotVoice(voice, n);
            done += n;
        }
        return;
    }
    voice->input = scratch->in;
    voice->output = scratch->out;
    for (size_t done = 0; done < frames && !SignalRaised(check);) {
        const size_t left = frames - done;
        const size_t n = left < STEREO_CHUNK_FRAMES ? left : STEREO_CHUNK_FRAMES;
        for (size_t i = 0; i < n; ++i) scratch->in[i] = in[2 * (done + i)];
        RunRobotVoice(voice, n);
        for (size_t i = 0; i < n; ++i) {
            out[2 * (done + i)] = scratch->out[i];
            out[2 * (done + i) + 1] = scratch->out[i];
        }
        done += n;
    }
}

// --- the engine of one call or one stream -------------------------------------

struct Voice {
    RobotVoice voice;   // the engine, with the plugins' controls
    SampleBlocks *blocks;
    FloatScratch scratch;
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

VoicePtr NewVoice(int pulsePeriod) {
    VoicePtr v(new (std::nothrow) Voice(), FreeVoice);
    if (v != nullptr) v->blocks = NewSampleBlocks();
    if (v == nullptr || v->blocks == nullptr) RaiseResult(QUORBEL_ERR_NO_MEMORY, ENOMEM, py::none(), py::none());
    if (pulsePeriod < PERIOD_MIN || pulsePeriod > PERIOD_MAX) throw py::value_error("pulse period out of range");
    SetRobotVoicePeriod(&v->voice, pulsePeriod);  // mix and gain stay at their defaults
    ResetVoice(v.get());
    return v;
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
        result = RunInt16(&v->voice.engine, v->blocks, static_cast<const char *>(src.ptr),
                          static_cast<char *>(dst.ptr), bytes, uint16_t(channels), &check);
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
        RunFloat(&v->voice, &v->scratch, static_cast<const float *>(src.ptr), static_cast<float *>(dst.ptr),
                 frames, uint16_t(channels), &check);
    }
    RaiseIfSignalled(check);
}

// A stream: one engine kept from block to block.  The package's Stream lets
// one thread at a time in (and after a fork, resets one that a thread of the
// parent was inside).
struct Stream {
    VoicePtr voice;

    explicit Stream(int pulsePeriod) : voice(NewVoice(pulsePeriod)) {}
};

// Paths arrive as bytes, the file system's own form (os.fsencode).
void ProcessFilePaths(const py::bytes &input, const py::bytes &output, bool reports, const py::object &inputName,
                      const py::object &outputName) {
    std::string in = input;
    std::string out = output;
    NativePath inPath = {&in[0]};
    NativePath outPath = {&out[0]};
    int result;
    int why;
    {
        py::gil_scoped_release release;
        errno = 0;
        result = ProcessFile(inPath, outPath, reports);
        why = errno;
        if (reports) std::fflush(stdout);
    }
    if (result != QUORBEL_OK) RaiseResult(result, why, inputName, outputName);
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

    m.def("process_file", &ProcessFilePaths, py::arg("input"), py::arg("output"), py::arg("reports"),
          py::arg("input_name"), py::arg("output_name"));

    m.def(
        "process_int16",
        [](const py::buffer &in, const py::buffer &out, int channels, int period) {
            VoicePtr v = NewVoice(period);
            ProcessInt16(v.get(), in, out, channels);
        },
        py::arg("samples"), py::arg("out"), py::arg("channels"), py::arg("pulse_period"));

    m.def(
        "process_float32",
        [](const py::buffer &in, const py::buffer &out, int channels, int period) {
            VoicePtr v = NewVoice(period);
            ProcessFloat(v.get(), in, out, channels);
        },
        py::arg("samples"), py::arg("out"), py::arg("channels"), py::arg("pulse_period"));

    py::class_<Stream>(m, "Stream")
        .def(py::init<int>(), py::arg("pulse_period"))
        .def("process_int16",
             [](Stream &s, const py::buffer &in, const py::buffer &out, int channels) {
                 ProcessInt16(s.voice.get(), in, out, channels);
             })
        .def("process_float32",
             [](Stream &s, const py::buffer &in, const py::buffer &out, int channels) {
                 ProcessFloat(s.voice.get(), in, out, channels);
             })
        .def("reset",
             [](Stream &s) {
                 ResetVoice(s.voice.get());
             });
}
