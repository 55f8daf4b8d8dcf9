// SPDX-License-Identifier: MIT
#include "bench_kernels.h"

#include <cstring>

namespace {

constexpr int ORDER = 28;
constexpr int BLOCK = 1024;

// Read through a volatile so that no value is known at compile time.
volatile double g_seed = 1.0;

}  // namespace

double BareChain(size_t samples, double start) {
    double c[ORDER];
    for (int j = 0; j < ORDER; ++j) c[j] = g_seed * 1e-6 * (j + 1);
    double y = start;
    for (size_t i = 0; i < samples; ++i)
        for (int j = 0; j < ORDER; ++j) y = y - c[j];
    return y;
}

double FilterOnly(size_t samples, double start) {
    // A damped resonator spread over the taps: a[1] = -0.9, then small
    // alternating taps; stable, so the values stay normal numbers.
    double a[ORDER + 1];
    a[0] = 1.0;
    for (int j = 1; j <= ORDER; ++j) a[j] = g_seed * ((j % 2 ? 0.01 : -0.01) / j);
    a[1] = -0.9 * g_seed;
    double buf[ORDER + BLOCK];
    std::memset(buf, 0, sizeof buf);
    double sum = start;
    size_t n = 0;
    while (n < samples) {
        const size_t count = samples - n < size_t(BLOCK) ? samples - n : size_t(BLOCK);
        double *p = buf + ORDER;
        double last = p[-1];  // kept in a register, as the engine does
        for (size_t i = 0; i < count; ++i, ++n) {
            double y = (n % 128 == 0) ? 0.25 : 0.0;
            y = y - last * a[1];
#pragma GCC unroll 32
            for (int j = 2; j <= ORDER; ++j) y = y - p[i - j] * a[j];
            p[i] = y;
            last = y;
        }
        sum = sum + p[count - 1];
        std::memmove(buf, buf + count, ORDER * sizeof(double));
    }
    return sum;
}
