# SPDX-License-Identifier: MIT
"""python -m quorbel.shard: its selection, its exit status and its refusals."""

import os
import re
import signal
import subprocess
import sys
import time

import pytest

import quorbel.dask as qdask

from conftest import DAMAGES, check_mended, damage, damage_inputs, noise, outputs, recorded, write_wav


def shard(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "quorbel.shard", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, timeout=300)


@pytest.fixture
def listed(tmp_path):
    """Seven inputs in a list, the fifth (line 4) not audio."""
    (tmp_path / "in").mkdir()
    inputs = [write_wav(tmp_path / "in" / f"take{i}.wav", noise(2000, seed=i)) for i in range(7)]
    inputs[4].write_bytes(b"RIFF" + bytes(10))
    (tmp_path / "list.txt").write_text("".join(f"{p}\n" for p in inputs))
    return inputs


@pytest.mark.parametrize("k", [0, 1, 2])
def test_shard_k_of_n_is_the_lines_k_k_plus_n_k_plus_2n(k, listed, tmp_path):
    out = tmp_path / "out"
    run = shard(tmp_path / "list.txt", out, "--shard", k, "--shards", 3)
    mine = [p for i, p in enumerate(listed) if i % 3 == k]
    bad = [p for p in mine if p.name == "take4.wav"]
    assert run.returncode == (1 if bad else 0), run.stderr
    assert outputs(out) == sorted(p.name for p in mine if p not in bad)
    assert run.stdout == f"shard {k}/3: {len(mine) - len(bad)} written, 0 skipped, {len(bad)} failed\n"
    assert len(run.stderr.splitlines()) == len(bad) and all(str(p) in run.stderr for p in bad)
    again = shard(tmp_path / "list.txt", out, "--shard", k, "--shards", 3)
    assert again.stdout == f"shard {k}/3: 0 written, {len(mine) - len(bad)} skipped, {len(bad)} failed\n"


def usage_cases(tmp_path, listed):
    lst = tmp_path / "list.txt"
    dup = tmp_path / "dup.txt"  # the clash is in shard 1, the run is shard 0
    (tmp_path / "x").mkdir()
    clash = write_wav(tmp_path / "x" / "take1.wav", noise(100))
    dup.write_text(f"{listed[0]}\n{listed[1]}\n{listed[2]}\n{clash}\n")
    out = tmp_path / "out"
    return [
        ("no arguments", [], "are needed"),
        ("no --shards", [lst, out, "--shard", 0], "are needed"),
        ("shard past the last", [lst, out, "--shard", 3, "--shards", 3], "--shard must be"),
        ("no shards", [lst, out, "--shard", 0, "--shards", 0], "--shard must be"),
        ("not a number", [lst, out, "--shard", "x", "--shards", 3], "invalid int value"),
        ("unknown option", [lst, out, "--shard", 0, "--shards", 3, "--fast"], "unrecognized"),
        ("missing list", [tmp_path / "missing.txt", out, "--shard", 0, "--shards", 3],
         "cannot read the list"),
        ("two inputs, one output, in another shard", [dup, out, "--shard", 0, "--shards", 2], "both be written"),
        ("the inputs' folder as output folder", [lst, tmp_path / "in", "--shard", 0, "--shards", 3],
         "its own output"),
    ]


def test_usage_errors_are_one_line_with_status_2_and_nothing_done(listed, tmp_path):
    for name, args, words in usage_cases(tmp_path, listed):
        before = sorted(tmp_path.rglob("*"))
        run = shard(*args)
        assert run.returncode == 2, (name, run.stderr)
        assert run.stdout == "", name
        assert len(run.stderr.splitlines()) == 1 and run.stderr.startswith("quorbel.shard: "), (name, run.stderr)
        assert words in run.stderr, (name, run.stderr)
        assert sorted(tmp_path.rglob("*")) == before, name


def test_a_rerun_writes_exactly_the_damaged_outputs_again(tmp_path):
    inputs = damage_inputs(tmp_path / "in")
    lst = tmp_path / "list.txt"
    lst.write_text("".join(f"{p}\n" for p in inputs.values()))
    out = tmp_path / "out"
    # Two shards of the list, as two array tasks would run them.
    for k in (0, 1):
        assert shard(lst, out, "--shard", k, "--shards", 2).returncode == 0

    def other_controls(p):
        (tmp_path / "one.txt").write_text(f"{p}\n")
        assert shard(tmp_path / "one.txt", out, "--shard", 0, "--shards", 1, "--gain", -6).returncode == 0

    times = damage(out, inputs, other_controls)
    runs = [shard(lst, out, "--shard", k, "--shards", 2) for k in (0, 1)]
    assert [r.returncode for r in runs] == [0, 0], [r.stderr for r in runs]
    written = sum(int(r.stdout.split(": ")[1].split()[0]) for r in runs)
    assert written == len(DAMAGES) - 2, [r.stdout for r in runs]
    check_mended(out, inputs, times, tmp_path)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_a_stop_ends_the_shard_with_its_summary(sig, tmp_path):
    (tmp_path / "in").mkdir()
    # More files than a shard converts together, so that the stop comes with
    # some not done.
    inputs = [write_wav(tmp_path / "in" / f"take{i}.wav", noise(1_000_000, seed=i))
              for i in range(3 * qdask._GROUP_FILES)]
    lst = tmp_path / "list.txt"
    lst.write_text("".join(f"{p}\n" for p in inputs))
    out = tmp_path / "out"
    child = subprocess.Popen([sys.executable, "-m", "quorbel.shard", str(lst), str(out), "--shard", "0", "--shards", "1"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 120
        while not recorded(out):  # one file done: the shard is at work
            assert child.poll() is None and time.monotonic() < deadline, "nothing recorded"
            time.sleep(0.005)
        child.send_signal(sig)
        stdout, stderr = child.communicate(timeout=120)
    finally:
        child.kill()
    assert child.returncode == 128 + sig, stderr
    assert "Traceback" not in stderr, stderr
    said = re.fullmatch(r"shard 0/1: stopped by Ctrl-C: (\d+) written, 0 skipped, 0 failed, (\d+) not done\n", stdout)
    assert said and int(said[1]) + int(said[2]) == len(inputs) and int(said[2]) > 0, stdout
    # The files converted together finish in any order: the files done are
    # those recorded, each in place, and nothing else is (no temporary, no
    # output of a file the stop came before); none is past the group in hand.
    done = recorded(out)
    assert len(done) == int(said[1]) and set(outputs(out)) == set(done), (stdout, outputs(out), done)
    numbers = {int(name[4:-4]) for name in done}
    first_missing = min(set(range(len(inputs))) - numbers)
    group_end = (first_missing // qdask._GROUP_FILES + 1) * qdask._GROUP_FILES
    assert all(n < group_end for n in numbers), done


# The shard command with every stat of the process's Python counted, its
# count the last line of standard error.
COUNTING = """
import os, runpy, sys
counted = [0]
for name in ("stat", "lstat"):
    def wrapper(*args, _real=getattr(os, name), **kwargs):
        counted[0] += 1
        return _real(*args, **kwargs)
    setattr(os, name, wrapper)
sys.argv = ["quorbel.shard", *sys.argv[1:]]
try:
    runpy.run_module("quorbel.shard", run_name="__main__")
finally:
    print(counted[0], file=sys.stderr)
"""


def test_a_shard_of_a_long_list_looks_at_its_own_lines_only(tmp_path):
    lines, shards, shard_k = 10_000, 1000, 3
    (tmp_path / "in").mkdir()
    # Only the shard's own inputs exist: a look at any other line would fail.
    listed = [tmp_path / "in" / f"take{i:05d}.wav" for i in range(lines)]
    mine = listed[shard_k::shards]
    for i, p in enumerate(mine):
        write_wav(p, noise(500, seed=i))
    lst = tmp_path / "list.txt"
    lst.write_text("".join(f"{p}\n" for p in listed))
    out = tmp_path / "out"
    script = tmp_path / "counting.py"
    script.write_text(COUNTING)

    def run(*extra):
        r = subprocess.run([sys.executable, str(script), str(lst), str(out), "--shard", str(shard_k), "--shards",
                            str(shards), *extra], capture_output=True, text=True, timeout=300)
        return r, int(r.stderr.splitlines()[-1])

    first, stats = run()
    assert first.returncode == 0 and first.stdout == f"shard {shard_k}/{shards}: {len(mine)} written, 0 skipped, 0 failed\n", first.stderr
    again, stats_again = run()
    assert again.stdout == f"shard {shard_k}/{shards}: 0 written, {len(mine)} skipped, 0 failed\n", again.stderr
    # A few for each of its own lines and for the folders, none for the others'.
    assert stats < 10 * len(mine) + 50 and stats_again < 10 * len(mine) + 50, (stats, stats_again)

    # Two lines with one output name are refused for the whole list, by
    # their names alone: a clash in another shard's lines too.
    lst.write_text("".join(f"{p}\n" for p in listed) + f"{tmp_path / 'elsewhere' / listed[7].name}\n")
    clash, stats_clash = run()
    assert clash.returncode == 2 and "would both be written" in clash.stderr, clash.stderr
    assert stats_clash < 50, stats_clash


def test_outputs_mirror_the_inputs_folders_under_a_root(tmp_path):
    root = tmp_path / "corpus"
    (root / "a").mkdir(parents=True)
    inputs = [write_wav(root / "take.wav", noise(1500, seed=1)), write_wav(root / "a" / "take.wav", noise(1600, seed=2))]
    lst = tmp_path / "list.txt"
    lst.write_text("".join(f"{p}\n" for p in inputs))
    out = tmp_path / "out"
    run = shard(lst, out, "--shard", 0, "--shards", 1, "--input-root", root)
    assert run.returncode == 0 and run.stdout == "shard 0/1: 2 written, 0 skipped, 0 failed\n", run.stderr
    assert outputs(out) == ["a", "take.wav"] and outputs(out / "a") == ["take.wav"]
    planted = out / "a" / ".quorbel-0123456789abcdef.tmp"  # what a killed attempt leaves, a folder down
    planted.write_bytes(b"partial")
    swept = shard("--sweep", out)
    assert swept.stdout == "1 temporaries swept\n" and not planted.exists()
    outside = shard(lst, out, "--shard", 0, "--shards", 1, "--input-root", root / "a")
    assert outside.returncode == 2 and "is not under the input root" in outside.stderr, outside.stderr
