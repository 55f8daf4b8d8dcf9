#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The same job in NumPy/SciPy, as a reference point for the benchmark.

   lpc_scipy.py INPUT.wav OUTPUT.wav

Every 512 samples: the autocorrelation of the 513 newest samples (lags
0..28, divided by 512), the order-28 predictor from the Toeplitz system
(scipy.linalg.solve_toeplitz), a pulse of height sqrt(r[0]) every 128
samples, filtered by 1/A(z) with scipy.signal.lfilter, its state carried
from one block to the next.  Mono input; the output is not bit-exact with
the library (a different solver and filter structure), only the same work.
"""
import sys

import numpy as np
import scipy.linalg
import scipy.signal

ORDER, INTERVAL, PERIOD = 28, 512, 128


def main(inp, out):
    raw = np.fromfile(inp, dtype="<i2", offset=44)
    x = raw.astype(np.float64) / 32768.0
    n = len(x)

    # Autocorrelation of every window at once: window m ends at sample
    # 512 * (m + 1) and holds the 513 newest samples.
    windows = np.lib.stride_tricks.sliding_window_view(x, INTERVAL + 1)[::INTERVAL]
    r = np.empty((len(windows), ORDER + 1))
    for k in range(ORDER + 1):
        r[:, k] = np.einsum("ij,ij->i", windows[:, k:], windows[:, :INTERVAL + 1 - k])
    r /= 512.0

    y = np.empty(n)
    a = np.zeros(ORDER + 1)
    a[0] = 1.0
    power = 0.0
    zi = np.zeros(ORDER)
    e = np.zeros(INTERVAL)
    for m, start in enumerate(range(0, n, INTERVAL)):
        if m >= 1:
            rm = r[m - 1]
            power = rm[0]
            try:
                a[1:] = scipy.linalg.solve_toeplitz(rm[:ORDER], -rm[1:])
            except (np.linalg.LinAlgError, ValueError):
                a[1:] = 0.0
            if not np.all(np.isfinite(a)):
                a[1:] = 0.0
        stop = min(start + INTERVAL, n)
        e[::PERIOD] = np.sqrt(power)
        y[start:stop], zi = scipy.signal.lfilter([1.0], a, e[:stop - start], zi=zi)
    s = np.clip(np.trunc(y * 32767.0), -32768, 32767).astype("<i2")
    with open(inp, "rb") as f:
        header = f.read(44)
    with open(out, "wb") as f:
        f.write(header)
        f.write(s.tobytes())


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
