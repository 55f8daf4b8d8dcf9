/* SPDX-License-Identifier: MIT */
// Baseline loops of the benchmark, compiled apart from the driver so that
// the compiler sees no constants across the call.
#ifndef QUORBEL_BENCH_KERNELS_H
#define QUORBEL_BENCH_KERNELS_H

#include <cstddef>

// The bare chain: `samples` times 28 dependent subtractions, y = y - c[j],
// the chain running on from one sample to the next.  Returns y.
double BareChain(size_t samples, double start);

// The all-pole recurrence alone, y = e - sum_j y[n-j] a[j] (j = 1..28 in
// order) with a pulse every 128 samples and fixed stable coefficients:
// the engine's filter without input, analysis or output: the floor of any
// exact implementation, as the chain also holds the product y[n-1] a[1].
// Returns a checksum.
double FilterOnly(size_t samples, double start);

#endif  // QUORBEL_BENCH_KERNELS_H
