# SPDX-License-Identifier: MIT
"""quorbel.dask on a LocalCluster of 4 worker processes."""

import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")

import quorbel
import quorbel.dask as qd

from conftest import (DAMAGES, check_mended, damage, damage_inputs, listening_sockets, local_cluster, noise, outputs,
                      recorded, write_wav)


@pytest.fixture(scope="module")
def client():
    cluster = local_cluster(4)
    c = distributed.Client(cluster)
    yield c
    c.close()
    cluster.close()


def assert_loopback_only(pids):
    sockets = listening_sockets(pids)
    assert sockets, "no listening socket found: the tables were not read right"
    assert all(address in ("127.0.0.1", "::1") for address, _ in sockets), sockets


def test_a_cluster_listens_on_the_loopback_address_only(client):
    """The scheduler, the nannies, the workers and every HTTP server of the
    clusters the tests start: nothing another machine can reach."""
    pids = {os.getpid(), *client.run(os.getpid).values()}
    assert_loopback_only(pids)
    scheduler_port = int(client.scheduler.address.rsplit(":", 1)[1])
    assert ("127.0.0.1", scheduler_port) in listening_sockets([os.getpid()])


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
    assert failure.input == str(bad) and isinstance(failure.error, quorbel.NotAudioError)
    assert str(failure.error) == f"'{bad}' is shorter than the 44-byte header of a WAVE file"
    assert summary.swept == [str(planted)]
    assert outputs(out) == sorted(p.stem + ".wav" for p in inputs)
    for p in inputs:
        assert (out / (p.stem + ".wav")).read_bytes() == library_bytes(library, p, tmp_path)

    again = qd.process_files(client, inputs + [bad], out, files_per_task=7)
    assert (again.written, again.skipped, len(again.failed)) == (0, 45, 1)
    assert "0 written, 45 skipped, 1 failed" in str(again)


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
    assert outputs(out) == sorted(p.stem + ".wav" for p in inputs)  # no temporaries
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
        cluster = local_cluster(1, silence_logs=50)
        c = distributed.Client(cluster)
        try:
            pid = next(iter(c.run(os.getpid).values()))
            result = {}
            t = threading.Thread(target=lambda: result.update(s=qd.process_files(c, inputs, out, files_per_task=6)))
            t.start()
            deadline = time.monotonic() + 120
            while not recorded(out):  # one output written and recorded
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


def refusal_cases(tmp_path):
    """(name, inputs, output folder, keyword arguments, exception, words of its message)."""
    inp = tmp_path / "in"
    inp.mkdir()
    take = write_wav(inp / "take.wav", noise(100))
    other = write_wav(inp / "other.wav", noise(100))
    linked = tmp_path / "linked"
    linked.symlink_to(inp)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "alias.wav").symlink_to(take)
    return [
        ("input folder as output folder", [other, take], inp, {}, ValueError, "its own output"),
        ("the same folder by a link", [take], linked, {}, ValueError, "its own output"),
        ("an output that is a link to its input", [elsewhere / "alias.wav"], elsewhere, {}, ValueError,
         "its own output"),
        ("two inputs, one name", [take, tmp_path / "x" / "take.flac"], tmp_path / "o", {}, ValueError,
         "both be written"),
        ("tasks_in_flight 0", [take], tmp_path / "o", {"tasks_in_flight": 0}, ValueError, "tasks_in_flight"),
        ("files_per_task 0", [take], tmp_path / "o", {"files_per_task": 0}, ValueError, "files_per_task"),
        ("tasks_in_flight 1.5", [take], tmp_path / "o", {"tasks_in_flight": 1.5}, TypeError, "tasks_in_flight"),
        ("timeout 0", [take], tmp_path / "o", {"timeout": 0}, ValueError, "timeout"),
        ("an input outside the root", [take], tmp_path / "o", {"input_root": elsewhere}, ValueError,
         "is not under the input root"),
        ("the root's folders mirrored onto themselves", [take], inp, {"input_root": inp}, ValueError,
         "its own output"),
        ("one str", str(take), tmp_path / "o", {}, TypeError, "single str"),
        ("one bytes", os.fsencode(take), tmp_path / "o", {}, TypeError, "single bytes"),
        ("one Path", take, tmp_path / "o", {}, TypeError, "single PosixPath"),
    ]


def test_what_cannot_run_is_refused_before_anything_runs(client, tmp_path):
    for name, inputs, out, kwargs, kind, words in refusal_cases(tmp_path):
        before = {p: p.stat().st_mtime_ns for p in tmp_path.rglob("*")}
        with pytest.raises(kind, match=words):
            qd.process_files(client, inputs, out, **kwargs)
        assert not (tmp_path / "o").exists(), name
        assert {p: p.stat().st_mtime_ns for p in tmp_path.rglob("*")} == before, name


def test_an_output_without_a_record_is_written_again_however_complete(client, library, tmp_path):
    inputs = make_inputs(tmp_path / "in", 6, 4000, seed=300)
    out = tmp_path / "out"
    out.mkdir()
    expected = {p.stem: library_bytes(library, p, tmp_path) for p in inputs}
    whole = expected["take000"]
    planted = {
        "take000": whole,                                  # complete, but no run of ours recorded it
        "take001": whole[:1000],                           # cut short
        "take002": whole[:44],                             # its header alone
        "take003": whole + b"\0\0",                        # longer than its header says
        "take004": b"RIFF" + whole[4:8] + b"WAVE" + bytes(len(whole) - 12),  # no chunks in it
        "take005": b"not a wave file at all, but long enough to pass a size check " * 200,
    }
    for stem, data in planted.items():
        (out / f"{stem}.wav").write_bytes(data)
    assert [qd.output_complete(out / f"{s}.wav") for s in planted] == [True] + [False] * 5
    summary = qd.process_files(client, inputs, out, files_per_task=2)
    assert (summary.written, summary.skipped, summary.failed) == (6, 0, []), str(summary)
    for p in inputs:
        assert (out / f"{p.stem}.wav").read_bytes() == expected[p.stem]
        assert qd.output_complete(out / f"{p.stem}.wav")


def test_an_output_is_complete_by_each_of_its_sizes(library, tmp_path):
    """Each size alone decides: the RIFF size, the data chunk's size against
    the file's, and the pad byte of each odd-sized chunk."""
    import struct

    inp = make_inputs(tmp_path / "in", 1, 4001, seed=310)[0]
    whole = library_bytes(library, inp, tmp_path)
    assert whole[36:40] == b"data"

    def riff(body: bytes) -> bytes:
        return b"RIFF" + struct.pack("<I", len(body) + 4) + b"WAVE" + body

    chunks = whole[12:36]  # "fmt " and its 16 bytes
    data = whole[36:]
    odd_data = b"data" + struct.pack("<I", 3) + b"abc" + b"\0"
    cases = {
        "riff_size_alone_wrong": (whole[:4] + struct.pack("<I", len(whole) - 6) + whole[8:], False),
        "data_ends_before_the_file": (riff(chunks + data + b"\0\0"), False),
        "odd_chunk_and_its_pad_byte": (riff(chunks + b"odd " + struct.pack("<I", 3) + b"abc\0" + data), True),
        "odd_chunk_without_its_pad_byte": (riff(chunks + b"odd " + struct.pack("<I", 3) + b"abc" + data), False),
        "odd_data_and_its_pad_byte": (riff(chunks + odd_data), True),
        "data_before_fmt": (riff(data + chunks), False),
    }
    for name, (content, complete) in cases.items():
        path = tmp_path / f"{name}.wav"
        path.write_bytes(content)
        assert qd.output_complete(path) is complete, name


def test_overwrite_writes_complete_outputs_again(client, library, tmp_path):
    inputs = make_inputs(tmp_path / "in", 3, 4000, seed=320)
    out = tmp_path / "out"
    first = qd.process_files(client, inputs, out)
    assert first.written == 3, str(first)
    kept = qd.process_files(client, inputs, out)
    assert (kept.written, kept.skipped, kept.failed) == (0, 3, []), str(kept)
    times = {p: (out / f"{p.stem}.wav").stat().st_mtime_ns for p in inputs}
    summary = qd.process_files(client, inputs, out, overwrite=True)
    assert (summary.written, summary.skipped, summary.failed) == (3, 0, []), str(summary)
    for p in inputs:
        assert (out / f"{p.stem}.wav").read_bytes() == library_bytes(library, p, tmp_path)
        assert (out / f"{p.stem}.wav").stat().st_mtime_ns != times[p], p


def test_outputs_mirror_the_inputs_folders_under_a_root(client, tmp_path):
    root = tmp_path / "corpus"
    (root / "a" / "b").mkdir(parents=True)
    inputs = [write_wav(p, noise(1500 + 100 * i, seed=960 + i))
              for i, p in enumerate([root / "take.wav", root / "a" / "take.wav", root / "a" / "b" / "take.wav"])]
    out = tmp_path / "out"
    summary = qd.process_files(client, inputs, out, input_root=root, files_per_task=1)
    assert summary.ok and summary.written == 3, str(summary)
    for p in inputs:
        mirrored = out / p.relative_to(root)
        quorbel.process_file(p, tmp_path / "expected.wav")
        assert mirrored.read_bytes() == (tmp_path / "expected.wav").read_bytes(), mirrored
    again = qd.process_files(client, inputs, out, input_root=root)
    assert (again.written, again.skipped) == (0, 3), str(again)
    with pytest.raises(ValueError, match="would both be written"):
        qd.process_files(client, inputs, tmp_path / "flat")


def test_a_cluster_without_workers_is_said_and_the_timeout_ends_the_call(monkeypatch, tmp_path):
    inputs = make_inputs(tmp_path / "in", 5, 1000, seed=950)
    monkeypatch.setattr(qd, "NO_WORKERS_SECONDS", 0.5)
    cluster = local_cluster(0, silence_logs=50)
    c = distributed.Client(cluster)
    try:
        start = time.monotonic()
        with pytest.warns(qd.NoWorkersWarning, match="no worker for 0.5 s"):
            summary = qd.process_files(c, inputs, tmp_path / "out", files_per_task=2, timeout=5)
        assert time.monotonic() - start < 60  # a guard against a hang, not a measure
    finally:
        c.close()
        cluster.close()
    assert summary.timed_out and not summary.ok and summary.written == 0 and len(summary.failed) == 5
    assert all(isinstance(f.error, qd.TaskLostError) and "timeout of 5 s" in str(f.error) for f in summary.failed)
    assert str(summary).startswith("timed out: 0 written, 0 skipped, 5 failed")


STOPPED_CLIENT = """
import sys
import distributed
import quorbel.dask as qd

if __name__ == "__main__":
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True, silence_logs=50,
                                  host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                  worker_dashboard_address="127.0.0.1:0") as cluster, distributed.Client(cluster) as client:
        summary = qd.process_files(client, sys.argv[2:], sys.argv[1], files_per_task=1, tasks_in_flight=1)
        print(summary.stopped, summary.written, len(summary.failed))
        print(summary)
"""


def test_ctrl_c_on_the_client_ends_the_call_with_its_summary(tmp_path):
    inputs = make_inputs(tmp_path / "in", 30, 500_000, seed=900)
    out = tmp_path / "out"
    script = tmp_path / "client.py"
    script.write_text(STOPPED_CLIENT)
    child = subprocess.Popen([sys.executable, str(script), str(out), *map(str, inputs)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 120
        while not recorded(out):  # a task is back: the call is in its loop
            assert child.poll() is None and time.monotonic() < deadline, child.stderr.read()
            time.sleep(0.005)
        child.send_signal(signal.SIGINT)  # the client alone, not its workers
        stdout, stderr = child.communicate(timeout=120)
    finally:
        child.kill()
    assert child.returncode == 0, stderr
    assert "KeyboardInterrupt" not in stderr, stderr
    stopped, written, failed = stdout.splitlines()[0].split()
    assert stopped == "True" and int(written) >= 1 and int(written) + int(failed) == len(inputs), stdout
    assert stdout.splitlines()[1].startswith(f"stopped by Ctrl-C: {written} written, 0 skipped, {failed} failed")


class Unpicklable(Exception):
    def __reduce__(self):
        raise TypeError("cannot pickle this")


def fail_unpicklably(input, output, **_):
    raise Unpicklable(f"no luck with {input}")


def test_an_exception_that_does_not_pickle_reaches_the_summary_as_one_that_does(client, tmp_path):
    inputs = make_inputs(tmp_path / "in", 2, 1000, seed=400)
    client.run(lambda: setattr(qd, "_convert", fail_unpicklably))
    try:
        summary = qd.process_files(client, inputs, tmp_path / "out")
    finally:
        client.run(lambda: setattr(qd, "_convert", quorbel._convert))
    assert len(summary.failed) == 2 and summary.written == 0
    for f in summary.failed:
        assert type(f.error) is RuntimeError
        assert str(f.error) == f"test_dask.Unpicklable: no luck with {f.input}"


def _read_on_the_worker_only():
    if os.environ.get("QUORBEL_TEST_READER") == "client":
        raise RuntimeError("this result cannot be read here")
    return RuntimeError("read on the worker")


class ReadOnTheWorkerOnly(Exception):
    """Pickles, and unpickles on the worker (as the task checks its
    failures do), but not on the client."""

    def __reduce__(self):
        return (_read_on_the_worker_only, ())


def fail_unfetchably(input, output, **_):
    raise ReadOnTheWorkerOnly(input)


def test_a_result_that_cannot_be_fetched_fails_its_files_as_lost(client, tmp_path, monkeypatch):
    """The task ends, but its result does not reach the client: its files
    fail with TaskLostError saying so (and those not run with it)."""
    inputs = make_inputs(tmp_path / "in", 3, 1000, seed=410)
    monkeypatch.setenv("QUORBEL_TEST_READER", "client")  # the workers started without it
    client.run(lambda: setattr(qd, "_convert", fail_unfetchably))
    try:
        summary = qd.process_files(client, inputs, tmp_path / "out", files_per_task=1, tasks_in_flight=1)
    finally:
        client.run(lambda: setattr(qd, "_convert", quorbel._convert))
    assert summary.written == 0 and len(summary.failed) == 3, str(summary)
    assert all(isinstance(f.error, qd.TaskLostError) for f in summary.failed), summary.failed
    said = [str(f.error) for f in summary.failed]
    assert any("its result could not be fetched" in e for e in said), said


def test_files_lost_with_their_scheduler_fail_with_an_exception(library, tmp_path):
    """A scheduler of its own, killed mid-run: the client gives up on it,
    every file not written is failed with TaskLostError, and nothing hangs."""
    import dask

    scheduler_file = tmp_path / "scheduler.json"
    env = dict(os.environ, DASK_DISTRIBUTED__WORKER__DAEMON="False")
    procs = [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                               "--port", "0", "--no-dashboard", "--dashboard-address", "127.0.0.1:0",
                               "--scheduler-file", str(scheduler_file)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)]
    try:
        deadline = time.monotonic() + 120
        while not scheduler_file.exists() or not scheduler_file.read_text().strip().endswith("}"):
            assert time.monotonic() < deadline and procs[0].poll() is None
            time.sleep(0.01)
        procs.append(subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", "--nthreads", "1",
                                       "--nworkers", "1", "--no-nanny", "--no-dashboard", "--death-timeout", "5",
                                       "--host", "127.0.0.1", "--dashboard-address", "127.0.0.1:0",
                                       "--scheduler-file", str(scheduler_file)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env))
        inputs = make_inputs(tmp_path / "in", 12, 1_000_000, seed=500)
        out = tmp_path / "out"
        with dask.config.set({"distributed.comm.timeouts.connect": "2s"}):
            c = distributed.Client(scheduler_file=str(scheduler_file), timeout=60)
            try:
                c.wait_for_workers(1, timeout=120)
                assert_loopback_only(p.pid for p in procs)
                result = {}
                t = threading.Thread(target=lambda: result.update(
                    s=qd.process_files(c, inputs, out, files_per_task=1, tasks_in_flight=2)))
                t.start()
                while not (out.exists() and any(n.endswith(".wav") for n in os.listdir(out))):
                    assert time.monotonic() < deadline and t.is_alive()
                    time.sleep(0.005)
                procs[0].kill()
                t.join(timeout=300)
                assert not t.is_alive()
            finally:
                c.close()
    finally:
        for p in procs:
            p.kill()
            p.wait()
    summary = result["s"]
    assert summary.failed and summary.written + len(summary.failed) == len(inputs), str(summary)
    for f in summary.failed:
        assert isinstance(f.error, qd.TaskLostError) and isinstance(f.error, quorbel.QuorbelError), f
        assert "scheduler" in str(f.error)
        # What was running may still be written by the worker, cut off; the rest was never started.
        assert ("may still write" in str(f.error)) == (f.input in summary.unsettled), f
    assert 1 <= len(summary.unsettled) <= 2, str(summary)
    assert "may still be written by workers: a rerun settles them" in str(summary)
    for p in inputs:
        done = out / (p.stem + ".wav")
        if any(f.input == str(p) for f in summary.failed):
            assert not done.exists() or done.read_bytes() == library_bytes(library, p, tmp_path)
        else:
            assert done.read_bytes() == library_bytes(library, p, tmp_path)


# A process killed while its output has a name: what it leaves is the package's
# temporary.  The fault shim of the tool tests takes O_TMPFILE away, so that
# the temporary is named from the start.
KILLED_CHILD = """
import sys, quorbel
quorbel.process_file(sys.argv[1], sys.argv[2])
"""


@pytest.mark.parametrize("output", ["robot.wav", "robot.m4a"])  # the library's commit, the media code's
def test_the_sweep_removes_the_package_s_temporaries_and_nothing_else(output, tmp_path):
    shim = Path(os.environ["QUORBEL_LIBRARY"]).resolve().parent / "tests" / "cli" / "libquorbel_fault_shim.so"
    if not shim.exists():
        pytest.skip("the fault shim of the tool tests is not built")
    long = write_wav(tmp_path / "long.wav", noise(20_000_000, seed=600))
    out = tmp_path / "out"
    out.mkdir()
    decoys = [".quorbel-0123456789abcde.tmp", ".quorbel-0123456789ABCDEF.tmp", "quorbel-0123456789abcdef.tmp",
              ".quorbel-0123456789abcdef.tmp.keep", ".quorbel-0123456789abcdeg.tmp", "take.wav"]
    for name in decoys:
        (out / name).write_bytes(b"not ours")
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD", ""), str(shim)]))
    child = subprocess.Popen([sys.executable, "-c", KILLED_CHILD, str(long), str(out / output)],
                             env=dict(os.environ, LD_PRELOAD=preload, QUORBEL_FAULT="no-tmpfile"))
    try:
        deadline = time.monotonic() + 120
        while not (left := sorted(set(os.listdir(out)) - set(decoys))):
            assert child.poll() is None and time.monotonic() < deadline, "no temporary appeared"
            time.sleep(0.001)
        child.kill()
    finally:
        child.kill()
        child.wait()
    assert not (out / output).exists()
    assert len(left) == 1 and left[0].startswith(".quorbel-"), left
    assert qd.sweep_temporaries(out) == [str(out / left[0])]
    assert sorted(os.listdir(out)) == sorted(decoys)
