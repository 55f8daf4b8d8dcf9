# SPDX-License-Identifier: MIT
"""Ctrl-C during a long call, and a fork while a thread is inside a Stream."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import quorbel

from conftest import SPEECH, noise

# The child: a long call on its main thread; a helper thread sends SIGINT once
# the call has spent 0.2 s of CPU on the call's line (the sign that it is
# inside the call, not before it), and the child prints how long the
# KeyboardInterrupt took to come, in seconds and in the call's CPU seconds,
# the CPU seconds the whole call would have taken and those it had spent when
# the signal was sent.  The call's time is its thread's (the process's for a
# file, whose call works on a thread of its own): a machine under load
# stretches the wall time of a call but not its CPU time, so the comparisons
# hold however busy the machine is.
CHILD = textwrap.dedent("""
    import os, signal, sys, threading, time
    import numpy as np
    import quorbel

    kind = sys.argv[1]
    def call(x):
        if kind == "stream":
            return stream.process(x)
        if kind == "process_file":
            return quorbel.process_file(x, output)
        return quorbel.process(x)

    def cpu_seconds(tid):
        if tid is None:
            return sum(os.times()[:2])
        fields = open(f"/proc/self/task/{tid}/stat").read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    stream = quorbel.Stream()
    main = threading.main_thread()
    if kind == "process_file":
        # A recording into M4A: the output replaces an older one when done.
        samples, output = sys.argv[2], sys.argv[3]
        cpu = time.process_time
        start = cpu()
        call(samples)
        whole = cpu() - start
        older = open(output, "rb").read()
        tid = None
    else:
        cpu = time.thread_time
        dtype = np.int16 if kind == "int16" else np.float32
        probe = np.zeros(1_000_000, dtype)
        start = cpu()
        call(probe)
        rate = len(probe) / max(cpu() - start, 1e-6)
        stream.reset()
        frames = int(min(max(rate * 4, 10_000_000), 100_000_000))
        whole = frames / rate
        samples = np.zeros(frames, dtype)
        samples[::97] = 1000 if kind == "int16" else 0.03
        tid = main.native_id
    code = sys._getframe().f_code
    sent = []

    def interrupter():
        while True:
            frame = sys._current_frames().get(main.ident)
            while frame is not None and frame.f_back is not None and frame.f_code is not code:
                frame = frame.f_back
            if frame is not None and frame.f_lineno == CALL_LINE:
                break
            time.sleep(0.001)
        begin = cpu_seconds(tid)
        while cpu_seconds(tid) < begin + 0.2:
            time.sleep(0.005)
        sent.append((time.perf_counter(), cpu_seconds(tid)))
        os.kill(os.getpid(), signal.SIGINT)

    CALL_LINE = sys._getframe().f_lineno + 4
    threading.Thread(target=interrupter, daemon=True).start()
    try:
        started = cpu()
        call(samples)
        print("finished")
    except KeyboardInterrupt:
        took, took_cpu = time.perf_counter() - sent[0][0], cpu() - sent[0][1]
        print(f"interrupted {took:.3f} {took_cpu:.3f} {whole:.3f} {sent[0][1] - started:.3f}")
        if kind == "process_file":
            kept = open(output, "rb").read() == older
            print("older kept" if kept else "older changed", sorted(os.listdir(os.path.dirname(output))))
        if kind == "stream":
            block = np.zeros(5000, dtype)
            block[::7] = 900
            fresh = quorbel.Stream().process(block)
            print("stream reset" if np.array_equal(stream.process(block), fresh) else "stream not reset")
""")


@pytest.mark.parametrize("kind", ["int16", "float32", "stream", "process_file"])
def test_ctrl_c_stops_a_long_call_between_blocks(kind, tmp_path):
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    args = []
    if kind == "process_file":
        # Speech for a quarter of an hour, into the slowest encoder there is.
        long = tmp_path / "long.wav"
        subprocess.run(["sox", str(SPEECH), str(long), "repeat", "99"], check=True)
        (tmp_path / "out").mkdir()
        args = [str(long), str(tmp_path / "out" / "robot.m4a")]
    run = subprocess.run([sys.executable, str(script), kind, *args], capture_output=True, text=True, timeout=600)
    words = run.stdout.split()
    assert words[:1] == ["interrupted"], run.stdout + run.stderr
    latency, latency_cpu, whole, before = map(float, words[1:5])
    # Within half a second on a quiet machine; the bound only allows for load.
    assert latency < 2.0, (latency, latency_cpu, whole, before)
    # Stopped between blocks: far sooner than the rest of the call would
    # have taken (the clock tick, 10 ms, allowed for).
    assert latency_cpu < (whole - before) / 2 + 0.01, (latency, latency_cpu, whole, before)
    if kind == "stream":
        assert run.stdout.splitlines()[1] == "stream reset"
    if kind == "process_file":
        assert run.stdout.splitlines()[1] == "older kept ['robot.m4a']"


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizers' runtime is not safe to fork while another thread allocates")
def test_a_forked_child_can_use_a_stream_busy_in_its_parent():
    stream = quorbel.Stream()
    long_block = noise(30_000_000, seed=21)
    inside = threading.Event()

    def busy():
        inside.set()
        stream.process(long_block)

    t = threading.Thread(target=busy)
    t.start()
    inside.wait()
    while not stream._lock.locked():  # the sign that the thread is inside
        pass
    block = noise(5000, seed=22)
    pid = os.fork()
    if pid == 0:  # the child: only this thread exists
        try:
            ok = np.array_equal(stream.process(block), quorbel.process(block))
            os._exit(0 if ok else 3)
        except BaseException:
            os._exit(4)
    # The limit only guards against a hang.
    deadline = time.monotonic() + 300
    while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
        time.sleep(0.05)
    if done[0] == 0:
        os.kill(pid, signal.SIGKILL)
        done = os.waitpid(pid, 0)
    t.join()
    assert os.waitstatus_to_exitcode(done[1]) == 0
    with pytest.raises(ValueError, match="channels"):  # the parent's stream is its own, unchanged
        stream.process(noise(10, 2))


# The child: process_file into a FIFO that no reader has opened ("open"), or
# whose reader never reads ("write": the call fills the pipe, then waits).  A
# helper thread sends SIGINT once the call waits: its thread asleep (open), or
# the pipe full (write).
FIFO_CHILD = textwrap.dedent("""
    import fcntl, os, signal, sys, termios, threading, time
    import array
    import quorbel

    kind, source, fifo = sys.argv[1:4]
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK) if kind == "write" else None
    before = set(os.listdir("/proc/self/task"))
    sent = []

    def waiting():
        if reader is not None:
            held = array.array("i", [0])
            fcntl.ioctl(reader, termios.FIONREAD, held)
            return held[0] >= fcntl.fcntl(reader, 1032)  # F_GETPIPE_SZ: the pipe is full
        for task in set(os.listdir("/proc/self/task")) - before:
            try:
                state = open(f"/proc/self/task/{task}/stat").read().rsplit(")", 1)[1].split()[0]
            except OSError:
                continue
            if state == "S":
                return True
        return False

    def interrupter():
        while not waiting():
            time.sleep(0.001)
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    helper = threading.Thread(target=interrupter, daemon=True)
    helper.start()
    before.add(str(helper.native_id))
    try:
        quorbel.process_file(source, fifo)
        print("finished")
    except KeyboardInterrupt:
        print(f"interrupted {time.perf_counter() - sent[0]:.3f}")
""")


@pytest.mark.parametrize("kind", ["open", "write"])
def test_ctrl_c_stops_process_file_waiting_on_a_fifo(kind, tmp_path):
    script = tmp_path / "child.py"
    script.write_text(FIFO_CHILD)
    fifo = tmp_path / "out.wav"
    os.mkfifo(fifo)
    try:
        run = subprocess.run([sys.executable, str(script), kind, str(SPEECH), str(fifo)], capture_output=True,
                             text=True, timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail(f"process_file into a FIFO ({kind}) did not see Ctrl-C within 30 s")
    words = run.stdout.split()
    assert words[:1] == ["interrupted"], run.stdout + run.stderr
    # The tool stops within 2.5 s; the call within a fraction of a second.
    assert float(words[1]) < 2.5, words
