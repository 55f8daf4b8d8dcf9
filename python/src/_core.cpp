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
#include <pybind11/pybind11.h>

#include <atomic>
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

// --- stdio streams over memory ----------------------------------------------

struct MemoryReader {
    const char *data;  // [0..size-1]
    size_t size;
    size_t position;
};

struct MemoryWriter {
    char *data;  // [0..size-1]
    size_t size;
    size_t position;
};

ssize_t ReadMemory(void *cookie, char *buffer, size_t size) {
    auto *reader = static_cast<MemoryReader *>(cookie);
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
             uint16_t channels) {
    MemoryReader reader = {in, bytes, 0};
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

struct FloatScratch {
    float in[STEREO_CHUNK_FRAMES];
    float out[STEREO_CHUNK_FRAMES];
};

// in, out: [0..frames * channels - 1] interleaved float samples (may not
// alias).  The channel rules are the sample loop's: two channels, the first
// is processed and written to both; any other count, every sample in turn.
void RunFloat(RobotVoice *voice, FloatScratch *scratch, const float *in, float *out, size_t frames,
              uint16_t channels) {
    if (channels != 2) {
        voice->input = in;
        voice->output = out;
        RunRobotVoice(voice, frames * channels);
        return;
    }
    voice->input = scratch->in;
    voice->output = scratch->out;
    for (size_t done = 0; done < frames;) {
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
    int result;
    int why;
    {
        py::gil_scoped_release release;
        result = RunInt16(&v->voice.engine, v->blocks, static_cast<const char *>(src.ptr),
                          static_cast<char *>(dst.ptr), bytes, uint16_t(channels));
        why = errno;
    }
    if (result != QUORBEL_OK) RaiseResult(result, why, py::none(), py::none());
}

void ProcessFloat(Voice *v, const py::buffer &in, const py::buffer &out, int channels) {
    const py::buffer_info src = Contiguous(in, false);
    const py::buffer_info dst = Contiguous(out, true);
    if (src.itemsize != 4 || dst.itemsize != 4 || dst.size != src.size)
        throw py::value_error("internal: float32 buffers of equal size expected");
    const size_t frames = size_t(src.size) / size_t(channels);
    py::gil_scoped_release release;
    RunFloat(&v->voice, &v->scratch, static_cast<const float *>(src.ptr), static_cast<float *>(dst.ptr),
             frames, uint16_t(channels));
}

// A stream: one engine kept from block to block.  Its methods are refused,
// not run, while another thread is inside one of them.
struct Stream {
    VoicePtr voice;
    std::atomic<bool> busy{false};

    explicit Stream(int pulsePeriod) : voice(NewVoice(pulsePeriod)) {}
};

class BusyGuard {
public:
    explicit BusyGuard(Stream *s) : stream_(s) {
        bool expected = false;
        if (!stream_->busy.compare_exchange_strong(expected, true)) {
            py::module_::import("quorbel._errors").attr("raise_busy")();
            throw py::error_already_set();
        }
    }
    ~BusyGuard() { stream_->busy.store(false); }
    BusyGuard(const BusyGuard &) = delete;
    BusyGuard &operator=(const BusyGuard &) = delete;

private:
    Stream *stream_;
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
                 BusyGuard guard(&s);
                 ProcessInt16(s.voice.get(), in, out, channels);
             })
        .def("process_float32",
             [](Stream &s, const py::buffer &in, const py::buffer &out, int channels) {
                 BusyGuard guard(&s);
                 ProcessFloat(s.voice.get(), in, out, channels);
             })
        .def("reset",
             [](Stream &s) {
                 BusyGuard guard(&s);
                 ResetVoice(s.voice.get());
             });
}
