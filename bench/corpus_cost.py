# SPDX-License-Identifier: MIT
"""What a corpus costs, from figures measured in one run on this machine.

  corpus_cost.py FILES SECONDS [WORKERS]

Makes FILES canonical 16 kHz mono WAVE files of SECONDS seconds of noise
shaped as speech levels, then prints:
  - per file, the CPU of the per-file path every front end shares
    (quorbel.dask.process_batch: the conversion, the hash and the journal's
    record), and of a rerun that keeps it (the journal's check and hash);
  - per task, the wall time a LocalCluster of WORKERS worker processes
    (default 4) spends on a task of one file already done, against tasks of
    100 files: the scheduler's and the client's cost of a task;
  - per input, the client's memory for process_files' plan (tracemalloc
    over 100,000 paths of three folders each);
and the cost those give for 10^7 files on 100 hosts of 15 cores.
"""

import os
import sys
import tempfile
import time
import tracemalloc

import numpy as np

import quorbel.dask as qd


def write_wav(path, samples, rate=16000):
    data = samples.astype("<i2").tobytes()
    header = b"RIFF" + (36 + len(data)).to_bytes(4, "little") + b"WAVE"
    header += b"fmt " + (16).to_bytes(4, "little") + (1).to_bytes(2, "little") + (1).to_bytes(2, "little")
    header += rate.to_bytes(4, "little") + (2 * rate).to_bytes(4, "little") + (2).to_bytes(2, "little")
    header += (16).to_bytes(2, "little") + b"data" + len(data).to_bytes(4, "little")
    with open(path, "wb") as f:
        f.write(header + data)


def main():
    files, seconds = int(sys.argv[1]), float(sys.argv[2])
    workers = int(sys.argv[3]) if len(sys.argv) > 3 else 4
    work = tempfile.mkdtemp(prefix="quorbel-corpus-")
    rng = np.random.default_rng(1)
    inputs = []
    os.makedirs(os.path.join(work, "in"))
    for i in range(files):
        path = os.path.join(work, "in", f"take{i:05d}.wav")
        write_wav(path, np.clip(rng.standard_normal(int(16000 * seconds)) * 3000, -32768, 32767))
        inputs.append(path)
    out = os.path.join(work, "out")
    os.makedirs(out)
    pairs = qd.plan_outputs(inputs, out)

    start = time.process_time()
    results = qd.process_batch(pairs)
    written_cpu = (time.process_time() - start) / files
    assert all(r.status == "written" for r in results)
    start = time.process_time()
    results = qd.process_batch(pairs)
    kept_cpu = (time.process_time() - start) / files
    assert all(r.status == "skipped" for r in results)
    print(f"per file of {seconds:g} s: {written_cpu * 1e3:.2f} ms CPU written, {kept_cpu * 1e3:.2f} ms kept")

    import distributed

    # Loopback only, the HTTP servers included (dashboard_address=None would
    # still open the scheduler's on every address).
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, silence_logs=50,
                                  host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                  worker_dashboard_address="127.0.0.1:0") as cluster, distributed.Client(cluster) as client:
        client.run(lambda: __import__("quorbel.dask"))
        timed = {}
        for per_task in (100, 1):
            start = time.perf_counter()
            summary = qd.process_files(client, inputs, out, files_per_task=per_task)
            timed[per_task] = time.perf_counter() - start
            assert summary.skipped == files, str(summary)
    tasks = files - files // 100
    per_task = (timed[1] - timed[100]) / tasks
    print(f"per task, {workers} workers: {per_task * 1e3:.2f} ms wall ({files} tasks of 1 file in {timed[1]:.2f} s, "
          f"{files // 100} of 100 in {timed[100]:.2f} s)")

    paths = [f"/corpus/set{i % 97:02d}/speaker{i % 4099:04d}/take{i:07d}.flac" for i in range(100_000)]
    tracemalloc.start()
    plan = qd.plan_names(paths, "/robots", "/corpus")
    batches = [plan[i:i + 20] for i in range(0, len(plan), 20)]
    held, _ = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    del batches
    per_input = held / len(paths)
    print(f"per input, the client's plan: {per_input:.0f} bytes")

    corpus, hosts, cores = 10_000_000, 100, 15
    cpu_hours = corpus * written_cpu / 3600
    print(f"10^7 files of {seconds:g} s: {cpu_hours:.1f} CPU hours, {cpu_hours * 3600 / (hosts * cores):.0f} s on "
          f"{hosts} hosts of {cores} cores; a rerun keeping them all {corpus * kept_cpu / 3600:.1f} CPU hours; "
          f"{corpus // 20} tasks of 20 at {per_task * 1e3:.2f} ms: {corpus / 20 * per_task / 60:.0f} min of "
          f"the client's and scheduler's time, {corpus // 1000} tasks of 1000: {corpus / 1000 * per_task:.0f} s; "
          f"client plan {corpus * per_input / 2**30:.1f} GiB")


if __name__ == "__main__":
    main()
