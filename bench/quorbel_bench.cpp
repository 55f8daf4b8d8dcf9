// SPDX-License-Identifier: MIT
// Benchmark driver for the Quorbel library.
//
//   quorbel_bench speed LIBRARY INPUT.wav [ROUNDS]
//       Times, alternately and ROUNDS times (default 7), the bare chain over
//       as many samples as INPUT has words, the filter recurrence alone over
//       the same count, and one whole Quorbel call (INPUT in, a temporary
//       file out) through the shared library loaded with dlopen.  Prints the
//       minimum and median of each, the ratios and the throughput.
//   quorbel_bench compare LIBRARY_A LIBRARY_B INPUT.wav [ROUNDS]
//       Times one call of each library, alternately, ROUNDS times (default
//       9), and prints the median of the per-round ratios B / A: the way to
//       see whether a change to the library pays, on a noisy machine.
//   quorbel_bench peak LIBRARY INPUT.wav OUTPUT.wav
//       Runs one call in a child process and prints the child's peak
//       resident set size in KiB (getrusage of the reaped child).
//   quorbel_bench tile INPUT.wav OUTPUT.wav SECONDS
//       Writes a mono WAVE of SECONDS seconds by repeating INPUT's samples.
//   quorbel_bench dither INPUT.wav OUTPUT.s16
//       Writes INPUT's samples as raw 16-bit words with a deterministic
//       +-1 LSB dither, so that no analysis window is all zeros.
//   quorbel_bench bare SAMPLES
//       Times the bare chain alone.
//   quorbel_bench lanes INPUT.wav [ROUNDS]
//       Times the voice engine on INPUT's samples alone (ProcessFrames), then
//       the lanes (engine/voice_lanes.h) with K = 1, 2, 4 and 8 recordings at
//       once (and K = 4 in the build every target has), each lane INPUT's
//       samples from a different start, in rounds
//       (default 7) each starting one row further on.  Prints each row's
//       median CPU time in ns per sample per lane, the median of the
//       per-round ratios to the engine alone, and whether every lane's
//       outputs were the engine's on the same samples.
//   quorbel_bench each LIBRARY FOLDER INPUT.wav...
//       The library's call on each input in turn, into FOLDER under the
//       input's name, its reports to /dev/null (the batch rows' yardstick).
//   quorbel_bench cpu RUNS -- COMMAND... [-- COMMAND...]...
//       Runs the commands in turn, RUNS rounds (each round starting one
//       command further on), each in a child process with
//       its standard streams on /dev/null, and prints for each the median
//       CPU time (user and system, of the child and the children it waited
//       for: getrusage of the reaped child), the median wall time, and the
//       median of the per-round ratios of its CPU time to the first
//       command's.  A command that fails is named and ends the run.
//
// The bare chain is the floor of any exact implementation: every output
// sample needs 28 subtractions in a fixed order, each waiting for the one
// before, and the next sample's chain waits for this one's result.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bench_kernels.h"
#include "engine/voice_engine.h"
#include "engine/voice_lanes.h"
#include "quorbel.h"

namespace {

constexpr long HEADER_BYTES = 44;

double Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

// User and system CPU seconds of this process so far.
void CpuTimes(double *user, double *system) {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    *user = double(u.ru_utime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec);
    *system = double(u.ru_stime.tv_sec) + 1e-6 * double(u.ru_stime.tv_usec);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

double Min(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

std::wstring Widen(const char *s) {
    // The bench's paths are plain ASCII.
    std::wstring w;
    for (; *s; ++s) w.push_back(wchar_t(static_cast<unsigned char>(*s)));
    return w;
}

QuorbelFn LoadQuorbel(const char *library) {
    void *handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        std::exit(1);
    }
    QuorbelFn fn;
    *reinterpret_cast<void **>(&fn) = dlsym(handle, "Quorbel");
    if (fn == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        std::exit(1);
    }
    return fn;
}

// Runs one call with standard output sent to /dev/null (the library prints
// its header reports there).
int QuietCall(QuorbelFn fn, const std::wstring &in, const std::wstring &out) {
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
    const int result = fn(in.c_str(), out.c_str());
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    return result;
}

long FileSize(const char *path) {
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr) return -1;
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fclose(f);
    return size;
}

int SampleRate(const char *path) {
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr) return 0;
    unsigned char b[4] = {0, 0, 0, 0};
    std::fseek(f, 24, SEEK_SET);
    const size_t got = std::fread(b, 1, 4, f);
    std::fclose(f);
    return got == 4 ? int(b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24) : 0;
}

std::vector<int16_t> ReadSamples(const char *path) {
    std::vector<int16_t> s;
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr) return s;
    std::fseek(f, HEADER_BYTES, SEEK_SET);
    unsigned char b[2];
    while (std::fread(b, 1, 2, f) == 2) s.push_back(int16_t(uint16_t(b[0] | b[1] << 8)));
    std::fclose(f);
    return s;
}

void Put32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

bool WriteMonoWave(const char *path, int rate, const int16_t *s, size_t count, size_t repeatTo) {
    FILE *f = std::fopen(path, "wb");
    if (f == nullptr) return false;
    unsigned char h[HEADER_BYTES] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                     16,  0,   0,   0,   1, 0, 1, 0, 0,   0,   0,   0,   0,   0,   0,   0,
                                     2,   0,   16,  0,   'd', 'a', 't', 'a', 0, 0, 0, 0};
    const uint32_t dataBytes = uint32_t(2 * repeatTo);
    Put32(h + 4, 36 + dataBytes);
    Put32(h + 24, uint32_t(rate));
    Put32(h + 28, uint32_t(2 * rate));
    Put32(h + 40, dataBytes);
    bool ok = std::fwrite(h, 1, HEADER_BYTES, f) == HEADER_BYTES;
    std::vector<unsigned char> block(2 * count);
    for (size_t i = 0; i < count; ++i) {
        block[2 * i] = uint8_t(uint16_t(s[i]));
        block[2 * i + 1] = uint8_t(uint16_t(s[i]) >> 8);
    }
    for (size_t done = 0; ok && done < repeatTo; done += count) {
        const size_t n = std::min(count, repeatTo - done);
        ok = std::fwrite(block.data(), 2, n, f) == n;
    }
    return std::fclose(f) == 0 && ok;
}

int Speed(const char *library, const char *input, int rounds) {
    const QuorbelFn fn = LoadQuorbel(library);
    const long bytes = FileSize(input);
    if (bytes < HEADER_BYTES) {
        std::fprintf(stderr, "cannot read %s\n", input);
        return 1;
    }
    const size_t samples = size_t(bytes - HEADER_BYTES) / 2;
    const int rate = SampleRate(input);
    const std::string out = std::string("/tmp/quorbel_bench_") + std::to_string(getpid()) + ".wav";
    const std::wstring win = Widen(input), wout = Widen(out.c_str());

    // Warm-up: page cache, library, branch predictors.
    if (QuietCall(fn, win, wout) != QUORBEL_OK) {
        std::fprintf(stderr, "Quorbel failed on %s\n", input);
        return 1;
    }
    double sink = 0.0;
    std::vector<double> bare, filter, call, ratio, callUser, callSystem;
    for (int r = 0; r < rounds; ++r) {
        double t = Now();
        sink += BareChain(samples, 1e-9 * r);
        bare.push_back(Now() - t);
        t = Now();
        sink += FilterOnly(samples, 1e-9 * r);
        filter.push_back(Now() - t);
        std::remove(out.c_str());  // replacing an old output would time its deletion too
        double user0, system0, user1, system1;
        CpuTimes(&user0, &system0);
        t = Now();
        QuietCall(fn, win, wout);
        call.push_back(Now() - t);
        CpuTimes(&user1, &system1);
        callUser.push_back(user1 - user0);
        callSystem.push_back(system1 - system0);
        ratio.push_back(call.back() / bare.back());
    }
    std::remove(out.c_str());

    const double seconds = double(samples) / double(rate > 0 ? rate : 48000);
    const double callMedian = Median(call);
    std::printf("samples                 %zu (%.1f s at %d Hz), %d rounds\n", samples, seconds, rate, rounds);
    std::printf("%-24s min %.4f s  median %.4f s\n", "bare chain", Min(bare), Median(bare));
    std::printf("%-24s min %.4f s  median %.4f s\n", "filter recurrence only", Min(filter), Median(filter));
    std::printf("%-24s min %.4f s  median %.4f s\n", "one Quorbel call", Min(call), callMedian);
    std::printf("%-24s user %.4f s  system %.4f s (medians; system: the file reads and writes)\n",
                "  its CPU time", Median(callUser), Median(callSystem));
    std::printf("ratio call / bare chain  median of rounds %.3f  (min/min %.3f)\n", Median(ratio),
                Min(call) / Min(bare));
    std::printf("ratio call / filter      %.3f (medians)\n", callMedian / Median(filter));
    std::printf("throughput              %.2f Msamples/s, %.0f x real time\n", double(samples) / callMedian * 1e-6,
                seconds / callMedian);
    std::printf("ns per sample           bare %.2f  call %.2f\n", Median(bare) / double(samples) * 1e9,
                callMedian / double(samples) * 1e9);
    std::printf("CALL_MEDIAN_SECONDS %.6f\n", callMedian);
    if (sink == 12345.678) std::printf("-\n");  // keeps the kernels' results alive
    return 0;
}

int Compare(const char *libraryA, const char *libraryB, const char *input, int rounds) {
    const QuorbelFn fns[2] = {LoadQuorbel(libraryA), LoadQuorbel(libraryB)};
    const std::string out = std::string("/tmp/quorbel_bench_") + std::to_string(getpid()) + ".wav";
    const std::wstring win = Widen(input), wout = Widen(out.c_str());
    std::vector<double> times[2], ratio;
    for (int r = -1; r < rounds; ++r) {  // round -1 warms up
        double t[2];
        for (int k = 0; k < 2; ++k) {
            std::remove(out.c_str());
            const double start = Now();
            if (QuietCall(fns[k], win, wout) != QUORBEL_OK) {
                std::fprintf(stderr, "Quorbel failed on %s\n", input);
                return 1;
            }
            t[k] = Now() - start;
        }
        if (r < 0) continue;
        for (int k = 0; k < 2; ++k) times[k].push_back(t[k]);
        ratio.push_back(t[1] / t[0]);
    }
    std::remove(out.c_str());
    std::printf("A %-40s min %.4f s  median %.4f s\n", libraryA, Min(times[0]), Median(times[0]));
    std::printf("B %-40s min %.4f s  median %.4f s\n", libraryB, Min(times[1]), Median(times[1]));
    std::printf("B / A  median of rounds %.3f  (min %.3f, max %.3f)\n", Median(ratio), Min(ratio),
                *std::max_element(ratio.begin(), ratio.end()));
    return 0;
}

int Peak(const char *library, const char *input, const char *output) {
    const pid_t child = fork();
    if (child == 0) {
        const QuorbelFn fn = LoadQuorbel(library);
        _exit(QuietCall(fn, Widen(input), Widen(output)) == QUORBEL_OK ? 0 : 1);
    }
    int status = 0;
    rusage usage;
    if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the call on %s failed\n", input);
        return 1;
    }
    std::printf("%ld\n", usage.ru_maxrss);
    return 0;
}

int Tile(const char *input, const char *output, double seconds) {
    const std::vector<int16_t> s = ReadSamples(input);
    const int rate = SampleRate(input);
    if (s.empty() || rate <= 0) {
        std::fprintf(stderr, "cannot read %s\n", input);
        return 1;
    }
    const size_t total = size_t(seconds * rate);
    return WriteMonoWave(output, rate, s.data(), s.size(), total) ? 0 : 1;
}

int Dither(const char *input, const char *output) {
    std::vector<int16_t> s = ReadSamples(input);
    uint32_t state = 12345;
    for (int16_t &v : s) {
        state = state * 1664525u + 1013904223u;
        const int d = int(state >> 30) - 1;  // -1, 0, 1 or 2; 2 counts as 0
        const int x = v + (d == 2 ? 0 : d);
        v = int16_t(std::min(32767, std::max(-32768, x)));
    }
    FILE *f = std::fopen(output, "wb");
    if (f == nullptr) return 1;
    const bool ok = std::fwrite(s.data(), 2, s.size(), f) == s.size();  // little-endian host
    return std::fclose(f) == 0 && ok ? 0 : 1;
}

int Bare(size_t samples) {
    const double t = Now();
    const double y = BareChain(samples, 0.0);
    std::printf("bare chain %zu samples: %.4f s (%g)\n", samples, Now() - t, y);
    return 0;
}

// One run of `argv`: its CPU and wall seconds; false when it failed.
bool RunOnce(char *const *argv, double *cpu, double *wall) {
    const double start = Now();
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execvp(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    rusage usage;
    if (child < 0 || wait4(child, &status, 0, &usage) != child) return false;
    *wall = Now() - start;
    *cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// CPU seconds of this process so far.
double CpuNow() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

// A running FNV-1a hash of 16-bit outputs, to compare lanes with the engine.
uint64_t HashSamples(uint64_t h, const int16_t *s, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        h = (h ^ uint16_t(s[i])) * 1099511628211u;
    }
    return h;
}

int Lanes(const char *input, int rounds) {
    std::vector<int16_t> samples = ReadSamples(input);
    const size_t n = samples.size();
    if (n < 2 * size_t(quorbel::LANE_BLOCK)) {
        std::fprintf(stderr, "%s has too few samples\n", input);
        return 1;
    }
    // Lane s reads the samples from start s * n / 8 on, round the end: the
    // input twice over, so each lane's n samples lie in one piece.
    samples.insert(samples.end(), samples.begin(), samples.end());
    // Rows 1..4: the best build here; row 5: 4 lanes of the build every
    // target has (on x86, SSE2: what a processor without AVX2 runs).
    constexpr int KS[] = {1, 2, 4, 8, 4};
    size_t start[quorbel::LANES_MAX];
    for (int s = 0; s < quorbel::LANES_MAX; ++s) start[s] = size_t(s) * (n / 8);

    // The engine alone on each start, in blocks of LANE_BLOCK into one
    // buffer, as the lanes write theirs; its hashes are the reference.
    auto *state = new quorbel::VoiceEngineState;
    int16_t block[quorbel::LANE_BLOCK];
    uint64_t reference[quorbel::LANES_MAX];
    auto runEngine = [&](int s) {
        quorbel::ResetEngine(state);
        uint64_t h = 14695981039346656037u;
        for (size_t done = 0; done < n; done += quorbel::LANE_BLOCK) {
            const size_t c = std::min(n - done, size_t(quorbel::LANE_BLOCK));
            quorbel::ProcessFrames(state, samples.data() + start[s] + done, block, c);
            h = HashSamples(h, block, c);
        }
        return h;
    };
    for (int s = 0; s < quorbel::LANES_MAX; ++s) reference[s] = runEngine(s);

    auto *lanes = new quorbel::VoiceLanes;
    int16_t blocks[quorbel::LANES_MAX][quorbel::LANE_BLOCK];
    bool exact[5] = {true, true, true, true, true};
    auto runLanes = [&](int row) {
        const int k = KS[row];
        quorbel::ResetLanes(lanes, k, row == 4 ? quorbel::LANE_KERNEL_PORTABLE : quorbel::LANE_KERNEL_BEST);
        for (int s = 0; s < k; ++s) quorbel::StartLane(lanes, s);
        uint64_t h[quorbel::LANES_MAX];
        const int16_t *in[quorbel::LANES_MAX];
        int16_t *out[quorbel::LANES_MAX];
        int32_t count[quorbel::LANES_MAX];
        for (int s = 0; s < k; ++s) {
            h[s] = 14695981039346656037u;
            out[s] = blocks[s];
        }
        for (size_t done = 0; done < n; done += quorbel::LANE_BLOCK) {
            const size_t c = std::min(n - done, size_t(quorbel::LANE_BLOCK));
            for (int s = 0; s < k; ++s) {
                in[s] = samples.data() + start[s] + done;
                count[s] = int32_t(c);
            }
            quorbel::StepLanes(lanes, in, out, count);
            for (int s = 0; s < k; ++s) h[s] = HashSamples(h[s], blocks[s], c);
        }
        for (int s = 0; s < k; ++s) exact[row] = exact[row] && h[s] == reference[s];
    };

    // Row 0: the engine alone; rows 1..5: the lanes, as KS says.
    constexpr int ROWS = 6;
    std::vector<double> cpu[ROWS], ratio[ROWS];
    for (int r = 0; r < rounds; ++r) {
        double took[ROWS];
        for (int q = 0; q < ROWS; ++q) {
            const int row = (q + r) % ROWS;
            const double t = CpuNow();
            if (row == 0) {
                if (runEngine(r % quorbel::LANES_MAX) != reference[r % quorbel::LANES_MAX]) {
                    std::fprintf(stderr, "the engine's outputs changed between runs\n");
                    return 1;
                }
            } else {
                runLanes(row - 1);
            }
            const double lanesRun = row == 0 ? 1.0 : double(KS[row - 1]);
            took[row] = (CpuNow() - t) / (double(n) * lanesRun);
            cpu[row].push_back(took[row]);
        }
        for (int row = 1; row < ROWS; ++row) ratio[row].push_back(took[row] / took[0]);
    }
    std::printf("lanes: %zu samples a lane, %d rounds, the best build here: %d lanes%s\n", n, rounds,
                quorbel::LanesForProcessor(), quorbel::LanesForProcessor() == 8 ? " (AVX2)" : "");
    std::printf("engine alone           %6.2f ns per sample (CPU median)\n", 1e9 * Median(cpu[0]));
    for (int row = 1; row < ROWS; ++row)
        std::printf("lanes, K = %d%s %6.2f ns per sample per lane, %.3f of the engine alone (median of rounds)%s\n",
                    KS[row - 1], row == ROWS - 1 ? ", portable" : "          ", 1e9 * Median(cpu[row]), Median(ratio[row]),
                    exact[row - 1] ? ", every lane bit-identical" : ", LANES DIFFER FROM THE ENGINE");
    const bool all = exact[0] && exact[1] && exact[2] && exact[3] && exact[4];
    delete lanes;
    delete state;
    return all ? 0 : 1;
}

// The library's call on each input in turn, into `folder` under its name,
// its reports to /dev/null: the yardstick of the tool's batch.
int Each(const char *library, const char *folder, int count, char **inputs) {
    const QuorbelFn fn = LoadQuorbel(library);
    for (int i = 0; i < count; ++i) {
        const char *slash = std::strrchr(inputs[i], '/');
        const std::string out = std::string(folder) + "/" + (slash != nullptr ? slash + 1 : inputs[i]);
        if (QuietCall(fn, Widen(inputs[i]), Widen(out.c_str())) != QUORBEL_OK) {
            std::fprintf(stderr, "failed: %s\n", inputs[i]);
            return 1;
        }
    }
    return 0;
}

int Cpu(int runs, int argc, char **argv) {
    // The commands: the words between one "--" and the next.
    std::vector<std::vector<char *>> commands;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            commands.emplace_back();
        } else if (!commands.empty()) {
            commands.back().push_back(argv[i]);
        }
    }
    commands.erase(std::remove_if(commands.begin(), commands.end(), [](const std::vector<char *> &c) { return c.empty(); }),
                   commands.end());
    if (commands.empty() || runs < 1) return 2;
    for (std::vector<char *> &c : commands) c.push_back(nullptr);
    const size_t n = commands.size();
    std::vector<std::vector<double>> cpu(n), wall(n), ratio(n);
    for (int round = 0; round < runs; ++round) {
        // Each round starts one command further on, so that no command
        // always runs first, or always after the same one.
        for (size_t k = 0; k < n; ++k) {
            const size_t i = (k + size_t(round)) % n;
            double c = 0, w = 0;
            if (!RunOnce(commands[i].data(), &c, &w)) {
                std::fprintf(stderr, "failed: %s\n", commands[i][0]);
                return 1;
            }
            cpu[i].push_back(c);
            wall[i].push_back(w);
        }
        for (size_t i = 0; i < n; ++i) ratio[i].push_back(cpu[0].back() > 0 ? cpu[i].back() / cpu[0].back() : 0);
    }
    for (size_t i = 0; i < n; ++i)
        std::printf("%.4f %.4f %.3f\n", Median(cpu[i]), Median(wall[i]), Median(ratio[i]));
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "speed" && (argc == 4 || argc == 5)) return Speed(argv[2], argv[3], argc == 5 ? std::atoi(argv[4]) : 7);
    if (cmd == "compare" && (argc == 5 || argc == 6))
        return Compare(argv[2], argv[3], argv[4], argc == 6 ? std::atoi(argv[5]) : 9);
    if (cmd == "peak" && argc == 5) return Peak(argv[2], argv[3], argv[4]);
    if (cmd == "tile" && argc == 5) return Tile(argv[2], argv[3], std::atof(argv[4]));
    if (cmd == "dither" && argc == 4) return Dither(argv[2], argv[3]);
    if (cmd == "bare" && argc == 3) return Bare(size_t(std::atoll(argv[2])));
    if (cmd == "cpu" && argc >= 5) return Cpu(std::atoi(argv[2]), argc - 3, argv + 3);
    if (cmd == "each" && argc >= 5) return Each(argv[2], argv[3], argc - 4, argv + 4);
    if (cmd == "lanes" && (argc == 3 || argc == 4)) return Lanes(argv[2], argc == 4 ? std::atoi(argv[3]) : 7);
    std::fprintf(stderr,
                 "usage: %s speed LIBRARY INPUT.wav [ROUNDS]\n"
                 "       %s compare LIBRARY_A LIBRARY_B INPUT.wav [ROUNDS]\n"
                 "       %s peak LIBRARY INPUT.wav OUTPUT.wav\n"
                 "       %s tile INPUT.wav OUTPUT.wav SECONDS\n"
                 "       %s dither INPUT.wav OUTPUT.s16\n"
                 "       %s bare SAMPLES\n"
                 "       %s cpu RUNS -- COMMAND... [-- COMMAND...]...\n"
                 "       %s lanes INPUT.wav [ROUNDS]\n"
                 "       %s each LIBRARY FOLDER INPUT.wav...\n",
                 argv[0], argv[0], argv[0], argv[0], argv[0], argv[0], argv[0], argv[0], argv[0]);
    return 2;
}
