// SPDX-License-Identifier: MIT
// Cost of one plugin instance against the library, in the same run.
//
//   quorbel_plugin_bench LIBRARY LADSPA_MODULE INPUT.wav [ROUNDS]
//       INPUT is a canonical 16-bit mono WAVE file.  Each round times, in CPU
//       time of this process, one Quorbel call on INPUT (file in, a temporary
//       file out) and one pass of INPUT's samples through a fresh instance of
//       the LADSPA plugin (loaded with dlopen, as a host loads it) in blocks
//       of 32, 128 and 1024 frames, and once more in blocks of 128 mixed
//       (mix 0.5, gain +6 dB: the path that mixes, scales and bounds each
//       sample) and at level auto (the level follower and the look-ahead
//       limiter after the effect).  Prints, from the medians of ROUNDS rounds
//       (default 7), the plugin's CPU time per second of 48 kHz audio for
//       each and its cost per sample as a ratio to the call's, and what
//       level auto adds to the plugin's own time in blocks of 128 (target:
//       at most 10 %).
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <ladspa.h>

#include "quorbel.h"

namespace {

double CpuNow() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

void *Symbol(const char *file, const char *name) {
    void *handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    void *symbol = handle != nullptr ? dlsym(handle, name) : nullptr;
    if (symbol == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        std::exit(1);
    }
    return symbol;
}

// The samples of a canonical 16-bit mono file, as the plugin's floats.
std::vector<float> ReadFloats(const char *path) {
    std::vector<float> s;
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr || std::fseek(f, 44, SEEK_SET) != 0) {
        std::fprintf(stderr, "cannot read %s\n", path);
        std::exit(1);
    }
    unsigned char b[2];
    while (std::fread(b, 1, 2, f) == 2) s.push_back(float(int16_t(uint16_t(b[0] | b[1] << 8))) / 32768.0f);
    std::fclose(f);
    return s;
}

// One call with its console report sent to /dev/null; the call's CPU time.
double TimeCall(QuorbelFn fn, const std::wstring &in, const std::wstring &out, const char *outPath) {
    std::remove(outPath);
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO), null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
    const double t = CpuNow();
    const int result = fn(in.c_str(), out.c_str());
    const double spent = CpuNow() - t;
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    if (result != QUORBEL_OK) {
        std::fprintf(stderr, "Quorbel failed\n");
        std::exit(1);
    }
    return spent;
}

// One pass through a fresh instance in blocks of `block` frames at the
// given mix and gain (pitch 0); its CPU time.
double TimePlugin(const LADSPA_Descriptor *d, const std::vector<float> &in, std::vector<float> *out,
                  size_t block, LADSPA_Data mix = 1, LADSPA_Data gain = 0, LADSPA_Data level = 0) {
    LADSPA_Handle h = d->instantiate(d, 48000);
    LADSPA_Data pitch = 0, latency = 0;
    d->connect_port(h, 2, &pitch);
    d->connect_port(h, 3, &mix);
    d->connect_port(h, 4, &gain);
    d->connect_port(h, 5, &latency);
    d->connect_port(h, 6, &level);
    d->activate(h);
    const double t = CpuNow();
    for (size_t at = 0; at < in.size(); at += block) {
        d->connect_port(h, 0, const_cast<float *>(in.data() + at));
        d->connect_port(h, 1, out->data() + at);
        d->run(h, std::min(block, in.size() - at));
    }
    const double spent = CpuNow() - t;
    d->cleanup(h);
    return spent;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: %s LIBRARY LADSPA_MODULE INPUT.wav [ROUNDS]\n", argv[0]);
        return 2;
    }
    QuorbelFn fn;
    *reinterpret_cast<void **>(&fn) = Symbol(argv[1], "Quorbel");
    const auto entry = reinterpret_cast<LADSPA_Descriptor_Function>(Symbol(argv[2], "ladspa_descriptor"));
    const LADSPA_Descriptor *d = entry(0);
    const int rounds = argc == 5 ? std::max(1, std::atoi(argv[4])) : 7;
    const std::vector<float> in = ReadFloats(argv[3]);
    std::vector<float> out(in.size());
    const std::string outPath = "/tmp/quorbel_plugin_bench_" + std::to_string(getpid()) + ".wav";
    std::wstring win, wout;
    for (const char *c = argv[3]; *c; ++c) win.push_back(wchar_t(static_cast<unsigned char>(*c)));
    for (char c : outPath) wout.push_back(wchar_t(static_cast<unsigned char>(c)));

    const size_t blocks[] = {32, 128, 1024};
    std::vector<double> call, plugin[3], mixed, levelled, unlevelled;
    TimeCall(fn, win, wout, outPath.c_str());  // warm-up
    TimePlugin(d, in, &out, 128);
    for (int r = 0; r < rounds; ++r) {
        call.push_back(TimeCall(fn, win, wout, outPath.c_str()));
        for (int b = 0; b < 3; ++b) plugin[b].push_back(TimePlugin(d, in, &out, blocks[b]));
        mixed.push_back(TimePlugin(d, in, &out, 128, 0.5f, 6.0f));
        // The two side by side, so that both meet the same load.
        unlevelled.push_back(TimePlugin(d, in, &out, 128));
        levelled.push_back(TimePlugin(d, in, &out, 128, 1, 0, 1));
    }
    std::remove(outPath.c_str());

    const double seconds = double(in.size()) / 48000.0;  // of 48 kHz audio
    const double callCost = Median(call) / double(in.size());
    std::printf("plugin: one instance, %zu frames (%.1f s at 48 kHz), %d rounds, CPU time\n", in.size(), seconds,
                rounds);
    std::printf("  library call            %.2f ns per sample\n", callCost * 1e9);
    for (int b = 0; b < 3; ++b) {
        const double cost = Median(plugin[b]) / double(in.size());
        std::printf("  blocks of %4zu frames   %.2f ms per second of audio, %.2f ns per sample, %.3f x the library%s\n",
                    blocks[b], Median(plugin[b]) / seconds * 1e3, cost * 1e9, cost / callCost,
                    blocks[b] == 128 ? " (target <= 1.15)" : "");
    }
    const double mixedCost = Median(mixed) / double(in.size());
    std::printf("  mixed, blocks of  128   %.2f ms per second of audio, %.2f ns per sample, %.3f x the library\n",
                Median(mixed) / seconds * 1e3, mixedCost * 1e9, mixedCost / callCost);
    const double levelCost = Median(levelled) / double(in.size());
    std::printf("  level auto, blocks of 128  %.2f ms per second of audio, %.2f ns per sample, %.3f x the library; "
                "+%.1f %% of the plugin at level exact (target <= 10 %%)\n",
                Median(levelled) / seconds * 1e3, levelCost * 1e9, levelCost / callCost,
                (Median(levelled) / Median(unlevelled) - 1.0) * 100.0);
    return 0;
}
