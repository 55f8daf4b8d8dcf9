# SPDX-License-Identifier: MIT
"""process_batch: a folder's files several at a time, each as process_file writes it."""

import os
import struct

import numpy as np
import pytest

import quorbel
from quorbel import dask as qdask

from conftest import noise, speech_samples, wav_bytes, write_wav
from conftest import outputs as listed


def encoded(path, samples, rate):
    """`samples` in the format of `path`'s extension, as they are (mix 0)."""
    wav = write_wav(path.with_name(path.name + ".source.wav"), samples, rate=rate)
    quorbel.process_file(wav, path, mix=0.0)
    wav.unlink()
    return path


def folder(tmp_path):
    """A folder of inputs of every kind the batch meets: canonical WAVE files
    of many lengths and layouts, ones that end early or on a lone sample,
    loud ones, a silent chosen channel, the speech sample, decoded ones (FLAC
    and AIFF, one and two channels), and files that fail."""
    src = tmp_path / "in"
    src.mkdir()
    files = []
    files.append(encoded(src / "speech-flac.flac", speech_samples()[:30001], 22050))
    files.append(encoded(src / "ch2-flac.flac", noise(12345, 2, seed=9), 48000))
    files.append(encoded(src / "ch2-aiff.aiff", noise(7001, 2, seed=10), 16000))
    files.append(encoded(src / "aiff.aiff", noise(20000, seed=11), 8000))
    for frames in (0, 1, 511, 512, 513, 1000, 16384, 16897, 40000):
        files.append(write_wav(src / f"mono-{frames}.wav", noise(frames, seed=frames)))
    for frames, channels in ((513, 2), (20000, 2), (7000, 3), (3000, 6)):
        files.append(write_wav(src / f"ch{channels}-{frames}.wav", noise(frames, channels, seed=frames)))
    loud = noise(30000, seed=5, level=30000.0)
    files.append(write_wav(src / "loud.wav", loud))
    quiet_first = noise(9000, 2, seed=6)
    quiet_first[:, 0] = 0
    files.append(write_wav(src / "silent-first.wav", quiet_first))
    files.append(write_wav(src / "speech.wav", speech_samples(), rate=22050))
    # A lone first sample after the last whole stereo frame.
    lone = bytearray(wav_bytes(noise(2000, 2, seed=7)))
    lone += struct.pack("<h", 12345)
    struct.pack_into("<I", lone, 40, len(lone) - 44)
    (src / "lone.wav").write_bytes(bytes(lone))
    files.append(src / "lone.wav")
    # A header that declares more than the file holds.
    short = bytearray(wav_bytes(noise(5000, seed=8)))
    struct.pack_into("<I", short, 40, 2 * 9000)
    (src / "short.wav").write_bytes(bytes(short))
    files.append(src / "short.wav")
    (src / "notes.wav").write_text("not audio at all, but long enough to be read as a header by someone")
    files.append(src / "notes.wav")
    files.append(src / "missing.wav")
    return files


def outcome(results, outputs):
    """Each result's status, warning and exception, and its output's bytes."""
    said = []
    for r, out in zip(results, outputs):
        error = None if r.error is None else (type(r.error), str(r.error))
        data = out.read_bytes() if out.exists() else None
        said.append((r.status, r.input, r.warning, error, data))
    return said


@pytest.mark.parametrize("controls", [
    None, {"pulse_period": 77}, {"channel": "second"}, {"pitch_hz": 180.0}, {"mix": 0.5},
], ids=lambda c: ",".join(f"{k}={v}" for k, v in (c or {}).items()) or "defaults")
def test_each_file_is_what_it_is_alone(tmp_path, controls):
    inputs = folder(tmp_path)
    out = tmp_path / "out"
    out.mkdir()
    # WAVE outputs, and FLAC ones for a canonical and a decoded input.
    outputs = [out / (p.stem + (".flac" if p.stem in ("mono-16897", "aiff") else ".wav")) for p in inputs]
    pairs = [(str(i), str(o)) for i, o in zip(inputs, outputs)]
    # One pair at a time is process_file on it.
    alone = outcome([qdask.process_batch([pair], controls=controls)[0] for pair in pairs], outputs)
    for o in outputs:
        if o.exists():
            o.unlink()
    together = outcome(qdask.process_batch(pairs, controls=controls), outputs)
    assert [s[:4] for s in together] == [s[:4] for s in alone]
    for t, a in zip(together, alone):
        assert t[4] == a[4], t[1]
    statuses = [s[0] for s in together]
    assert statuses.count("failed") == 2 and statuses.count("written") == len(pairs) - 2
    assert listed(out) == sorted(o.name for o, s in zip(outputs, statuses) if s == "written")
    if controls is None:
        warned = [s[2] for s in together if s[2]]
        assert any("held at full scale" in w for w in warned) and any("is silent" in w for w in warned)


def test_a_batch_skips_complete_outputs_and_keeps_its_order(tmp_path):
    inputs = [write_wav(tmp_path / f"{n}.wav", noise(3000 + 700 * n, seed=n)) for n in range(11)]
    outputs = [tmp_path / f"{n}-robot.wav" for n in range(11)]
    pairs = [(str(i), str(o)) for i, o in zip(inputs, outputs)]
    qdask.process_batch([pairs[3]])  # done, by its journal record
    results = qdask.process_batch(pairs)
    assert [r.status for r in results] == ["written"] * 3 + ["skipped"] + ["written"] * 7
    assert [r.input for r in results] == [p[0] for p in pairs]
    for i, o in zip(inputs, outputs):
        reference = tmp_path / "reference.wav"
        quorbel.process_file(i, reference)
        assert o.read_bytes() == reference.read_bytes()
