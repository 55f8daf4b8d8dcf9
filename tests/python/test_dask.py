# SPDX-License-Identifier: MIT
"""quorbel.dask on a LocalCluster of 4 worker processes."""

import os
import signal
import threading
import time
from pathlib import Path

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")

import quorbel
import quorbel.dask as qd

from conftest import noise, write_wav


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True,
                                       dashboard_address=None, silence_logs=40)
    c = distributed.Client(cluster)
    yield c
    c.close()
    cluster.close()


def make_inputs(folder, count, frames, seed=0):
    folder.mkdir(parents=True, exist_ok=True)
    return [write_wav(folder / f"take{i:03d}.wav", noise(frames, 1 + i % 3, seed=seed + i)) for i in range(count)]


def library_bytes(library, inp, tmp):
    """The library's output for `inp`, through a copy with a UTF-8 name (the
    library's wide-character paths cannot hold any other)."""
    copy, out = tmp / "expected-in.wav", tmp / "expected.wav"
    copy.write_bytes(Path(inp).read_bytes())
    assert library.call(copy, out) == 999
    return out.read_bytes()


def test_every_output_is_the_library_s_and_a_rerun_skips_them(client, library, tmp_path):
    inputs = make_inputs(tmp_path / "in", 44, 3000)
    odd = Path(os.fsdecode(os.fsencode(tmp_path / "in") + b"/caf\xe9.wav"))  # not UTF-8
    inputs.append(write_wav(odd, noise(3000, seed=99)))
    bad = tmp_path / "in" / "broken.wav"
    bad.write_bytes(b"RIFF....")
    out = tmp_path / "out"
    (out).mkdir()
    planted = out / ".quorbel-0123456789abcdef.tmp"  # what a killed attempt leaves
    planted.write_bytes(b"partial")
    summary = qd.process_files(client, inputs + [bad], out, files_per_task=10)
    assert (summary.written, summary.skipped, len(summary.failed), summary.tasks) == (45, 0, 1, 5)
    failure = summary.failed[0]
    assert failure.input == str(bad) and isinstance(failure.error, quorbel.InputFormatError)
    assert failure.error.code == 4
    assert summary.swept == [str(planted)]
    assert sorted(os.listdir(out)) == sorted(p.stem + ".wav" for p in inputs)
    for p in inputs:
        assert (out / (p.stem + ".wav")).read_bytes() == library_bytes(library, p, tmp_path)

    again = qd.process_files(client, inputs + [bad], out, files_per_task=7)
    assert (again.written, again.skipped, len(again.failed)) == (0, 45, 1)
    assert "0 written, 45 skipped, 1 failed" in str(again)


def test_other_formats_through_soundfile_and_duplicate_names_refused(client, tmp_path):
    sf = pytest.importorskip("soundfile")
    samples = noise(5000, 2, seed=3)
    flac = tmp_path / "voice.flac"
    sf.write(str(flac), samples, 16000, subtype="PCM_16")
    summary = qd.process_files(client, [flac], tmp_path / "out")
    assert summary.written == 1 and summary.ok
    data, rate = sf.read(str(tmp_path / "out" / "voice.wav"), dtype="int16")
    np.testing.assert_array_equal(data, quorbel.process(samples))
    assert rate == 16000 and os.listdir(tmp_path / "out") == ["voice.wav"]

    with pytest.raises(ValueError, match="both"):
        qd.process_files(client, [tmp_path / "a" / "x.wav", tmp_path / "b" / "x.flac"], tmp_path / "dup")
    assert not (tmp_path / "dup").exists()


def test_a_worker_killed_mid_run_leaves_every_output_complete(client, library, tmp_path):
    inputs = make_inputs(tmp_path / "in", 32, 1_000_000, seed=100)
    out = tmp_path / "out"
    pids = list(client.run(os.getpid).values())
    result = {}

    def run():
        result["summary"] = qd.process_files(client, inputs, out, files_per_task=2)

    t = threading.Thread(target=run)
    t.start()
    deadline = time.monotonic() + 120
    while not (out.exists() and any(n.endswith(".wav") for n in os.listdir(out))):
        assert time.monotonic() < deadline and t.is_alive()
        time.sleep(0.005)
    done_before_kill = sum(n.endswith(".wav") for n in os.listdir(out))
    os.kill(pids[0], signal.SIGKILL)
    t.join(timeout=300)
    assert not t.is_alive()
    summary = result["summary"]
    assert summary.ok and summary.written + summary.skipped == len(inputs), str(summary)
    assert done_before_kill < len(inputs) // 2  # the kill came mid-run
    assert sorted(os.listdir(out)) == sorted(p.stem + ".wav" for p in inputs)  # no temporaries
    for p in inputs:
        assert (out / (p.stem + ".wav")).read_bytes() == library_bytes(library, p, tmp_path)
    client.wait_for_workers(4, timeout=60)
    assert pids[0] not in client.run(os.getpid).values()


def test_a_task_lost_with_its_worker_is_recorded_and_a_rerun_finishes(library, tmp_path):
    import dask

    inputs = make_inputs(tmp_path / "in", 6, 2_000_000, seed=200)
    out = tmp_path / "out"
    # No second attempt: the task dies with its worker.
    with dask.config.set({"distributed.scheduler.allowed-failures": 0}):
        cluster = distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                           dashboard_address=None, silence_logs=50)
        c = distributed.Client(cluster)
        try:
            pid = next(iter(c.run(os.getpid).values()))
            result = {}
            t = threading.Thread(target=lambda: result.update(s=qd.process_files(c, inputs, out, files_per_task=6)))
            t.start()
            deadline = time.monotonic() + 120
            while not (out.exists() and any(n.endswith(".wav") for n in os.listdir(out))):
                assert time.monotonic() < deadline and t.is_alive()
                time.sleep(0.005)
            os.kill(pid, signal.SIGKILL)
            t.join(timeout=300)
            summary = result["s"]
            assert summary.failed and all(isinstance(f.error, distributed.KilledWorker) for f in summary.failed)
            assert summary.written + len(summary.failed) == len(inputs) and summary.written >= 1, str(summary)
            again = qd.process_files(c, inputs, out, files_per_task=6)
        finally:
            c.close()
            cluster.close()
    assert again.ok and again.skipped == summary.written and again.written == len(summary.failed), str(again)
    for p in inputs:
        assert (out / (p.stem + ".wav")).read_bytes() == library_bytes(library, p, tmp_path)
