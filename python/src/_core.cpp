// SPDX-License-Identifier: MIT
// quorbel._core: the Python module over the internal library.  The package's
// Python layer (quorbel/__init__.py) checks types and shapes and hands this
// module C-contiguous little-endian int16 or native float32 buffers; every
// call here runs with the GIL released.
//
//   - int16 samples go through the library's own sample loop (sample_loop.h)
//     over the caller's memory, with the live instance (live/robot_voice.h)
//     as its step, so at the default controls they come out as the library
//     writes them for a file holding them;
//   - float32 samples go through the live instance, so they come out as the
//     plugins give them;
//   - files go through the media code's conversion (convert/convert_file.h),
//     as the quorbel tool converts them, or through the library's call
//     itself (effect/process_file.h) for callers who ask for exactly it.
//
// Python runs its signal handlers (KeyboardInterrupt for Ctrl-C) on the main
// thread only, and only while that thread holds the GIL.  A call on the main
// thread therefore takes the GIL back between blocks, at most every
// SIGNAL_CHECK_SECONDS, to let them run; a handler that raises ends the call
// with its exception.  Calls on other threads are never interrupted.
#include <pybind11/pybind11.h>

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "effect/file_access.h"
#include "effect/process_file.h"
#include "effect/sample_loop.h"
#include "engine/voice_engine.h"
#include "engine/voice_lanes.h"
#include "quorbel.h"
#include "live/robot_voice.h"
#include "convert/convert_file.h"
#include "convert/convert_many.h"
#include "convert/convert_messages.h"
#include "convert/journal.h"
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

// A call that must stop may be blocked in the system rather than between
// blocks: opening a FIFO no reader has opened, writing to one whose reader
// does not read.  WAKE_SIGNAL, sent to its thread, ends that wait with
// EINTR, which the call takes as a failed open or write.  SIGURG is ignored
// by default, so that it may stay unblocked in the call's thread; while a
// stopped call is woken it has a handler that does nothing and does not
// restart the wait, unless the program has a handler of its own for it
// (then the call is left to come to its wait's end).
constexpr int WAKE_SIGNAL = SIGURG;

void OnWake(int) {}

struct Wake {
    bool installed = false;
    bool refused = false;  // the program handles WAKE_SIGNAL itself
    struct sigaction previous;
};

// Sends WAKE_SIGNAL to `thread`, the first time putting its handler in
// place.  Sent again on each check: a signal that came just before the
// thread began to wait wakes nothing.
void WakeThread(Wake *wake, pthread_t thread) {
    if (wake->refused) return;
    if (!wake->installed) {
        struct sigaction current;
        if (sigaction(WAKE_SIGNAL, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
            (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN)) {
            wake->refused = true;
            return;
        }
        struct sigaction action = {};
        action.sa_handler = OnWake;  // without SA_RESTART: the wait ends
        sigemptyset(&action.sa_mask);
        if (sigaction(WAKE_SIGNAL, &action, &wake->previous) != 0) {
            wake->refused = true;
            return;
        }
        wake->installed = true;
    }
    pthread_kill(thread, WAKE_SIGNAL);
}

void EndWake(Wake *wake) {
    if (wake->installed) sigaction(WAKE_SIGNAL, &wake->previous, nullptr);
    wake->installed = false;
}

// Runs `work`, a call that ends soon once *stop is set, with the GIL
// released.  On the main thread the call runs on a thread of its own (with
// the signals that a process is sent blocked, so that they reach this one,
// but WAKE_SIGNAL) while this thread lets Python's handlers run every
// SIGNAL_CHECK_SECONDS, setting *stop when one raises and waking the call
// from a wait in the system.  With the GIL held; returns with
// check->raised telling.
template <typename Work>
void RunStoppable(SignalCheck *check, volatile sig_atomic_t *stop, Work work) {
    py::gil_scoped_release release;
    if (!check->mainThread) {
        work();
        return;
    }
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    std::thread worker;
    // Those the thread's own faults raise stay open: they end the process
    // as they would have, with the sanitizers' reports.
    sigset_t sent, saved;
    sigfillset(&sent);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS, SIGPIPE, SIGXFSZ})
        sigdelset(&sent, fault);
    sigdelset(&sent, WAKE_SIGNAL);
    pthread_sigmask(SIG_BLOCK, &sent, &saved);
    try {
        worker = std::thread([&] {
            work();
            std::lock_guard<std::mutex> hold(lock);
            done = true;
            ended.notify_one();
        });
    } catch (const std::system_error &) {  // no thread to be had: the call runs here
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        work();
        return;
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    const auto interval = std::chrono::duration<double>(SIGNAL_CHECK_SECONDS);
    Wake wake;
    std::unique_lock<std::mutex> held(lock);
    while (!ended.wait_for(held, interval, [&] { return done; })) {
        held.unlock();
        if (SignalRaised(check)) *stop = 1;
        if (*stop != 0) WakeThread(&wake, worker.native_handle());
        held.lock();
    }
    held.unlock();
    worker.join();
    EndWake(&wake);
}

// --- the caller's memory as the sample loop's words ---------------------------

// The input and output buffers of an int16 call, 16-bit little-endian words.
struct MemoryWords {
    const uint8_t *in;   // [0..words-1] words
    uint8_t *out;        // [0..words-1] words
    size_t words;
    size_t read;         // words given to the loop
    size_t written;      // words taken from it
    SignalCheck *check;  // null: never stopped
    bool stopped;        // a read refused: a signal handler raised
};

// The loop reads a block at a time: a stop is a failed read there.
size_t ReadWords(void *context, int16_t *words, size_t count) {
    auto *m = static_cast<MemoryWords *>(context);
    if (SignalRaised(m->check)) {
        m->stopped = true;
        return 0;
    }
    const size_t n = count < m->words - m->read ? count : m->words - m->read;
    const uint8_t *p = m->in + 2 * m->read;
    for (size_t i = 0; i < n; ++i) words[i] = int16_t(uint16_t(p[2 * i] | p[2 * i + 1] << 8));
    m->read += n;
    return n;
}

bool ReadFailed(void *context) { return static_cast<MemoryWords *>(context)->stopped; }

bool WriteWords(void *context, const int16_t *words, size_t count) {
    auto *m = static_cast<MemoryWords *>(context);
    if (count > m->words - m->written) return false;  // never: as many words out as in
    uint8_t *p = m->out + 2 * m->written;
    for (size_t i = 0; i < count; ++i) {
        p[2 * i] = uint8_t(uint16_t(words[i]));
        p[2 * i + 1] = uint8_t(uint16_t(words[i]) >> 8);
    }
    m->written += count;
    return true;
}

// --- the two sample paths ---------------------------------------------------

// in: [0..bytes-1] 16-bit little-endian samples, `channels` interleaved, whole
// frames; out: [0..bytes-1] the results.  Runs the library's sample loop
// with the live instance as its step (fresh, or left by earlier blocks of a
// stream): the declared frame count is 0, as the input holds every frame,
// so nothing is padded.  Returns QUORBEL_OK, QUORBEL_ERR_INPUT_READ when
// SignalRaised stopped it, or QUORBEL_ERR_OUTPUT_WRITE.
int RunInt16(RobotVoice *voice, SampleBlocks *blocks, const char *in, char *out, size_t bytes, uint16_t channels,
             SignalCheck *check, bool whole) {
    MemoryWords m = {reinterpret_cast<const uint8_t *>(in), reinterpret_cast<uint8_t *>(out), bytes / 2, 0, 0,
                     check, false};
    const WordReader reader = {&m, ReadWords, ReadFailed};
    const WordWriter writer = {&m, WriteWords};
    WavInfo info = {};
    info.channels = channels;
    // A whole signal is aligned with its input (the level's look-ahead
    // dropped); a stream's block goes on from the one before.
    const FrameStep step = whole ? RobotVoiceStep(voice) : RobotVoiceStreamStep(voice);
    const int result = RunSampleLoopWords(reader, writer, info, step.engine, blocks, SAMPLE_BLOCK_FRAMES, nullptr, &step);
    return result == QUORBEL_OK && m.written != m.words ? QUORBEL_ERR_OUTPUT_WRITE : result;
}

// Frames of a float block run between two looks at the signals.
constexpr size_t FLOAT_RUN_FRAMES = SAMPLE_BLOCK_FRAMES;

// in, out: [0..frames * channels - 1] interleaved float samples, through the
// live instance in runs; a `whole` signal aligned with its input, a
// stream's block going on from the one before.  Stops early, its output
// unfinished, when SignalRaised says so.
void RunFloat(RobotVoice *voice, const float *in, float *out, size_t frames, uint16_t channels,
              SignalCheck *check, bool whole) {
    if (whole) AlignRobotVoice(voice);
    size_t written = 0;
    for (size_t done = 0; done < frames && !SignalRaised(check);) {
        const size_t n = frames - done < FLOAT_RUN_FRAMES ? frames - done : FLOAT_RUN_FRAMES;
        written += RunRobotVoiceFloat(voice, in + done * channels, out + written, n, channels);
        done += n;
    }
    if (whole) FinishRobotVoiceFloat(voice, out + written, channels);
}

// --- the engine of one call or one stream -------------------------------------

// The controls of a call, a stream or a file, as the package checked them:
// the live instance's ports point into it.
struct Voice {
    RobotVoice voice;       // the engine, with the plugins' controls
    LiveControls controls;  // the ports' values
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

// The controls as the module's functions take them: pulse_period 0 for the
// pitch's; channel 0 first, 1 second, 2 mix; pitch_hz 0 for none.
LiveControls ControlsOf(int period, float pitch, float mix, float gain, int channel, double hertz, int level) {
    LiveControls c;
    c.level = level != 0 ? LEVEL_AUTO : LEVEL_EXACT;
    c.pitch = pitch;
    c.mix = mix;
    c.gain = gain;
    c.pitchHz = hertz;
    c.period = period;
    c.channel = StereoChannel(channel);
    return c;
}

VoicePtr NewVoice(const LiveControls &controls) {
    VoicePtr v(new (std::nothrow) Voice(), FreeVoice);
    if (v != nullptr) v->blocks = NewSampleBlocks();
    if (v == nullptr || v->blocks == nullptr) RaiseResult(QUORBEL_ERR_NO_MEMORY, ENOMEM, py::none(), py::none());
    if (controls.period != 0 && (controls.period < PERIOD_MIN || controls.period > PERIOD_MAX))
        throw py::value_error("pulse period out of range");
    v->controls = controls;
    StartRobotVoice(&v->voice, &v->controls, 0.0);
    return v;
}

// What a run met, for the package's warnings: (samples, at full scale, the
// gain in dB that would have kept them below it, the channel that held the
// sound when the chosen one was silent or None).
py::tuple TallyTuple(const LiveReport &r) {
    py::object silent = py::none();
    if (r.chosenSilent) silent = py::str(r.soundOn == STEREO_SECOND ? "second" : "first");
    return py::make_tuple(r.samples, r.atFullScale, r.gainBelowFullScale, silent, r.channelUnused);
}

py::tuple TallyOf(const Voice *v) { return TallyTuple(ReportRobotVoice(&v->voice)); }

// A read-only or writable contiguous buffer of the arguments.
py::buffer_info Contiguous(const py::buffer &b, bool writable) {
    py::buffer_info info = b.request(writable);
    if (info.ndim > 0 && info.strides.back() != info.itemsize)
        throw py::value_error("internal: buffer is not contiguous");
    return info;
}

void ProcessInt16(Voice *v, const py::buffer &in, const py::buffer &out, int channels, bool whole) {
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
                          bytes, uint16_t(channels), &check, whole);
        why = errno;
    }
    RaiseIfSignalled(check);
    if (result != QUORBEL_OK) RaiseResult(result, why, py::none(), py::none());
}

void ProcessFloat(Voice *v, const py::buffer &in, const py::buffer &out, int channels, bool whole) {
    const py::buffer_info src = Contiguous(in, false);
    const py::buffer_info dst = Contiguous(out, true);
    if (src.itemsize != 4 || dst.itemsize != 4 || dst.size != src.size)
        throw py::value_error("internal: float32 buffers of equal size expected");
    const size_t frames = size_t(src.size) / size_t(channels);
    SignalCheck check = StartSignalCheck();
    {
        py::gil_scoped_release release;
        RunFloat(&v->voice, static_cast<const float *>(src.ptr), static_cast<float *>(dst.ptr), frames,
                 uint16_t(channels), &check, whole);
    }
    RaiseIfSignalled(check);
}

// A stream's last frames at level auto, those its look-ahead still holds,
// into out (room for LEVEL_LOOKAHEAD frames); how many samples.
size_t FinishInt16(Voice *v, const py::buffer &out, int channels) {
    const py::buffer_info dst = Contiguous(out, true);
    if (dst.itemsize != 2 || size_t(dst.size) < LEVEL_LOOKAHEAD * size_t(channels))
        throw py::value_error("internal: an int16 buffer of the look-ahead's frames expected");
    int16_t words[2 * LEVEL_LOOKAHEAD];
    const size_t n = FinishRobotVoiceInt16(&v->voice, words, uint16_t(channels == 2 ? 2 : 1), false);
    uint8_t *p = static_cast<uint8_t *>(dst.ptr);  // little-endian words, as every int16 buffer here
    for (size_t i = 0; i < n; ++i) {
        p[2 * i] = uint8_t(uint16_t(words[i]));
        p[2 * i + 1] = uint8_t(uint16_t(words[i]) >> 8);
    }
    return n;
}

size_t FinishFloat(Voice *v, const py::buffer &out, int channels) {
    const py::buffer_info dst = Contiguous(out, true);
    if (dst.itemsize != 4 || size_t(dst.size) < LEVEL_LOOKAHEAD * size_t(channels))
        throw py::value_error("internal: a float32 buffer of the look-ahead's frames expected");
    return FinishRobotVoiceFloat(&v->voice, static_cast<float *>(dst.ptr), uint16_t(channels == 2 ? 2 : 1));
}

// Several int16 arrays with the same controls, through the lanes: each
// array's output and tally as ProcessInt16 gives them.  `arrays` is a list
// of (samples, out, channels); returns the list of TallyTuples.
py::list ProcessManyInt16(const py::list &arrays, const LiveControls &controls) {
    if (controls.period != 0 && (controls.period < PERIOD_MIN || controls.period > PERIOD_MAX))
        throw py::value_error("pulse period out of range");
    std::vector<py::buffer_info> buffers;
    std::vector<VoiceJob> jobs;
    buffers.reserve(2 * arrays.size());
    jobs.reserve(arrays.size());
    for (const py::handle item : arrays) {
        const py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
        buffers.push_back(Contiguous(entry[0].cast<py::buffer>(), false));
        const py::buffer_info &src = buffers.back();
        buffers.push_back(Contiguous(entry[1].cast<py::buffer>(), true));
        const py::buffer_info &dst = buffers.back();
        const int channels = entry[2].cast<int>();
        if (src.itemsize != 2 || dst.itemsize != 2 || dst.size != src.size || channels < 1)
            throw py::value_error("internal: int16 buffers of equal size expected");
        VoiceJob job = {};
        job.controls = &controls;
        job.in = static_cast<const int16_t *>(src.ptr);
        job.out = static_cast<int16_t *>(dst.ptr);
        job.frames = size_t(src.size) / size_t(channels);
        job.channels = uint16_t(channels);
        jobs.push_back(job);
    }
    std::unique_ptr<RobotVoiceLanes> set(new (std::nothrow) RobotVoiceLanes);
    if (set == nullptr) RaiseResult(QUORBEL_ERR_NO_MEMORY, ENOMEM, py::none(), py::none());
    volatile sig_atomic_t stop = 0;
    SignalCheck check = StartSignalCheck();
    RunStoppable(&check, &stop, [&] { RunRobotVoicesInt16(set.get(), LanesForProcessor(), jobs.data(), jobs.size(), &stop); });
    RaiseIfSignalled(check);
    py::list tallies;
    for (const VoiceJob &job : jobs) tallies.append(TallyTuple(job.report));
    return tallies;
}

// A stream: one engine kept from block to block.  The package's Stream lets
// one thread at a time in (and after a fork, resets one that a thread of the
// parent was inside).
struct Stream {
    VoicePtr voice;

    explicit Stream(const LiveControls &controls) : voice(NewVoice(controls)) {}
};

// Paths arrive as bytes, the file system's own form (os.fsencode); the
// caller's own path objects come along for the exceptions.

// The library's call itself, Quorbel() on native paths.
void LibraryCall(const py::bytes &input, const py::bytes &output, bool reports, const py::object &inputName,
                 const py::object &outputName) {
    std::string in = input;
    std::string out = output;
    const NativePath inPath = {&in[0]};
    const NativePath outPath = {&out[0]};
    volatile sig_atomic_t stop = 0;
    SignalCheck check = StartSignalCheck();
    int result = QUORBEL_OK;
    int why = 0;
    RunStoppable(&check, &stop, [&] {
        errno = 0;
        result = ProcessFile(inPath, outPath, reports, &stop);
        why = errno;
        if (reports) std::fflush(stdout);
    });
    RaiseIfSignalled(check);
    if (result != QUORBEL_OK) RaiseResult(result, why, inputName, outputName);
}

// What a conversion's record says: (the warning line about the input or "",
// TallyTuple and the input's channels), or the package's exception for its failure, raised.  A pitch
// in hertz with no period at the input's rate raises ValueError.
py::tuple ConversionOutcome(const ConvertError &error, const std::string &in, const py::object &input,
                            const py::object &output, const py::object &inputName, const py::object &outputName,
                            const LiveControls &controls) {
    if (error.result == CONVERT_ERR_PITCH) {
        char range[160];
        FormatHertzRange(range, sizeof range, controls.pitchHz, double(error.sampleRate));
        throw py::value_error(Quoted(in.c_str()) + ": pitch_hz " + range);
    }
    if (error.result != QUORBEL_OK) {
        py::module_::import("quorbel._errors")
            .attr("raise_for_conversion")(error.result, error.why, py::str(error.message), py::bytes(error.file),
                                          input, output, inputName, outputName);
        throw py::error_already_set();  // not reached
    }
    // The tally with the input's channels, so that a clipping warning says
    // the frames its samples make as the reports count them.
    const py::tuple tally = TallyTuple(error.live);
    return py::make_tuple(error.warning, py::make_tuple(tally[0], tally[1], tally[2], tally[3], tally[4],
                                                        error.channels));
}

// One file converted as the quorbel tool converts it, with `controls`.
// `format` is an extension for the output's format, or empty for its
// name's.  Returns (the warning line about the input or "", TallyTuple).
// A pitch in hertz with no period at the input's rate raises ValueError.
py::tuple ConvertPaths(const py::bytes &input, const py::bytes &output, const std::string &format, bool reports,
                       const py::object &inputName, const py::object &outputName, const LiveControls &controls) {
    const std::string in = input;
    const std::string out = output;
    volatile sig_atomic_t stop = 0;
    ConvertOptions options;
    options.format = format.empty() ? nullptr : format.c_str();
    options.reports = reports;
    options.stop = &stop;
    options.controls = controls;
    ConvertError error;
    SignalCheck check = StartSignalCheck();
    RunStoppable(&check, &stop, [&] {
        ConvertFile(in.c_str(), out.c_str(), options, &error);
        if (reports) std::fflush(stdout);
    });
    RaiseIfSignalled(check);
    return ConversionOutcome(error, in, input, output, inputName, outputName, controls);
}

JournalRecord WantedOf(const py::bytes &input, uint64_t inputSize, int64_t inputMtimeNs, const std::string &settings);

// The journal record of a batch's output, appended as soon as the output
// is in place (on the thread that made it, the GIL not held).
struct JobRecord {
    std::string folder, writer, path;
    JournalRecord record;
    std::string unrecorded;  // the failure's line, or ""
};

void RecordEndedJob(ConvertJob *job, void *context) {
    JobRecord *r = static_cast<JobRecord *>(context);
    if (job->error.result == QUORBEL_OK && !AppendRecord(r->folder, r->writer, r->path, &r->record, &r->unrecorded) &&
        r->unrecorded.empty())
        r->unrecorded = "the output's journal record could not be written";
}

// Several files converted at once (convert/convert_many.h), each as
// ConvertPaths converts it: `pairs` is a list of (input, output,
// input_name, output_name, record), record None or what journal_record
// takes but the output (folder, writer, name, input, input_size,
// input_mtime_ns, settings), appended once the output is in place.
// Returns (outcomes, the exception of a stop or None), per pair (None,
// ConversionOutcome's tuple, the record's failure or None), (the exception
// ConvertPaths would have raised, None, None), or, for a file the stop
// came before, (None, None, None).
py::tuple ConvertManyPaths(const py::list &pairs, const LiveControls &controls) {
    std::vector<std::string> paths;
    paths.reserve(2 * pairs.size());
    std::vector<JobRecord> records(pairs.size());
    std::vector<bool> recorded(pairs.size(), false);
    for (size_t j = 0; j < pairs.size(); ++j) {
        const py::tuple pair = py::reinterpret_borrow<py::tuple>(pairs[j]);
        paths.push_back(pair[0].cast<py::bytes>());
        paths.push_back(pair[1].cast<py::bytes>());
        if (pair.size() > 4 && !pair[4].is_none()) {
            const py::tuple r = py::reinterpret_borrow<py::tuple>(pair[4]);
            records[j].folder = r[0].cast<py::bytes>();
            records[j].writer = r[1].cast<std::string>();
            records[j].path = paths.back();
            records[j].record = WantedOf(r[3].cast<py::bytes>(), r[4].cast<uint64_t>(), r[5].cast<int64_t>(),
                                         r[6].cast<std::string>());
            records[j].record.output = r[2].cast<py::bytes>();
            recorded[j] = true;
        }
    }
    std::vector<ConvertJob> jobs(pairs.size());
    for (size_t j = 0; j < jobs.size(); ++j) {
        jobs[j].input = paths[2 * j].c_str();
        jobs[j].output = paths[2 * j + 1].c_str();
        if (recorded[j]) {
            jobs[j].ended = RecordEndedJob;
            jobs[j].context = &records[j];
        }
    }
    volatile sig_atomic_t stop = 0;
    ConvertOptions options;
    options.reports = false;
    options.stop = &stop;
    options.controls = controls;
    SignalCheck check = StartSignalCheck();
    RunStoppable(&check, &stop, [&] { ConvertFiles(jobs.data(), jobs.size(), options, LanesForProcessor()); });
    // A stop's exception is handed back beside the outcomes rather than
    // raised, so that the files finished before it (and recorded) are
    // counted.
    py::object interrupted = py::none();
    if (check.raised) {
        PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
        PyErr_Fetch(&type, &value, &trace);
        PyErr_NormalizeException(&type, &value, &trace);
        if (value != nullptr && trace != nullptr) PyException_SetTraceback(value, trace);
        Py_XDECREF(type);
        Py_XDECREF(trace);
        if (value != nullptr) interrupted = py::reinterpret_steal<py::object>(value);
    }
    py::list outcomes;
    for (size_t j = 0; j < jobs.size(); ++j) {
        const py::tuple pair = py::reinterpret_borrow<py::tuple>(pairs[j]);
        if (jobs[j].error.result == CONVERT_ERR_STOPPED) {  // not done: nothing of it was left
            outcomes.append(py::make_tuple(py::none(), py::none(), py::none()));
            continue;
        }
        try {
            const py::tuple done =
                ConversionOutcome(jobs[j].error, paths[2 * j], pair[0], pair[1], pair[2], pair[3], controls);
            const py::object unrecorded =
                records[j].unrecorded.empty() ? py::object(py::none()) : py::object(py::str(records[j].unrecorded));
            outcomes.append(py::make_tuple(py::none(), done, unrecorded));
        } catch (py::error_already_set &e) {
            outcomes.append(py::make_tuple(e.value(), py::none(), py::none()));
        }
    }
    return py::make_tuple(outcomes, interrupted);
}

// A folder's journal as read so far (convert/journal.h), for one thread at a
// time: a call waits for another thread's with the GIL released.
struct Journal {
    JournalIndex index;
    std::mutex busy;
};

JournalRecord WantedOf(const py::bytes &input, uint64_t inputSize, int64_t inputMtimeNs, const std::string &settings) {
    JournalRecord r;
    r.input = input;
    r.inputStamp = FileStamp{inputSize, inputMtimeNs};
    r.settings = settings;
    r.version = JournalVersion();
    return r;
}

const char *StateName(OutputState state) {
    switch (state) {
    case OutputState::DONE:
        return "done";
    case OutputState::MISSING:
        return "missing";
    case OutputState::STALE:
        return "stale";
    case OutputState::OTHER_SETTINGS:
        return "other settings";
    default:
        return "unrecorded";
    }
}

std::string CheckJournal(Journal *j, const py::bytes &output, const py::bytes &name, const py::bytes &input,
                         uint64_t inputSize, int64_t inputMtimeNs, const std::string &settings) {
    const std::string path = output, file = name;
    const JournalRecord wanted = WantedOf(input, inputSize, inputMtimeNs, settings);
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(j->busy);
    return StateName(CheckOutput(&j->index, path, file, wanted));
}

// Appends the record of `output`, just written; the failure's line, or "".
std::string RecordJournal(const py::bytes &folder, const std::string &writer, const py::bytes &output,
                          const py::bytes &name, const py::bytes &input, uint64_t inputSize, int64_t inputMtimeNs,
                          const std::string &settings) {
    const std::string dir = folder, path = output;
    JournalRecord record = WantedOf(input, inputSize, inputMtimeNs, settings);
    record.output = name;
    std::string error;
    py::gil_scoped_release release;
    return AppendRecord(dir, writer, path, &record, &error) ? std::string() : error;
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

    m.attr("CONVERT_ERR_FORMAT") = CONVERT_ERR_FORMAT;
    m.attr("CONVERT_ERR_NOT_AUDIO") = CONVERT_ERR_NOT_AUDIO;
    m.attr("CONVERT_ERR_LAYOUT") = CONVERT_ERR_LAYOUT;
    m.attr("CONVERT_ERR_TEMPORARY") = CONVERT_ERR_TEMPORARY;
    m.attr("CONVERT_ERR_STOPPED") = CONVERT_ERR_STOPPED;

    m.attr("TEMP_PREFIX") = TEMP_PREFIX;
    m.attr("TEMP_SUFFIX") = TEMP_SUFFIX;
    m.attr("TEMP_NAME_LENGTH") = TEMP_NAME_LENGTH;
    m.def("quoted", [](const py::bytes &name) { return Quoted(std::string(name).c_str()); }, py::arg("name"));

    m.def("library_call", &LibraryCall, py::arg("input"), py::arg("output"), py::arg("reports"),
          py::arg("input_name"), py::arg("output_name"));

    // The controls come as keywords: pulse_period (0: the pitch's), pitch,
    // mix, gain, channel (0 first, 1 second, 2 mix), level (0 exact, 1
    // auto) and, for files,
    // pitch_hz (0: none), checked by the package; each call returns
    // TallyTuple's tuple.
    m.attr("PITCH_MIN") = PITCH_MIN;
    m.attr("PITCH_MAX") = PITCH_MAX;
    m.attr("MIX_MIN") = MIX_MIN;
    m.attr("MIX_MAX") = MIX_MAX;
    m.attr("GAIN_MIN") = GAIN_DB_MIN;
    m.attr("GAIN_MAX") = GAIN_DB_MAX;
    m.attr("LEVEL_LOOKAHEAD") = int(LEVEL_LOOKAHEAD);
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

    m.def(
        "convert",
        [](const py::bytes &input, const py::bytes &output, const std::string &format, bool reports,
           const py::object &inputName, const py::object &outputName, int period, float pitch, float mix, float gain,
           int channel, double hertz, int level) {
            return ConvertPaths(input, output, format, reports, inputName, outputName,
                                ControlsOf(period, pitch, mix, gain, channel, hertz, level));
        },
        py::arg("input"), py::arg("output"), py::arg("format"), py::arg("reports"), py::arg("input_name"),
        py::arg("output_name"), py::kw_only(), py::arg("pulse_period"), py::arg("pitch"), py::arg("mix"),
        py::arg("gain"), py::arg("channel"), py::arg("pitch_hz"), py::arg("level"));

    m.def(
        "convert_many",
        [](const py::list &pairs, int period, float pitch, float mix, float gain, int channel, double hertz,
           int level) {
            return ConvertManyPaths(pairs, ControlsOf(period, pitch, mix, gain, channel, hertz, level));
        },
        py::arg("pairs"), py::kw_only(), py::arg("pulse_period"), py::arg("pitch"), py::arg("mix"), py::arg("gain"),
        py::arg("channel"), py::arg("pitch_hz"), py::arg("level"));

    m.def(
        "process_int16",
        [](const py::buffer &in, const py::buffer &out, int channels, int period, float pitch, float mix, float gain,
           int channel, int level) {
            VoicePtr v = NewVoice(ControlsOf(period, pitch, mix, gain, channel, 0.0, level));
            ProcessInt16(v.get(), in, out, channels, true);
            return TallyOf(v.get());
        },
        py::arg("samples"), py::arg("out"), py::arg("channels"), py::kw_only(), py::arg("pulse_period"),
        py::arg("pitch"), py::arg("mix"), py::arg("gain"), py::arg("channel"), py::arg("level"));

    m.def(
        "process_float32",
        [](const py::buffer &in, const py::buffer &out, int channels, int period, float pitch, float mix, float gain,
           int channel, int level) {
            VoicePtr v = NewVoice(ControlsOf(period, pitch, mix, gain, channel, 0.0, level));
            ProcessFloat(v.get(), in, out, channels, true);
            return TallyOf(v.get());
        },
        py::arg("samples"), py::arg("out"), py::arg("channels"), py::kw_only(), py::arg("pulse_period"),
        py::arg("pitch"), py::arg("mix"), py::arg("gain"), py::arg("channel"), py::arg("level"));

    m.def(
        "process_many_int16",
        [](const py::list &arrays, int period, float pitch, float mix, float gain, int channel, int level) {
            return ProcessManyInt16(arrays, ControlsOf(period, pitch, mix, gain, channel, 0.0, level));
        },
        py::arg("arrays"), py::kw_only(), py::arg("pulse_period"), py::arg("pitch"), py::arg("mix"),
        py::arg("gain"), py::arg("channel"), py::arg("level"));

    // The journal of what made each output (convert/journal.h), which the
    // tool's batches, process_files and the shard command share.
    m.attr("JOURNAL_FOLDER") = JOURNAL_FOLDER;
    m.def("journal_version", [] { return std::string(JournalVersion()); });
    m.def("journal_writer_name", &JournalWriterName);
    m.def("absolute_path", [](const py::bytes &path) { return py::bytes(AbsolutePath(path)); }, py::arg("path"));
    m.def(
        "journal_settings",
        [](const py::bytes &output, const std::string &format, const std::string &level, int period, float pitch,
           float mix, float gain, int channel, double hertz) {
            const std::string path = output;
            return JournalSettings(path.c_str(), format.empty() ? nullptr : format.c_str(),
                                   level.empty() ? nullptr : level.c_str(),
                                   ControlsOf(period, pitch, mix, gain, channel, hertz, 0));
        },
        py::arg("output"), py::arg("format"), py::arg("level"), py::kw_only(), py::arg("pulse_period"),
        py::arg("pitch"), py::arg("mix"), py::arg("gain"), py::arg("channel"), py::arg("pitch_hz"));
    m.def("journal_record", &RecordJournal, py::arg("folder"), py::arg("writer"), py::arg("output"), py::arg("name"),
          py::arg("input"), py::arg("input_size"), py::arg("input_mtime_ns"), py::arg("settings"));
    py::class_<Journal>(m, "Journal")
        .def(py::init([](const py::bytes &folder) {
                 Journal *j = new Journal();
                 j->index.folder = folder;
                 py::gil_scoped_release release;
                 RefreshJournal(j->index.folder, &j->index);
                 return j;
             }),
             py::arg("folder"))
        .def("check", &CheckJournal, py::arg("output"), py::arg("name"), py::arg("input"), py::arg("input_size"),
             py::arg("input_mtime_ns"), py::arg("settings"));

    py::class_<Stream>(m, "Stream")
        .def(py::init([](int period, float pitch, float mix, float gain, int channel, int level) {
                 return new Stream(ControlsOf(period, pitch, mix, gain, channel, 0.0, level));
             }),
             py::kw_only(), py::arg("pulse_period"), py::arg("pitch"), py::arg("mix"), py::arg("gain"),
             py::arg("channel"), py::arg("level"))
        .def_property_readonly("latency", [](const Stream &s) { return RobotVoiceLatency(&s.voice->voice); })
        .def("process_int16",
             [](Stream &s, const py::buffer &in, const py::buffer &out, int channels) {
                 ProcessInt16(s.voice.get(), in, out, channels, false);
                 return TallyOf(s.voice.get());
             })
        .def("process_float32",
             [](Stream &s, const py::buffer &in, const py::buffer &out, int channels) {
                 ProcessFloat(s.voice.get(), in, out, channels, false);
                 return TallyOf(s.voice.get());
             })
        .def("finish_int16",
             [](Stream &s, const py::buffer &out, int channels) { return FinishInt16(s.voice.get(), out, channels); })
        .def("finish_float32",
             [](Stream &s, const py::buffer &out, int channels) { return FinishFloat(s.voice.get(), out, channels); })
        .def("reset",
             [](Stream &s) {
                 ResetVoice(s.voice.get());
             });
}
