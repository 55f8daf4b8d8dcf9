# SPDX-License-Identifier: MIT
"""process_file, Dask and the shard command read what the tool reads: one
table of inputs made here by ffmpeg and sox from the committed sample, each
giving the tool's bytes for the same output name, or the package's
exception for the tool's refusal with nothing written."""

import os
import shutil
import subprocess
import sys
import warnings
from pathlib import Path

import pytest

import quorbel
import quorbel.dask as qd

from conftest import SPEECH, local_cluster, outputs

# name: the command that makes it from the sample (IN, OUT), or its bytes.
INPUTS = {
    "canonical.wav": None,  # the sample itself
    "ffmpeg-list.wav": ["ffmpeg", "-v", "error", "-i", "IN", "OUT"],  # a LIST chunk before the data
    "sox-24bit.wav": ["sox", "IN", "-b", "24", "OUT"],  # WAVE_FORMAT_EXTENSIBLE, 24 bits
    "sox-float.wav": ["sox", "IN", "-e", "floating-point", "-b", "32", "OUT"],
    "sox-extensible.wav": ["sox", "IN", "-c", "3", "OUT"],  # extensible, 16 bits, three channels
    "speech-sox.flac": ["sox", "IN", "OUT"],
    "memo.m4a": ["ffmpeg", "-v", "error", "-i", "IN", "-ar", "44100", "-c:a", "aac", "OUT"],
    "podcast.mp3": ["ffmpeg", "-v", "error", "-i", "IN", "-c:a", "libmp3lame", "OUT"],
    "talk.mp4": ["ffmpeg", "-v", "error", "-i", "IN", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10",
                 "-shortest", "-c:v", "mpeg4", "-c:a", "aac", "OUT"],
    "notes.wav": b"Meeting notes: not a recording at all.\n" * 4,
    "cut.flac": "a FLAC file cut short: processed as far as it decodes, with a warning",
}


def cut_flac(path):
    subprocess.run(["sox", str(SPEECH), str(path)], check=True)
    data = path.read_bytes()
    path.write_bytes(data[:len(data) * 3 // 5])


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    for program in ("ffmpeg", "sox"):
        if shutil.which(program) is None:
            pytest.fail(f"{program} is needed (scripts/install-deps ffmpeg sox)")
    folder = tmp_path_factory.mktemp("inputs")
    made = {}
    for name, how in INPUTS.items():
        path = folder / name
        if how is None:
            shutil.copy(SPEECH, path)
        elif isinstance(how, bytes):
            path.write_bytes(how)
        elif isinstance(how, str):
            cut_flac(path)
        else:
            subprocess.run([str(SPEECH) if a == "IN" else str(path) if a == "OUT" else a for a in how], check=True)
        made[name] = path
    return made


def without_clipping(text):
    """`text` without the effect's clipping warnings (the speech is held at
    full scale in places; test_controls.py tests that warning)."""
    return "".join(line for line in text.splitlines(True) if " were held at full scale; " not in line)


def tool_result(tool, inp, out):
    """What `quorbel -q INPUT OUTPUT` gives: (bytes or None, its line without
    the prefix: the refusal, or a success's warning, or "")."""
    out.parent.mkdir(parents=True, exist_ok=True)
    run = subprocess.run([tool, "-q", str(inp), str(out)], capture_output=True, text=True)
    err = without_clipping(run.stderr)
    assert run.returncode in (0, 1) and err.count("\n") <= 1, run.stderr
    assert err == "" or err.startswith("quorbel: "), run.stderr
    line = err[len("quorbel: "):].rstrip("\n")
    return (out.read_bytes() if run.returncode == 0 else None), line


@pytest.fixture(scope="module")
def expected(inputs, tool, tmp_path_factory):
    folder = tmp_path_factory.mktemp("tool")
    return {name: tool_result(tool, path, folder / (path.stem + ".wav")) for name, path in inputs.items()}


def test_the_table_holds_successes_a_warning_and_a_refusal(expected):
    assert expected["notes.wav"][0] is None and expected["memo.m4a"][0] is not None
    assert sum(wave is not None for wave, _ in expected.values()) == len(INPUTS) - 1
    assert expected["cut.flac"][0] is not None and "cut.flac" in expected["cut.flac"][1]
    assert [n for n, (wave, line) in expected.items() if wave is not None and line] == ["cut.flac"]


@pytest.mark.parametrize("name", sorted(INPUTS))
def test_process_file_writes_the_tool_s_bytes_or_raises_its_refusal(name, inputs, expected, tmp_path):
    wave, message = expected[name]
    out = tmp_path / "robot.wav"
    if wave is not None:
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            assert quorbel.process_file(inputs[name], out) is None
        assert out.read_bytes() == wave
        seen = [w for w in seen if w.category is not quorbel.ClippingWarning]
        assert [(w.category, str(w.message)) for w in seen] == ([(quorbel.InputWarning, message)] if message else [])
        return
    with pytest.raises(quorbel.QuorbelError) as info:
        quorbel.process_file(inputs[name], out)
    e = info.value
    assert str(e) == message
    assert e.filename == inputs[name] and e.code is not None
    assert os.listdir(tmp_path) == []


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    cluster = local_cluster(2)
    c = distributed.Client(cluster)
    yield c
    c.close()
    cluster.close()


def check_outputs(folder, inputs, expected, failures):
    """Every success's output is the tool's, every refusal failed with the
    tool's message, nothing else is in `folder`."""
    written = sorted(n for n, (wave, _) in expected.items() if wave is not None)
    assert outputs(folder) == sorted(Path(n).stem + ".wav" for n in written)
    for name in written:
        assert (folder / (Path(name).stem + ".wav")).read_bytes() == expected[name][0], name
    # A refusal's line, or a success's warning.
    assert failures == {n: m for n, (wave, m) in expected.items() if m}


def test_dask_writes_the_tool_s_bytes_for_every_input(client, inputs, expected, tmp_path):
    summary = qd.process_files(client, list(inputs.values()), tmp_path / "out", files_per_task=3)
    lines = {Path(f.input).name: str(f.error) for f in summary.failed}
    assert all(isinstance(f.error, quorbel.QuorbelError) for f in summary.failed)
    lines.update({Path(f.input).name: without_clipping(f.warning).rstrip("\n") for f in summary.warned
                  if without_clipping(f.warning)})
    check_outputs(tmp_path / "out", inputs, expected, lines)
    assert summary.written == len(INPUTS) - len(summary.failed)


def test_the_shard_command_writes_the_tool_s_bytes_for_every_input(inputs, expected, tmp_path):
    (tmp_path / "list.txt").write_text("".join(f"{p}\n" for p in inputs.values()))
    out = tmp_path / "out"
    failures = {}
    names = list(inputs)
    for k in range(2):
        refused = any(expected[n][0] is None for n in names[k::2])
        run = subprocess.run([sys.executable, "-m", "quorbel.shard", str(tmp_path / "list.txt"), str(out),
                              "--shard", str(k), "--shards", "2"], capture_output=True, text=True, timeout=300)
        for line in without_clipping(run.stderr).splitlines():
            assert line.startswith("quorbel: "), line
            message = line[len("quorbel: "):]
            failures[next(n for n, p in inputs.items() if str(p) in message)] = message
        assert run.returncode == (1 if refused else 0), run.stderr
    check_outputs(out, inputs, expected, failures)
