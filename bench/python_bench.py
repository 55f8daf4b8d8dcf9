# SPDX-License-Identifier: MIT
"""The Python package against the library, from one run on this machine.

  python_bench.py LIBRARY SPEECH.wav ROUNDS DASK_FILES DASK_FILE_SECONDS FILES_PER_TASK [TOOL FILE...]

Prints:
  - quorbel.process on int16 against one whole Quorbel call (ctypes, file in,
    file out) in time per sample, alternating rounds, with the median of the
    per-round ratios;
  - quorbel.process on float32 against int16;
  - calls on 1, 4 and all cores' threads at once (the GIL is released);
  - quorbel.dask.process_files over a folder on a LocalCluster of 1 and 4
    worker processes (cluster start not counted);
  - with TOOL and FILEs (a FLAC, an M4A, ...): quorbel.process_file on each
    into the same format against the tool (`quorbel -q FILE OUT`, its process
    start included), alternating rounds, with the median of the per-round
    ratios.
Run by bench/run, with the interpreter of a venv that has the package.
"""

import ctypes
import glob
import os
import shutil
import statistics
import sys
import tempfile
import time
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import quorbel


def read_wav(path):
    raw = open(path, "rb").read()
    return np.frombuffer(raw[44:], dtype="<i2").astype(np.int16)


def wav_bytes(samples, rate):
    import struct
    data = samples.astype("<i2").tobytes()
    return (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt "
            + struct.pack("<IHHIIHH", 16, 1, 1, rate, 2 * rate, 2, 16) + b"data" + struct.pack("<I", len(data)) + data)


def main():
    lib_path, speech_path, rounds, dask_files, dask_seconds, per_task = sys.argv[1:7]
    tool, encoded = (sys.argv[7], sys.argv[8:]) if len(sys.argv) > 8 else (None, [])
    rounds, dask_files, per_task = int(rounds), int(dask_files), int(per_task)
    dask_seconds = float(dask_seconds)
    lib = ctypes.CDLL(lib_path)
    lib.Quorbel.argtypes = [ctypes.c_wchar_p, ctypes.c_wchar_p]
    speech = read_wav(speech_path)
    work = tempfile.mkdtemp(prefix="quorbel-pybench-")
    try:
        run(lib, speech, speech_path, work, rounds, dask_files, dask_seconds, per_task)
        for path in encoded:
            against_tool(tool, path, work, rounds)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run(lib, speech, speech_path, work, rounds, dask_files, dask_seconds, per_task):
    n = len(speech)
    out = os.path.join(work, "out.wav")
    devnull = os.open(os.devnull, os.O_WRONLY)
    saved = os.dup(1)

    def call():
        os.dup2(devnull, 1)  # the library prints its two reports
        try:
            t = time.perf_counter()
            assert lib.Quorbel(speech_path, out) == 999
            return time.perf_counter() - t
        finally:
            os.dup2(saved, 1)

    def timed(f, *a):
        t = time.perf_counter()
        f(*a)
        return time.perf_counter() - t

    floats = speech / np.float32(32768)
    call(), quorbel.process(speech[:4096]), quorbel.process(floats[:4096])  # warm-up
    calls, ints, flts, ratios, fratios = [], [], [], [], []
    for _ in range(rounds):
        c = call()
        i = timed(quorbel.process, speech)
        f = timed(quorbel.process, floats)
        calls.append(c), ints.append(i), flts.append(f), ratios.append(i / c), fratios.append(f / i)
    ns = lambda t: statistics.median(t) / n * 1e9
    print(f"one Quorbel call (ctypes) median {statistics.median(calls):.4f} s   {ns(calls):.2f} ns per sample")
    print(f"quorbel.process int16     median {statistics.median(ints):.4f} s   {ns(ints):.2f} ns per sample")
    print(f"quorbel.process float32   median {statistics.median(flts):.4f} s   {ns(flts):.2f} ns per sample")
    print(f"process int16 / call: {statistics.median(ratios):.3f} (median of rounds; target <= 1.05)")
    print(f"process float32 / int16: {statistics.median(fratios):.3f} (median of rounds)")
    print()

    # Eight arrays (the speech from eight starts): process_many against
    # process on each one after another, in CPU time of the whole process,
    # the two alternating each round.
    arrays = [np.roll(speech, k * n // 8) for k in range(8)]
    warnings.simplefilter("ignore", quorbel.ClippingWarning)  # the same input's, said above
    quorbel.process_many(arrays[:2])  # warm-up
    many_ratios = []
    for r in range(rounds):
        cpu = {}
        for which in (("each", "many") if r % 2 == 0 else ("many", "each")):
            t = time.process_time()
            if which == "many":
                quorbel.process_many(arrays)
            else:
                for a in arrays:
                    quorbel.process(a)
            cpu[which] = time.process_time() - t
        many_ratios.append(cpu["many"] / cpu["each"])
    print(f"process_many of 8 int16 arrays / process on each: {statistics.median(many_ratios):.3f} of the CPU "
          f"(median of rounds)")
    print()

    # A folder of 16 one-minute WAVE files at 48 kHz (the speech from 16
    # starts): quorbel.dask.process_batch on the folder against process_file
    # on each file one after another, in CPU time, alternating.
    from quorbel.dask import process_batch
    batch_dir = os.path.join(work, "batch")
    os.mkdir(batch_dir)
    minute = np.resize(speech, 48000 * 60)
    pairs = []
    for k in range(16):
        path = os.path.join(batch_dir, f"take{k:02d}.wav")
        with open(path, "wb") as f:
            f.write(wav_bytes(np.roll(minute, k * len(minute) // 16), 48000))
        pairs.append((path, os.path.join(batch_dir, f"robot{k:02d}.wav")))
    batch_ratios = []
    for r in range(rounds):
        cpu = {}
        for which in (("each", "batch") if r % 2 == 0 else ("batch", "each")):
            t = time.process_time()
            if which == "batch":
                results = process_batch(pairs, overwrite=True)
                assert all(x.status == "written" for x in results), results
            else:
                for path, robot in pairs:
                    quorbel.process_file(path, robot)
            cpu[which] = time.process_time() - t
        batch_ratios.append(cpu["batch"] / cpu["each"])
    print(f"process_batch of 16 one-minute 48 kHz WAVE files / process_file on each: "
          f"{statistics.median(batch_ratios):.3f} of the CPU (median of rounds; target <= 0.6)")
    print()

    cores = os.cpu_count() or 1
    block = speech if n >= 1 << 20 else np.tile(speech, (1 << 20) // max(n, 1) + 1)
    calls_per_thread = 4

    def scaling(threads):
        with ThreadPoolExecutor(threads) as pool:
            list(pool.map(quorbel.process, [block[:1024]] * threads))  # threads started
            t = time.perf_counter()
            list(pool.map(quorbel.process, [block] * (threads * calls_per_thread)))
            return threads * calls_per_thread * len(block) / (time.perf_counter() - t)

    base = None
    for threads in sorted({1, 4, cores}):
        rate = statistics.median(scaling(threads) for _ in range(max(1, min(rounds, 3))))
        base = base or rate
        print(f"threads {threads:3d}: {rate / 1e6:8.1f} M samples/s   {rate / base:5.2f} x one thread")
    print(f"(the machine has {cores} processors; other jobs on it share them)")
    print()

    try:
        from dask.distributed import Client, LocalCluster
        from quorbel.dask import process_files
    except ImportError:
        print("dask: python3-distributed not installed")
        return
    folder = os.path.join(work, "in")
    os.mkdir(folder)
    frames = int(dask_seconds * 16000)
    for k in range(dask_files):
        start = (k * 7919) % max(n - frames, 1)
        piece = np.resize(speech[start:start + frames], frames)
        with open(os.path.join(folder, f"take{k:05d}.wav"), "wb") as f:
            f.write(wav_bytes(piece, 16000))
    inputs = sorted(glob.glob(os.path.join(folder, "*.wav")))
    times = {}
    for workers in (1, 4):
        # Loopback only, the HTTP servers included (dashboard_address=None
        # would still open the scheduler's on every address).
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, silence_logs=40,
                          host="127.0.0.1", dashboard_address="127.0.0.1:0",
                          worker_dashboard_address="127.0.0.1:0") as cluster, Client(cluster) as client:
            client.run(lambda: __import__("quorbel.dask"))
            best = None
            for _ in range(max(1, min(rounds, 3))):
                dest = os.path.join(work, f"out{workers}")
                shutil.rmtree(dest, ignore_errors=True)
                t = time.perf_counter()
                summary = process_files(client, inputs, dest, files_per_task=per_task)
                took = time.perf_counter() - t
                assert summary.written == len(inputs) and summary.ok, str(summary)
                best = took if best is None else min(best, took)
            times[workers] = best
            print(f"dask {workers} worker{'s' if workers > 1 else ' '}: {best:.3f} s for {len(inputs)} files of "
                  f"{dask_seconds:g} s ({per_task} files per task)   {len(inputs) / best:.0f} files/s")
    print(f"dask 4 workers / 1 worker speedup: {times[1] / times[4]:.2f} x")


def against_tool(tool, path, work, rounds):
    import subprocess

    out = os.path.join(work, "robot" + os.path.splitext(path)[1])

    def timed(f):
        if os.path.exists(out):
            os.unlink(out)
        t = time.perf_counter()
        f()
        return time.perf_counter() - t

    by_tool = lambda: subprocess.run([tool, "-q", path, out], check=True)
    by_package = lambda: quorbel.process_file(path, out)
    by_tool(), by_package()  # warm-up: the file in the page cache, the package's first call
    tools, packages, ratios = [], [], []
    for _ in range(rounds):
        t = timed(by_tool)
        p = timed(by_package)
        tools.append(t), packages.append(p), ratios.append(p / t)
    name = os.path.basename(path)
    print(f"process_file {name:<12} median {statistics.median(packages):.3f} s; the tool "
          f"{statistics.median(tools):.3f} s; process_file / tool: {statistics.median(ratios):.3f} "
          f"(median of rounds; target <= 1.05)")


if __name__ == "__main__":
    main()
