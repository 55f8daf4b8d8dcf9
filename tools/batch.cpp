// The batch runner.  The effect prints its reports on the process's standard
// output, so every file runs in a forked worker whose standard output and
// standard error are pipes to this process; each file's text is held until
// every file before it has been printed.
#include "batch.h"

#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>

#include "process_file.h"

namespace quorbel_tool {
namespace {

constexpr int PROGRESS_INTERVAL_MS = 200;  // how often the elapsed time is redrawn

struct Result {
    std::string out;  // the worker's standard output
    std::string err;  // the worker's standard error
    bool done = false;
    bool failed = false;
};

struct Worker {
    size_t index;  // into jobs and results
    pid_t pid;
    int outFd;  // -1 once at end of file
    int errFd;
};

double Now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void WriteAll(FILE *stream, const std::string &text) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

struct Progress {
    bool enabled;  // standard error is a terminal
    size_t total;
    double start;
    bool shown = false;
};

void ClearProgress(Progress *p) {
    if (!p->enabled || !p->shown) return;
    std::fputs("\r\033[K", stderr);
    p->shown = false;
}

void DrawProgress(Progress *p, size_t done, size_t failed) {
    if (!p->enabled) return;
    const unsigned seconds = unsigned(Now() - p->start);
    std::fprintf(stderr, "\r\033[Kquorbel: %zu/%zu files done", done, p->total);
    if (failed > 0) std::fprintf(stderr, ", %zu failed", failed);
    std::fprintf(stderr, ", %u:%02u elapsed", seconds / 60, seconds % 60);
    std::fflush(stderr);
    p->shown = true;
}

void CloseFd(int *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// Forks a worker for jobs[index].  Returns false (errno set) when no pipe
// or process could be made.
bool StartWorker(const std::vector<BatchJob> &jobs, size_t index, std::vector<Worker> *running) {
    int out[2], err[2];
    if (pipe(out) != 0) return false;
    if (pipe(err) != 0) {
        const int why = errno;
        close(out[0]);
        close(out[1]);
        errno = why;
        return false;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        const int why = errno;
        close(out[0]), close(out[1]), close(err[0]), close(err[1]);
        errno = why;
        return false;
    }
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(out[0]), close(out[1]), close(err[0]), close(err[1]);
        for (Worker &w : *running) CloseFd(&w.outFd), CloseFd(&w.errFd);
        const int status = ProcessFile(jobs[index].input, jobs[index].output.c_str());
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(status);
    }
    close(out[1]);
    close(err[1]);
    running->push_back(Worker{index, pid, out[0], err[0]});
    return true;
}

// Reads what is there on *fd into *text; closes it at end of file.
void Drain(int *fd, std::string *text) {
    char buffer[4096];
    const ssize_t n = read(*fd, buffer, sizeof buffer);
    if (n > 0)
        text->append(buffer, size_t(n));
    else if (n == 0 || errno != EINTR)
        CloseFd(fd);
}

void Finish(const std::vector<BatchJob> &jobs, const Worker &w, Result *r) {
    int status = 0;
    while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
    }
    r->done = true;
    r->failed = !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (!r->failed) return;
    if (WIFSIGNALED(status)) {
        r->err += "quorbel: '" + std::string(jobs[w.index].input) + "': worker ended by signal " +
                  std::to_string(WTERMSIG(status)) + "\n";
    } else if (r->err.empty()) {
        r->err += "quorbel: '" + std::string(jobs[w.index].input) + "': failed\n";
    }
}

}  // namespace

std::string OutputPathFor(const std::string &folder, const char *input) {
    std::string name = input;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    std::string path = folder;
    if (path.empty() || path.back() != '/') path += '/';
    return path + name + ".wav";
}

bool PlanBatch(const std::vector<const char *> &inputs, const std::string &folder,
               std::vector<BatchJob> *jobs, std::string *error) {
    jobs->clear();
    std::map<std::string, const char *> seen;
    for (const char *input : inputs) {
        BatchJob job{input, OutputPathFor(folder, input)};
        const auto found = seen.find(job.output);
        if (found != seen.end()) {
            *error = "'" + std::string(found->second) + "' and '" + input + "' would both be written to '" +
                     job.output + "'";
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

int RunBatch(const std::vector<BatchJob> &jobs, int workers, bool quiet) {
    const size_t total = jobs.size();
    std::vector<Result> results(total);
    std::vector<Worker> running;
    Progress progress{isatty(STDERR_FILENO) == 1, total, Now()};
    size_t next = 0, printed = 0, done = 0, failed = 0;
    double lastDraw = 0;
    DrawProgress(&progress, 0, 0);

    while (printed < total) {
        while (running.size() < size_t(workers) && next < total) {
            if (StartWorker(jobs, next, &running)) {
                ++next;
                continue;
            }
            if (!running.empty()) break;  // out of processes or descriptors: wait for one to end
            Result &r = results[next];
            r.done = r.failed = true;
            r.err = "quorbel: '" + std::string(jobs[next].input) + "': cannot start a worker: " +
                    std::strerror(errno) + "\n";
            ++next, ++done, ++failed;
        }

        bool printedAny = false;
        while (printed < total && results[printed].done) {
            if (!printedAny) ClearProgress(&progress);
            printedAny = true;
            if (!quiet) WriteAll(stdout, results[printed].out);
            WriteAll(stderr, results[printed].err);
            results[printed].out.clear();
            results[printed].err.clear();
            ++printed;
        }
        if (printedAny) DrawProgress(&progress, done, failed), lastDraw = Now();
        if (running.empty()) continue;

        std::vector<pollfd> fds;
        for (const Worker &w : running) {
            if (w.outFd >= 0) fds.push_back(pollfd{w.outFd, POLLIN, 0});
            if (w.errFd >= 0) fds.push_back(pollfd{w.errFd, POLLIN, 0});
        }
        if (!fds.empty() && poll(fds.data(), nfds_t(fds.size()), progress.enabled ? PROGRESS_INTERVAL_MS : -1) < 0 &&
            errno != EINTR) {
            std::fprintf(stderr, "quorbel: poll: %s\n", std::strerror(errno));
            return 1;
        }
        for (const pollfd &p : fds) {
            if (p.revents == 0) continue;
            for (Worker &w : running) {
                if (w.outFd == p.fd) Drain(&w.outFd, &results[w.index].out);
                if (w.errFd == p.fd) Drain(&w.errFd, &results[w.index].err);
            }
        }
        for (size_t i = 0; i < running.size();) {
            const Worker &w = running[i];
            if (w.outFd >= 0 || w.errFd >= 0) {
                ++i;
                continue;
            }
            Finish(jobs, w, &results[w.index]);
            ++done;
            if (results[w.index].failed) ++failed;
            running.erase(running.begin() + long(i));
        }
        if (progress.enabled && Now() - lastDraw >= PROGRESS_INTERVAL_MS * 1e-3) {
            DrawProgress(&progress, done, failed);
            lastDraw = Now();
        }
    }
    if (progress.enabled) {
        DrawProgress(&progress, done, failed);
        std::fputc('\n', stderr);
    }
    return failed > 0 ? 1 : 0;
}

}  // namespace quorbel_tool
