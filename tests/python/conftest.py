# SPDX-License-Identifier: MIT
"""Shared fixtures: the library of this build (loaded with ctypes, as a host
loads it), the tool, and canonical WAVE files."""

import ctypes
import os
import struct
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


def speech_samples() -> np.ndarray:
    return read_wav(SPEECH)


def noise(frames: int, channels: int = 1, seed: int = 1, level: float = 6000.0) -> np.ndarray:
    rng = np.random.default_rng(seed)
    shape = (frames,) if channels == 1 else (frames, channels)
    return np.clip(rng.standard_normal(shape) * level, -32768, 32767).astype(np.int16)
