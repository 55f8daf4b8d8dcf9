// SPDX-License-Identifier: MIT
// The runner.  Every file runs in a forked worker, so that a file that
// brings its process down takes no other file's accounting with it.  A
// worker of one file (a single file; a batch's file from standard input or
// to standard output) has the effect print its reports on its standard
// output: in a batch, its standard output and standard error are pipes to
// this process; a single file's worker uses the tool's own streams and
// holds only a pipe whose end tells this process that it has ended.  Each
// file's text in a batch is held until every file before it has been
// printed.
//
// SIGINT, SIGTERM and SIGHUP are blocked in this process and its workers:
// this process reads them from a signalfd, and a worker finds them pending
// when it has finished and exits without a word.  To stop a worker, this
// process sets its file-size limit to 0 (SIGXFSZ is ignored), so that its
// next write to a file fails and it unwinds as on a full disk: the effect
// removes its temporary output, the tool its temporary copies.
//
// A worker never outlives this process: when it ends in any way (SIGKILL
// too), the kernel sends each worker PARENT_GONE_SIGNAL, on which the worker
// stops itself as this process would have stopped it.
//
// A batch's files from path to path run in workers that live for the whole
// run (pool workers), each converting several files at once with their
// engine frames in the engine's lanes (ConvertQueued).  Such a worker is
// handed files one by one over a socket, as their index (a uint32_t), and
// sends back for each its warnings as they come and at its end its status,
// reports and messages (ResultFrame), which this process holds and prints
// as a file's worker's text.  A stop shuts the socket's way to the worker:
// it takes no more files, and ends once those it holds have ended.  A file
// from standard input or to standard output, or to a terminal, has a worker
// of its own, as a single file does.
#include "batch.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>

#include "convert/convert_many.h"
#include "convert/media_module.h"
#include "convert/sink_formats.h"
#include "convert/journal.h"
#include "engine/voice_lanes.h"
#include "file_job.h"
#include "names.h"
#include "quorbel.h"
#include "tool_messages.h"

namespace quorbel_tool {
namespace {

constexpr int PROGRESS_INTERVAL_MS = 200;  // how often the elapsed time is redrawn
constexpr double STOP_GRACE_SECONDS = 2;   // a stopped worker still running then is killed
constexpr int STOP_POLL_MS = 50;           // how often a stopping run checks that
constexpr int PARENT_GONE_SIGNAL = SIGUSR1;  // what a worker gets when this process ends

struct Result {
    std::string out;  // the worker's standard output
    std::string err;  // the worker's standard error
    bool done = false;
    bool failed = false;
    bool stopped = false;  // ended by a stop before it was done
    bool readerGone = false;  // its standard output lost its reader (a single file)
    bool kept = false;  // its output was done already (--resume): not run
};

struct Worker {
    size_t index = 0;  // into jobs and results (a worker of one file)
    pid_t pid = -1;
    int outFd = -1;  // -1 once at end of file; a pool worker's socket
    int errFd = -1;  // -1 for a pool worker
    bool pool = false;
    bool taking = false;         // a pool worker that takes more files
    std::vector<size_t> held;    // the files in it that have not ended
    std::string frames;          // a pool worker's bytes not yet taken apart
};

// What a pool worker sends of a file: this, then `outBytes` of its
// reports and `errBytes` of its lines.  `status` is the exit status its own
// worker would have had, or TEXT_NOW: lines said before it ends.
struct ResultFrame {
    uint32_t index;
    int32_t status;
    uint32_t outBytes;
    uint32_t errBytes;
};
constexpr int32_t TEXT_NOW = -1;

double Now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void PrintText(FILE *stream, const std::string &text) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

struct Progress {
    bool enabled;  // batch, and standard error is a terminal
    size_t total;
    double start;
    bool shown = false;
};

void ClearProgress(Progress *p) {
    if (!p->enabled || !p->shown) return;
    std::fputs("\r\033[K", stderr);
    p->shown = false;
}

// Where a run stands, in the words of every line that says it (the progress
// line, the line of a stop, the last progress line): "W of T files written,
// F failed[, B running or stopped], N not started".
struct Counts {
    size_t total;
    size_t written;
    size_t kept;  // shown with --resume (SIZE_MAX: without)
    size_t failed;
    size_t busy;  // running, or stopped part-way once the run has stopped
    size_t notStarted;
};

std::string CountsText(const Counts &c, const char *busyWord) {
    std::string text = std::to_string(c.written) + " of " + std::to_string(c.total) + " files written, ";
    if (c.kept != SIZE_MAX) text += std::to_string(c.kept) + " kept, ";
    text += std::to_string(c.failed) + " failed";
    if (c.busy > 0) text += ", " + std::to_string(c.busy) + " " + busyWord;
    return text + ", " + std::to_string(c.notStarted) + " not started";
}

// Draws the progress line.  The last state, nothing running or left to
// start, is drawn once, by the end of the run (`last`), not also while the
// last lines are printed.
void DrawProgress(Progress *p, const Counts &counts, bool last = false) {
    if (!p->enabled || (!last && counts.busy == 0 && counts.notStarted == 0 && counts.total > 0)) return;
    const unsigned seconds = unsigned(Now() - p->start);
    std::fprintf(stderr, "\r\033[Kquorbel: %s, %u:%02u elapsed", CountsText(counts, "running").c_str(), seconds / 60,
                 seconds % 60);
    std::fflush(stderr);
    p->shown = true;
}

void CloseFd(int *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// The signals that stop a run: Ctrl-C, kill's default, a closed terminal.
constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// The stop signals this run takes.  A signal that is blocked reaches a
// signalfd even when ignored, so SIGHUP, when the tool was started with it
// ignored (nohup), is left out and stays ignored, in the workers too.
// SIGINT and SIGTERM are always taken: a script's background job, started
// with SIGINT ignored, still stops on kill -INT.
void StopSignals(sigset_t *set) {
    sigemptyset(set);
    for (const int s : STOP_SIGNALS) {
        struct sigaction action;
        if (s == SIGHUP && sigaction(s, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
        sigaddset(set, s);
    }
}

// The stop signal pending in this process, or 0.
int PendingStop() {
    sigset_t pending;
    if (sigpending(&pending) != 0) return 0;
    for (const int s : STOP_SIGNALS)
        if (sigismember(&pending, s) == 1) return s;
    return 0;
}

// Set in a worker once the process that started it has ended.
volatile sig_atomic_t parentGone = 0;

// A worker whose parent has gone stops itself as the parent stops it: its
// next write to a file fails, and if it has not ended when the grace time
// is over, SIGALRM's default action ends it.
void OnParentGone(int) {
    parentGone = 1;
    const struct rlimit none = {0, 0};
    setrlimit(RLIMIT_FSIZE, &none);
    struct sigaction end = {};
    end.sa_handler = SIG_DFL;
    sigaction(SIGALRM, &end, nullptr);
    alarm(unsigned(STOP_GRACE_SECONDS));
}

// Makes the worker end when `parent`, the process that forked it, ends.  A
// worker writing to standard output leaves nothing behind and is killed; any
// other gets PARENT_GONE_SIGNAL.  A parent that ended before the request
// took effect is caught by the check after it.
void FollowParent(pid_t parent, bool toStdout) {
    struct sigaction gone = {};
    gone.sa_handler = OnParentGone;
    gone.sa_flags = SA_RESTART;
    sigaction(PARENT_GONE_SIGNAL, &gone, nullptr);
    const int signal = toStdout ? SIGKILL : PARENT_GONE_SIGNAL;
    prctl(PR_SET_PDEATHSIG, signal);
    if (getppid() != parent) raise(signal);
}

// True when `fd` is a pipe or socket whose reader has gone.
bool ReaderGone(int fd) {
    pollfd p = {fd, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

// Ends this process as SIGPIPE's default action does, which tells a shell
// that the reader of the output went away (status 141).
[[noreturn]] void EndByBrokenPipe() {
    std::fflush(nullptr);
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigprocmask(SIG_UNBLOCK, &pipe, nullptr);
    raise(SIGPIPE);
    _exit(128 + SIGPIPE);
}

// What a batch's outputs held at full scale: how many, and the largest share.
struct Clipping {
    size_t outputs = 0;
    uint64_t held = 0, samples = 0;  // the largest share's numbers
};

// A worker's lines sorted: `shown` now, `failures` for the end of a batch.
struct SortedLines {
    std::string shown;
    std::string failures;
};

// Sorts a worker's standard error: the clipping records (messages.h) go
// into *clipping and are never shown; a clipping warning is shown with
// `clippingShown`, any other warning with `warningsShown`; a batch's other
// lines are its failures, kept for its end (a single file's are shown).
SortedLines Sorted(const std::string &text, bool clippingShown, bool warningsShown, Clipping *clipping,
                   bool batch = false) {
    SortedLines sorted;
    bool clippingLine = false;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        const size_t next = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(at, next - at);
        at = next;
        if (!line.empty() && line[0] == CLIPPING_RECORD) {
            unsigned long long held = 0, samples = 0;
            if (std::sscanf(line.c_str() + 1, "%llu %llu", &held, &samples) == 2) {
                ++clipping->outputs;
                // held / samples above the largest so far
                if (clipping->samples == 0 ||
                    double(held) * double(clipping->samples) > double(clipping->held) * double(samples)) {
                    clipping->held = held;
                    clipping->samples = samples;
                }
            }
            clippingLine = true;
            continue;
        }
        const bool warning = line.rfind("quorbel: warning: ", 0) == 0;
        if (warning && clippingLine) {
            if (clippingShown) sorted.shown += line;
        } else if (warning || !batch) {
            if (warningsShown || !warning) sorted.shown += line;
        } else {
            sorted.failures += line;
        }
        clippingLine = false;
    }
    return sorted;
}

struct Run {
    const std::vector<BatchJob> &jobs;
    bool quiet;
    bool batch;
    bool verbose;
    int signalFd;
    std::vector<Worker> running;
    int lanes = 1;      // the engine's lanes on this processor
    int perWorker = 1;  // files at once in a pool worker
    int poolMax = 0;    // pool workers at once
};

// The worker: one file, then its messages, unless it failed because it
// was stopped (a file it finished stays done) or its parent has gone.  A
// reader of standard output that has gone (quorbel - - | head -c 100) is
// no failure: the worker ends quietly as SIGPIPE ends a program.
[[noreturn]] void RunWorker(const Run &run, size_t index) {
    const char *output = run.jobs[index].output.c_str();
    const bool toStdout = NamesStandardOutput(output);
    // RunFileJob points descriptor 1 elsewhere; this one stays the real one.
    const int realStdout = toStdout ? fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3) : -1;
    std::string messages;
    int status = 1;
    if (!toStdout && NamesTerminal(output)) {
        messages = "quorbel: output " + Quoted(output) + " is a terminal; not writing audio there (name a file)\n";
    } else {
        const BatchJob &job = run.jobs[index];
        status = RunFileJob(job.input, output, job.streamFormat, job.controls, run.quiet, &messages);
    }
    std::fflush(stdout);
    if (parentGone) _exit(128 + PARENT_GONE_SIGNAL);
    const int stop = PendingStop();
    if (status != 0 && stop != 0) _exit(128 + stop);
    if (status != 0 && realStdout >= 0 && ReaderGone(realStdout)) EndByBrokenPipe();
    if (!run.batch) {
        Clipping unused;
        messages = Sorted(messages, true, true, &unused).shown;
    }
    PrintText(stderr, messages);
    _exit(status);
}

// Forks a worker for jobs[index].  Returns false (errno set) when no pipe
// or process could be made.
bool StartWorker(Run *run, size_t index) {
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (pipe(out) != 0) return false;
    if (run->batch && pipe(err) != 0) {
        const int why = errno;
        close(out[0]);
        close(out[1]);
        errno = why;
        return false;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        const int why = errno;
        CloseFd(&out[0]), CloseFd(&out[1]), CloseFd(&err[0]), CloseFd(&err[1]);
        errno = why;
        return false;
    }
    if (pid == 0) {
        FollowParent(parent, NamesStandardOutput(run->jobs[index].output.c_str()));
        if (run->batch) {
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            CloseFd(&out[1]), CloseFd(&err[1]);
        }
        CloseFd(&out[0]), CloseFd(&err[0]);
        // A single file's worker keeps out[1] open: the pipe ends with it.
        close(run->signalFd);
        for (Worker &w : run->running) CloseFd(&w.outFd), CloseFd(&w.errFd);
        RunWorker(*run, index);
    }
    close(out[1]);
    if (err[1] >= 0) close(err[1]);
    Worker w;
    w.index = index, w.pid = pid, w.outFd = out[0], w.errFd = err[0];
    run->running.push_back(w);
    return true;
}

// ---------------------------------------------------------- pool worker ---

// True when jobs[index] runs in a pool worker: a file from a path to a path
// that is no terminal.
bool PoolTakes(const Run &run, size_t index) {
    const BatchJob &job = run.jobs[index];
    return run.batch && !NamesStandardInput(job.input) && !NamesStandardOutput(job.output.c_str()) &&
           !NamesTerminal(job.output.c_str());
}

// Sends all of data[0..size-1] on the socket `fd`; false when it has gone.
bool SendAll(int fd, const char *data, size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Reads exactly `size` bytes from `fd`; false at its end or on an error.
bool ReceiveAll(int fd, char *data, size_t size) {
    while (size > 0) {
        const ssize_t n = read(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

struct Pool;

// A file in a pool worker, from the moment it is taken to its end.
struct PoolJob {
    Pool *pool;
    uint32_t index;
    quorbel::ConvertJob job;
    quorbel::ConvertOptions options;
    std::string reports;
};

struct Pool {
    const Run *run;
    int socket;
    pthread_mutex_t takeLock;  // one thread waits for the next file
    pthread_mutex_t sendLock;  // one frame at a time
};

// Sends a frame of jobs[index]: `status`, its reports and its lines.
void SendFrame(Pool *pool, uint32_t index, int32_t status, const std::string &out, const std::string &err) {
    const ResultFrame frame = {index, status, uint32_t(out.size()), uint32_t(err.size())};
    pthread_mutex_lock(&pool->sendLock);
    // This process gone, nothing is said; nor is anything left to say.
    if (SendAll(pool->socket, reinterpret_cast<const char *>(&frame), sizeof frame))
        SendAll(pool->socket, out.data(), out.size()) && SendAll(pool->socket, err.data(), err.size());
    pthread_mutex_unlock(&pool->sendLock);
}

// A warning said as soon as it is known (a file cut short, before its
// padding), as a file's worker says it on its standard error.
void WarnPoolNow(void *context, const std::string &line) {
    PoolJob *p = static_cast<PoolJob *>(context);
    if (parentGone) return;
    std::string text;
    AddLine(&text, line);
    SendFrame(p->pool, p->index, TEXT_NOW, "", text);
}

// The next file handed to the worker, or null once no more will come.
quorbel::ConvertJob *TakePoolJob(void *context) {
    Pool *pool = static_cast<Pool *>(context);
    uint32_t index = 0;
    pthread_mutex_lock(&pool->takeLock);
    const bool got = ReceiveAll(pool->socket, reinterpret_cast<char *>(&index), sizeof index);
    pthread_mutex_unlock(&pool->takeLock);
    if (!got || index >= pool->run->jobs.size()) return nullptr;
    const BatchJob &job = pool->run->jobs[index];
    PoolJob *p = new (std::nothrow) PoolJob;
    if (p == nullptr) {
        std::string line;
        AddLine(&line, Quoted(job.input) + ": " + std::strerror(ENOMEM));
        SendFrame(pool, index, 1, "", line);
        return TakePoolJob(context);
    }
    p->pool = pool;
    p->index = index;
    p->options.reports = !pool->run->quiet;
    p->options.reportsTo = &p->reports;
    p->options.controls = job.controls;
    p->options.warn = WarnPoolNow;
    p->options.warnContext = p;
    p->job.input = job.input;
    p->job.output = job.output.c_str();
    p->job.options = &p->options;
    // An output in another format than WAVE loads the media module before
    // any file is made, as RunFileJob does.
    const quorbel::SinkFormat *format = quorbel::SinkFormatForName(job.output);
    std::string unused;
    if (format != nullptr && format->muxer != nullptr) quorbel::PreloadMediaCodecs(&unused);
    return &p->job;
}

// A file has ended: its frame, with the status its own worker would have
// ended with (a failure once the run is stopped is the stop's), unless
// this process has gone.
void EndPoolJob(void *context, quorbel::ConvertJob *job) {
    Pool *pool = static_cast<Pool *>(context);
    PoolJob *p = static_cast<PoolJob *>(job->options->warnContext);
    int32_t status = job->error.result == QUORBEL_OK ? 0 : 1;
    const int stop = PendingStop();
    if (status != 0 && stop != 0) status = 128 + stop;
    std::string messages;
    if (status <= 1) AddConvertLines(&messages, job->error);
    if (!parentGone) SendFrame(pool, p->index, status, status <= 1 ? p->reports : std::string(), messages);
    delete p;
}

// The pool worker: files as they come, up to run.perWorker at once, until
// this process says there are no more; then it ends as a file's worker
// would after its last file.
[[noreturn]] void RunPoolWorker(const Run &run, int socket) {
    Pool pool = {&run, socket, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER};
    const quorbel::ConvertQueue queue = {TakePoolJob, EndPoolJob, &pool};
    // The lanes no wider than the files it holds at once: an idle lane
    // costs as much as a busy one, and one file alone runs fastest in the
    // engine itself.
    const int lanes = run.perWorker < run.lanes ? run.perWorker : run.lanes;
    if (run.perWorker < 2 || !quorbel::ConvertQueued(queue, quorbel::ConvertOptions(), lanes, run.perWorker)) {
        // One file at a time, or no thread for the lanes: one file after
        // another here.
        while (quorbel::ConvertJob *job = TakePoolJob(&pool)) {
            quorbel::ConvertFile(job->input, job->output, *job->options, &job->error);
            EndPoolJob(&pool, job);
        }
    }
    std::fflush(nullptr);
    if (parentGone) _exit(128 + PARENT_GONE_SIGNAL);
    const int stop = PendingStop();
    _exit(stop != 0 ? 128 + stop : 0);
}

// Forks a pool worker.  Returns it, or null (errno set) when no socket or
// process could be made.
Worker *StartPoolWorker(Run *run) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        const int why = errno;
        close(ends[0]), close(ends[1]);
        errno = why;
        return nullptr;
    }
    if (pid == 0) {
        FollowParent(parent, false);
        close(ends[0]);
        close(run->signalFd);
        for (Worker &w : run->running) CloseFd(&w.outFd), CloseFd(&w.errFd);
        RunPoolWorker(*run, ends[1]);
    }
    close(ends[1]);
    Worker w;
    w.index = 0, w.pid = pid, w.outFd = ends[0], w.errFd = -1;
    w.pool = true;
    w.taking = true;
    run->running.push_back(w);
    return &run->running.back();
}

// Hands jobs[index] to a pool worker: the one holding the fewest files,
// unless another may be started beside one that holds any.  False (errno
// set) when none could take it.
bool HandToPool(Run *run, size_t index) {
    Worker *best = nullptr;
    int workers = 0;
    for (Worker &w : run->running) {
        if (!w.pool) continue;
        ++workers;
        if (w.taking && w.held.size() < size_t(run->perWorker) && (best == nullptr || w.held.size() < best->held.size()))
            best = &w;
    }
    if ((best == nullptr || !best->held.empty()) && workers < run->poolMax) {
        Worker *started = StartPoolWorker(run);
        if (started != nullptr) best = started;
    }
    if (best == nullptr) {
        if (errno == 0) errno = EAGAIN;
        return false;
    }
    const uint32_t n = uint32_t(index);
    if (!SendAll(best->outFd, reinterpret_cast<const char *>(&n), sizeof n)) {
        // It has ended: what it held is settled at its end.
        shutdown(best->outFd, SHUT_WR);
        best->taking = false;
        errno = EPIPE;
        return false;
    }
    best->held.push_back(index);
    return true;
}

// Takes apart the frames a pool worker has sent; `settle` is given each
// file that has ended with its status.
template <typename SettleFile>
void TakeFrames(Worker *w, std::vector<Result> *results, SettleFile settle) {
    size_t at = 0;
    while (w->frames.size() - at >= sizeof(ResultFrame)) {
        ResultFrame frame;
        std::memcpy(&frame, w->frames.data() + at, sizeof frame);
        const size_t size = sizeof frame + size_t(frame.outBytes) + size_t(frame.errBytes);
        if (w->frames.size() - at < size) break;
        const char *text = w->frames.data() + at + sizeof frame;
        if (frame.index < results->size()) {
            Result &r = (*results)[frame.index];
            r.out.append(text, frame.outBytes);
            r.err.append(text + frame.outBytes, frame.errBytes);
            for (size_t i = 0; frame.status != TEXT_NOW && i < w->held.size(); ++i) {
                if (w->held[i] != frame.index) continue;
                w->held.erase(w->held.begin() + long(i));
                settle(size_t(frame.index), W_EXITCODE(frame.status & 0xFF, 0));
                break;
            }
        }
        at += size;
    }
    w->frames.erase(0, at);
}

// Reads what is there on *fd into *text; closes it at end of file.
void ReadAvailable(int *fd, std::string *text) {
    char buffer[4096];
    const ssize_t n = read(*fd, buffer, sizeof buffer);
    if (n > 0)
        text->append(buffer, size_t(n));
    else if (n == 0 || errno != EINTR)
        CloseFd(fd);
}

// Waits for the worker `pid` to end: its wait status.
int Reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// The result of jobs[index] from `status`, the wait status of the worker
// that ran it (or the one it would have had).  `collected`: the worker's
// standard error came here (a batch); else it has said why itself.
void Settle(const std::vector<BatchJob> &jobs, size_t index, int status, bool stopping, bool collected, Result *r) {
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!collected && WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) {
        // The reader of the tool's own standard output or error went away.
        r->readerGone = true;
        return;
    }
    if (stopping && !ok && !(WIFEXITED(status) && WEXITSTATUS(status) == 1)) {
        r->stopped = true;
        return;
    }
    r->done = true;
    r->failed = !ok;
    if (!r->failed) return;
    const std::string name = NamesStandardInput(jobs[index].input) ? "standard input" : Quoted(jobs[index].input);
    if (WIFSIGNALED(status)) {
        r->err += "quorbel: " + name + ": worker ended by signal " + std::to_string(WTERMSIG(status)) + "\n";
    } else if (collected && r->err.empty()) {
        r->err += "quorbel: " + name + ": failed\n";
    }
}

// Makes every running worker stop: its next write to a file fails, a pool
// worker takes no more files, and a worker writing to standard output (no
// file to leave behind) ends now.
void StopWorkers(Run *run, int signal) {
    const struct rlimit none = {0, 0};
    for (Worker &w : run->running) {
        kill(w.pid, signal);  // pending in the worker: it ends without a word
        if (w.taking) shutdown(w.outFd, SHUT_WR);
        w.taking = false;
        prlimit(w.pid, RLIMIT_FSIZE, &none, nullptr);
        if (!w.pool && NamesStandardOutput(run->jobs[w.index].output.c_str())) kill(w.pid, SIGKILL);
    }
}

// A batch's report of jobs[index] as printed: after a line that names its
// input (as head(1) names each of several files), a blank line before each
// but the first file's.
std::string ReportOf(const std::vector<BatchJob> &jobs, size_t index, const std::string &report) {
    if (report.empty()) return report;
    return std::string(index > 0 ? "\n" : "") + "==> " + Quoted(jobs[index].input) + " <==\n" + report;
}

const char *SignalName(int signal) {
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "a signal";
    }
}

// True when `job` will likely need FFmpeg's libraries: an output in another
// format than WAVE, or an input not named .wav (one so named may still turn
// out to need them; its worker then loads them itself).
bool LikelyNeedsCodecs(const BatchJob &job) {
    const quorbel::SinkFormat *format = quorbel::SinkFormatForName(job.output);
    return (format != nullptr && format->muxer != nullptr) ||
           quorbel::SinkFormatForName(job.input) != quorbel::WaveSinkFormat();
}

// What the batch knows of the journals of its output folders: each
// folder's records as read, and this run's own file in each.
struct Journal {
    bool enabled;  // a batch: every output written is recorded
    bool resume;   // outputs done already are kept
    std::string writer;
    std::map<std::string, quorbel::JournalIndex> folders;
    std::vector<quorbel::JournalRecord> wanted;  // per job: input, its stamp, settings (no stamp: empty input)
};

std::string FolderOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What this run would record for `job`, taken before its file is handed to
// a worker: a change to the input after this shows at the next run.
quorbel::JournalRecord WantedRecord(const BatchJob &job) {
    quorbel::JournalRecord r;
    r.output = NameOf(job.output);
    if (quorbel::StampFile(job.input, &r.inputStamp)) r.input = quorbel::AbsolutePath(job.input);
    r.settings = quorbel::JournalSettings(job.output.c_str(), nullptr, nullptr, job.controls);
    r.version = quorbel::JournalVersion();
    return r;
}

// True when jobs[index]'s output is done (--resume): it is then kept.
bool AlreadyDone(Journal *journal, const std::vector<BatchJob> &jobs, size_t index) {
    if (!journal->enabled) return false;
    journal->wanted[index] = WantedRecord(jobs[index]);
    const quorbel::JournalRecord &wanted = journal->wanted[index];
    if (!journal->resume || wanted.input.empty()) return false;
    const std::string folder = FolderOf(jobs[index].output);
    auto found = journal->folders.find(folder);
    if (found == journal->folders.end()) {
        found = journal->folders.emplace(folder, quorbel::JournalIndex()).first;
        found->second.folder = folder;
        quorbel::RefreshJournal(folder, &found->second);
    }
    return quorbel::CheckOutput(&found->second, jobs[index].output, wanted.output, wanted) ==
           quorbel::OutputState::DONE;
}

// Records jobs[index]'s output, just written; a failure is one line more
// in *err (the output stays: a later --resume does it again).
void RecordOutput(Journal *journal, const std::vector<BatchJob> &jobs, size_t index, std::string *err) {
    if (!journal->enabled || journal->wanted[index].input.empty()) return;
    std::string error;
    quorbel::JournalRecord record = journal->wanted[index];
    if (!quorbel::AppendRecord(FolderOf(jobs[index].output), journal->writer, jobs[index].output, &record, &error))
        *err += "quorbel: warning: " + error + "\n";
}

}  // namespace

std::string OutputPathFor(const std::string &folder, const char *input, const std::string &extension) {
    std::string name = input;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    const size_t dot = name.rfind('.');
    std::string path = folder;
    if (path.empty() || path.back() != '/') path += '/';
    if (extension == "same") return path + name;
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    return path + name + "." + extension;
}

bool MirroredFolder(const std::string &folder, const char *input, const std::string &root, std::string *mirrored,
                    std::string *error) {
    const std::string base = quorbel::AbsolutePath(root), path = quorbel::AbsolutePath(input);
    const std::string parent = FolderOf(path);
    std::string below;
    if (parent == base) {
        below.clear();
    } else if (parent.compare(0, base.size(), base) == 0 && (base == "/" || parent[base.size()] == '/')) {
        below = parent.substr(base == "/" ? 1 : base.size() + 1);
    } else {
        *error = Quoted(input) + " is not under the input root " + Quoted(root.c_str());
        return false;
    }
    *mirrored = folder;
    if (!below.empty()) *mirrored += (folder.empty() || folder.back() == '/' ? "" : "/") + below;
    return true;
}

bool MakeFolders(const std::string &folder, std::string *error) {
    struct stat st;
    if (stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
            *error = "cannot create output folder " + Quoted(part.c_str()) + ": " + std::strerror(errno);
            return false;
        }
        if (slash == std::string::npos) return true;
    }
}

bool PlanBatch(const std::vector<const char *> &inputs, const std::string &folder, const std::string &extension,
               std::vector<BatchJob> *jobs, std::string *error, const std::string &root) {
    jobs->clear();
    std::map<std::string, const char *> seen;
    for (const char *input : inputs) {
        std::string outputFolder = folder;
        if (!root.empty() && !MirroredFolder(folder, input, root, &outputFolder, error)) return false;
        BatchJob job{input, OutputPathFor(outputFolder, input, extension), nullptr};
        const auto found = seen.find(job.output);
        if (found != seen.end()) {
            *error = Quoted(found->second) + " and " + Quoted(input) + " would both be written to " +
                     Quoted(job.output.c_str());
            return false;
        }
        seen.emplace(job.output, input);
        jobs->push_back(job);
    }
    return true;
}

int DefaultWorkerCount() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? int(n) : 1;
}

int DefaultFilesAtOnce(const std::vector<BatchJob> &jobs) {
    for (const BatchJob &job : jobs)
        if (LikelyNeedsCodecs(job)) return DefaultWorkerCount();
    return DefaultWorkerCount() * int(quorbel::LanesForProcessor());
}

int RunJobs(const std::vector<BatchJob> &jobs, int workers, bool quiet, bool batch, bool resume, bool verbose) {
    sigset_t stops;
    StopSignals(&stops);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    Run run{jobs, quiet, batch, verbose, signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK), {}};
    // -j N files at once, in as few pool workers as their lanes allow.
    run.lanes = int(quorbel::LanesForProcessor());
    run.perWorker = workers < run.lanes ? workers : run.lanes;
    run.poolMax = (workers + run.lanes - 1) / run.lanes;
    // A batch says its per-file clipping warnings with -v only, any other
    // warning unless -q, and its failures at its end, after one line that
    // sums up the clipping.
    Clipping clipping;
    std::string failures;
    const auto say = [&](const std::string &err) {
        const SortedLines sorted = Sorted(err, verbose && !quiet, !quiet, &clipping, true);
        PrintText(stderr, sorted.shown);
        failures += sorted.failures;
    };
    const auto sayEnd = [&](size_t written) {
        if (clipping.outputs > 0) {
            // "up to 2.41 %", or "each less than 0.01 %" where the largest
            // share is too small to say.
            const std::string share = ShareText(clipping.held, clipping.samples);
            const bool small = share.compare(0, 10, "less than ") == 0;
            std::fprintf(stderr,
                         "quorbel: %zu of %zu outputs had samples held at full scale (%s %s): --level auto keeps "
                         "them below it\n",
                         clipping.outputs, written, small ? "each" : "up to", share.c_str());
        }
        PrintText(stderr, failures);
    };
    // The workers of a batch share FFmpeg's libraries when this process has
    // loaded them before forking: each would otherwise load them itself.
    // A failure is said by each worker that needs them.
    std::string unused;
    if (batch && jobs.size() > 1) {
        for (const BatchJob &job : jobs) {
            if (!LikelyNeedsCodecs(job)) continue;
            quorbel::PreloadMediaCodecs(&unused);
            break;
        }
    }

    const size_t total = jobs.size();
    std::vector<Result> results(total);
    Progress progress{batch && isatty(STDERR_FILENO) == 1, total, Now()};
    Journal journal{batch, resume, batch ? quorbel::JournalWriterName() : std::string(), {}, {}};
    journal.wanted.resize(batch ? total : 0);
    size_t next = 0, printed = 0, done = 0, failed = 0, stopped = 0, kept = 0;
    double lastDraw = 0, killAt = 0;
    int stopSignal = 0;
    bool readerGone = false;
    const auto inFlight = [&] {
        size_t n = 0;
        for (const Worker &w : run.running) n += w.pool ? w.held.size() : 1;
        return n;
    };
    const auto counts = [&] {
        return Counts{total, done - failed - kept, resume ? kept : SIZE_MAX, failed, stopped + inFlight(),
                      total - next};
    };
    const auto settle = [&](size_t index, int status) {
        Result &r = results[index];
        Settle(jobs, index, status, stopSignal != 0, batch, &r);
        if (r.done && !r.failed) RecordOutput(&journal, jobs, index, &r.err);
        if (r.done) ++done;
        if (r.failed) ++failed;
        if (r.stopped) ++stopped;
        readerGone = readerGone || r.readerGone;
    };
    DrawProgress(&progress, counts());

    while (stopSignal == 0 ? printed < total : !run.running.empty()) {
        while (stopSignal == 0 && inFlight() < size_t(workers) && next < total) {
            std::string unmade;
            if (batch && !MakeFolders(FolderOf(jobs[next].output), &unmade)) {
                // A mirrored output's folder; -o DIR itself is made before the run.
                Result &r = results[next];
                r.done = r.failed = true;
                r.err = "quorbel: " + unmade + "\n";
                ++next, ++done, ++failed;
                continue;
            }
            if (AlreadyDone(&journal, jobs, next)) {
                results[next].done = results[next].kept = true;
                ++next, ++done, ++kept;
                continue;
            }
            errno = 0;
            if (PoolTakes(run, next) ? HandToPool(&run, next) : StartWorker(&run, next)) {
                ++next;
                continue;
            }
            if (!run.running.empty()) break;  // out of processes or descriptors: wait for one to end
            Result &r = results[next];
            r.done = r.failed = true;
            r.err = "quorbel: " + Quoted(jobs[next].input) + ": cannot start a worker: " + std::strerror(errno) + "\n";
            ++next, ++done, ++failed;
        }
        if (next == total) {
            // No more files: the pool workers end once theirs have.
            for (Worker &w : run.running)
                if (w.taking) shutdown(w.outFd, SHUT_WR), w.taking = false;
        }

        bool printedAny = false;
        while (stopSignal == 0 && printed < total && results[printed].done) {
            if (!printedAny) ClearProgress(&progress);
            printedAny = true;
            if (!quiet) PrintText(stdout, ReportOf(jobs, printed, results[printed].out));
            say(results[printed].err);
            results[printed].out.clear();
            results[printed].err.clear();
            ++printed;
        }
        if (printedAny) DrawProgress(&progress, counts()), lastDraw = Now();
        if (run.running.empty()) continue;

        std::vector<pollfd> fds;
        if (run.signalFd >= 0) fds.push_back(pollfd{run.signalFd, POLLIN, 0});
        for (const Worker &w : run.running) {
            if (w.outFd >= 0) fds.push_back(pollfd{w.outFd, POLLIN, 0});
            if (w.errFd >= 0) fds.push_back(pollfd{w.errFd, POLLIN, 0});
        }
        const int timeout = stopSignal != 0 ? STOP_POLL_MS : progress.enabled ? PROGRESS_INTERVAL_MS : -1;
        if (poll(fds.data(), nfds_t(fds.size()), timeout) < 0 && errno != EINTR) {
            std::fprintf(stderr, "quorbel: poll: %s\n", std::strerror(errno));
            return 1;
        }
        for (const pollfd &p : fds) {
            if (p.revents == 0) continue;
            if (p.fd == run.signalFd) {
                signalfd_siginfo info;
                if (read(run.signalFd, &info, sizeof info) == ssize_t(sizeof info) && stopSignal == 0) {
                    stopSignal = int(info.ssi_signo);
                    StopWorkers(&run, stopSignal);
                    killAt = Now() + STOP_GRACE_SECONDS;
                }
                continue;
            }
            for (Worker &w : run.running) {
                if (w.pool && w.outFd == p.fd) {
                    ReadAvailable(&w.outFd, &w.frames);
                    TakeFrames(&w, &results, settle);
                    continue;
                }
                if (w.outFd == p.fd) ReadAvailable(&w.outFd, &results[w.index].out);
                if (w.errFd == p.fd) ReadAvailable(&w.errFd, &results[w.index].err);
            }
        }
        for (size_t i = 0; i < run.running.size();) {
            const Worker &w = run.running[i];
            if (w.outFd >= 0 || w.errFd >= 0) {
                ++i;
                continue;
            }
            const int status = Reap(w.pid);
            if (!w.pool) {
                settle(w.index, status);
            } else {
                // The files it held and did not finish end as it ended (a
                // worker that ended well without a word of them failed them).
                const bool well = WIFEXITED(status) && WEXITSTATUS(status) == 0;
                for (const size_t index : w.held) settle(index, well ? W_EXITCODE(1, 0) : status);
            }
            run.running.erase(run.running.begin() + long(i));
        }
        if (readerGone) break;
        if (stopSignal != 0 && killAt != 0 && Now() >= killAt) {
            for (const Worker &w : run.running) kill(w.pid, SIGKILL);
            killAt = 0;
        }
        if (progress.enabled && Now() - lastDraw >= PROGRESS_INTERVAL_MS * 1e-3) {
            DrawProgress(&progress, counts());
            lastDraw = Now();
        }
    }
    if (run.signalFd >= 0) close(run.signalFd);
    // Pool workers whose files have all ended, ending themselves.
    for (Worker &w : run.running) {
        if (!w.pool || !w.held.empty()) continue;
        CloseFd(&w.outFd);
        Reap(w.pid);
    }
    ClearProgress(&progress);
    if (readerGone) EndByBrokenPipe();
    if (stopSignal != 0) {
        // What finished before the stop is said, in input order.
        for (; printed < total; ++printed) {
            if (!results[printed].done) continue;
            if (!quiet) PrintText(stdout, ReportOf(jobs, printed, results[printed].out));
            say(results[printed].err);
        }
        sayEnd(done - failed - kept);
        std::fprintf(stderr, "quorbel: stopped by %s: %s\n", SignalName(stopSignal),
                     CountsText(counts(), "stopped").c_str());
        return 128 + stopSignal;
    }
    if (progress.enabled) {
        DrawProgress(&progress, counts(), true);
        std::fputc('\n', stderr);
    } else if (resume) {
        std::fprintf(stderr, "quorbel: %s\n", CountsText(counts(), "running").c_str());
    }
    sayEnd(done - failed - kept);
    return failed > 0 ? 1 : 0;
}

}  // namespace quorbel_tool
