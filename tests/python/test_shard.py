# SPDX-License-Identifier: MIT
"""python -m quorbel.shard: its selection, its exit status and its refusals."""

import os
import subprocess
import sys

import pytest

from conftest import DAMAGES, check_mended, damage, damage_inputs, noise, outputs, write_wav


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
