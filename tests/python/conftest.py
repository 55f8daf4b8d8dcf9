# SPDX-License-Identifier: MIT
"""Shared fixtures: the library of this build (loaded with ctypes, as a host
loads it), the tool, and canonical WAVE files."""

import ctypes
import ipaddress
import os
import struct
import sys
from pathlib import Path

import numpy as np
import pytest

SOURCE_DIR = Path(os.environ.get("QUORBEL_SOURCE_DIR", Path(__file__).resolve().parents[2]))
SPEECH = SOURCE_DIR / "samples" / "speech.wav"


def wav_bytes(samples: np.ndarray, rate: int = 16000) -> bytes:
    """A canonical 16-bit PCM WAVE file holding `samples` ((frames,) or (frames, channels))."""
    samples = np.asarray(samples, dtype="<i2")
    channels = 1 if samples.ndim == 1 else samples.shape[1]
    data = samples.tobytes()
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 1, channels, rate, rate * 2 * channels, 2 * channels, 16)
    header += b"data" + struct.pack("<I", len(data))
    return header + data


def write_wav(path: Path, samples: np.ndarray, rate: int = 16000) -> Path:
    path.write_bytes(wav_bytes(samples, rate))
    return path


def read_wav(path: Path) -> np.ndarray:
    """The samples of a canonical WAVE file, shaped as soundfile gives them."""
    raw = Path(path).read_bytes()
    channels = struct.unpack_from("<H", raw, 22)[0]
    words = np.frombuffer(raw[44:], dtype="<i2").astype(np.int16)
    return words if channels == 1 else words.reshape(-1, channels)


class Library:
    """libquorbel.so of this build, through its one exported function."""

    def __init__(self, path: str) -> None:
        self.cdll = ctypes.CDLL(path)
        self.fn = self.cdll.Quorbel
        self.fn.argtypes = [ctypes.c_wchar_p, ctypes.c_wchar_p]
        self.fn.restype = ctypes.c_int

    def call(self, inp: Path, out: Path) -> int:
        return self.fn(str(inp), str(out))

    def samples(self, samples: np.ndarray, tmp: Path) -> np.ndarray:
        """What the library writes for a file holding `samples`."""
        inp = write_wav(tmp / "lib-in.wav", samples)
        assert self.call(inp, tmp / "lib-out.wav") == 999
        return read_wav(tmp / "lib-out.wav")


@pytest.fixture(scope="session")
def library() -> Library:
    path = os.environ.get("QUORBEL_LIBRARY")
    if not path:
        pytest.skip("QUORBEL_LIBRARY (the built libquorbel.so) not given")
    return Library(path)


@pytest.fixture(scope="session")
def tool() -> str:
    path = os.environ.get("QUORBEL_TOOL")
    if not path:
        pytest.skip("QUORBEL_TOOL (the built quorbel tool) not given")
    return path


JOURNAL = ".quorbel-journal"  # the folder of an output folder's journal


def outputs(folder: Path) -> list:
    """The names in an output folder but its journal, sorted."""
    return sorted(n for n in os.listdir(folder) if n != JOURNAL)


def recorded(folder: Path) -> list:
    """The output names the journal of `folder` has records of, in the order written."""
    names = []
    journal = Path(folder) / JOURNAL
    for f in sorted(journal.iterdir()) if journal.is_dir() else []:
        for line in f.read_bytes().split(b"\n")[:-1]:
            if line.startswith(b"1\t"):
                names.append(os.fsdecode(line.split(b"\t")[1]))
    return names


def speech_samples() -> np.ndarray:
    return read_wav(SPEECH)


def noise(frames: int, channels: int = 1, seed: int = 1, level: float = 6000.0) -> np.ndarray:
    rng = np.random.default_rng(seed)
    shape = (frames,) if channels == 1 else (frames, channels)
    return np.clip(rng.standard_normal(shape) * level, -32768, 32767).astype(np.int16)


# Every address a LocalCluster's scheduler, workers, nannies and their HTTP
# servers take is the loopback one: with dashboard_address=None the
# scheduler's dashboard still opens on every address at port 8787, and the
# workers' HTTP servers on every address unless told otherwise.
LOOPBACK_CLUSTER = dict(host="127.0.0.1", dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0")


def local_cluster(n_workers: int, silence_logs: int = 40):
    """A LocalCluster of `n_workers` single-threaded processes that listens
    on 127.0.0.1 only."""
    import distributed

    return distributed.LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True,
                                    silence_logs=silence_logs, **LOOPBACK_CLUSTER)


def listening_sockets(pids) -> list:
    """(address, port) of each TCP socket listening in one of `pids`, from
    /proc/net/tcp{,6} matched to the processes' own descriptors."""
    inodes = set()
    for pid in pids:
        fds = Path(f"/proc/{pid}/fd")
        for fd in fds.iterdir():
            try:
                target = os.readlink(fd)
            except OSError:
                continue  # closed since it was listed
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in Path(table).read_text().splitlines()[1:]:
            fields = line.split()
            if fields[3] != "0A" or fields[9] not in inodes:  # 0A: LISTEN
                continue
            address, port = fields[1].split(":")
            raw = bytes.fromhex(address)
            # The kernel prints each 32-bit word in the host's order.
            words = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4)) if sys.byteorder == "little" else raw
            found.append((str(ipaddress.ip_address(words)), int(port, 16)))
    return found

# --- a folder damaged in every way a rerun must mend ---------------------------

# Each output of the table, and what is done to it after the first run
# (nothing for the two that a rerun must leave as they are).
DAMAGES = ("intact", "missing", "truncated", "foreign", "zeroed", "stale", "controls", "level", "untouched")


def damage_inputs(folder: Path) -> dict:
    """One input for each case, each of its own length, so that no two outputs are alike."""
    folder.mkdir(parents=True, exist_ok=True)
    return {name: write_wav(folder / f"{name}.wav", noise(2000 + 100 * i, seed=700 + i))
            for i, name in enumerate(DAMAGES)}


def _rewrite_record(out: Path, name: str, old: bytes, new: bytes) -> None:
    for f in (out / JOURNAL).iterdir():
        lines = f.read_bytes().split(b"\n")
        f.write_bytes(b"\n".join(l.replace(old, new) if l.startswith(b"1\t" + name.encode() + b"\t") else l
                                 for l in lines))


def damage(out: Path, inputs: dict, other_controls) -> dict:
    """Damages the outputs in `out` of a first run over `inputs`;
    `other_controls(input)` writes one input's output again with gain -6.
    Returns every output's modification time afterwards."""
    o = {name: out / f"{name}.wav" for name in DAMAGES}
    o["missing"].unlink()
    with open(o["truncated"], "r+b") as f:
        f.truncate(o["truncated"].stat().st_size // 2)
    o["foreign"].write_bytes(o["intact"].read_bytes())  # a complete WAVE of another recording
    was = o["zeroed"].stat()
    with open(o["zeroed"], "r+b") as f:  # its size and time as they were: only its bytes tell
        f.seek(1000)
        f.write(bytes(2000))
    os.utime(o["zeroed"], ns=(was.st_atime_ns, was.st_mtime_ns))
    write_wav(inputs["stale"], noise(2900, seed=799))
    other_controls(inputs["controls"])
    _rewrite_record(out, "level.wav", b"level=exact", b"level=auto")
    return {name: o[name].stat().st_mtime_ns if o[name].exists() else None for name in DAMAGES}


def check_mended(out: Path, inputs: dict, times: dict, tmp: Path) -> None:
    """Each damaged output written again as process_file writes it now, the
    two others untouched: their bytes and their times as they were."""
    import quorbel

    for name in DAMAGES:
        quorbel.process_file(inputs[name], tmp / "expected.wav")
        output = out / f"{name}.wav"
        assert output.read_bytes() == (tmp / "expected.wav").read_bytes(), name
        if name in ("intact", "untouched"):
            assert output.stat().st_mtime_ns == times[name], f"{name} was rewritten"
        else:
            assert output.stat().st_mtime_ns != times[name], f"{name} was not written again"
    assert outputs(out) == sorted(f"{name}.wav" for name in DAMAGES)
