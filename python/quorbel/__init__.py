# SPDX-License-Identifier: MIT
"""Quorbel: recorded speech to a monotone robot voice, on NumPy arrays and files.

- ``process_file(input, output)``: a recording in any format the quorbel
  tool reads, written as ``quorbel INPUT OUTPUT`` writes it;
- ``library_call(input, output)``: the library's own call, ``Quorbel()``,
  on a canonical 16-bit WAVE file read at its fixed offsets;
- ``process(samples)``: an int16 or float array in, the robot voice out;
- ``Stream()``: the same effect block by block.

Every call runs with the GIL released; on the main thread, Ctrl-C stops a
long call within a fraction of a second (``KeyboardInterrupt``).  Arrays are
laid out (frames, channels), as soundfile gives them.  Failures raise
subclasses of ``QuorbelError``, one per result.
"""

from __future__ import annotations

import errno as _errno
import os
import threading
import warnings
import weakref
from typing import Any, Optional, Union

import numpy as np

from . import _core
from ._errors import (
    InputFormatError,
    InputLayoutError,
    InputOpenError,
    InputReadError,
    InputWarning,
    NoMemoryError,
    NotAudioError,
    NullPathError,
    OutputFormatError,
    OutputOpenError,
    OutputWriteError,
    PathEncodingError,
    QuorbelError,
    StreamBusyError,
    TemporaryFileError,
)

__all__ = [
    "process_file",
    "library_call",
    "process",
    "Stream",
    "PULSE_PERIOD",
    "PULSE_PERIOD_MIN",
    "PULSE_PERIOD_MAX",
    "QuorbelError",
    "NullPathError",
    "PathEncodingError",
    "InputOpenError",
    "InputFormatError",
    "NotAudioError",
    "InputLayoutError",
    "InputReadError",
    "OutputFormatError",
    "OutputOpenError",
    "OutputWriteError",
    "TemporaryFileError",
    "NoMemoryError",
    "StreamBusyError",
    "InputWarning",
]

from importlib.metadata import PackageNotFoundError, version as _version

try:
    __version__ = _version("quorbel")
except PackageNotFoundError:  # imported from a build tree
    __version__ = "0"

PULSE_PERIOD: int = _core.PULSE_PERIOD
PULSE_PERIOD_MIN: int = _core.PULSE_PERIOD_MIN
PULSE_PERIOD_MAX: int = _core.PULSE_PERIOD_MAX

_ACCEPTED = "int16, float32 or float64"
_MAX_CHANNELS = 65535  # the WAVE header's 16-bit field

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


def _path_bytes(path: Any, which: str) -> bytes:
    if path is None:
        raise NullPathError(0, None, f"{which} path is None")
    try:
        raw = os.fsencode(os.fspath(path))
    except TypeError:
        raise TypeError(f"{which} path must be str, bytes or os.PathLike, not {type(path).__name__}") from None
    if b"\0" in raw:
        raise PathEncodingError(_errno.EINVAL, path, f"{which} path contains a NUL character")
    return raw


def process_file(input: PathArg, output: PathArg, *, format: Optional[str] = None, reports: bool = False) -> None:
    """Processes the recording ``input`` into ``output`` as the quorbel tool
    does (``quorbel INPUT OUTPUT``): the same bytes, byte for byte.

    The input is any file the tool reads: WAVE in any layout, FLAC, MP3,
    M4A, Ogg, Opus, a video's first audio stream, ...  The output is written
    in the format its name's extension asks for (``.wav``, ``.flac``,
    ``.mp3``, ``.m4a``, ...; WAVE without one), beside its place, and
    renamed into it only when complete: a failure, or Ctrl-C, leaves an
    older file there as it was and nothing else.  ``input`` and ``output``
    may name the same file.

    Parameters
    ----------
    input, output : str, bytes or os.PathLike
        A name that is not UTF-8 is reached as ``os.fsencode`` gives it.
    format : str, optional
        An extension (``"flac"``) for the output's format in place of its
        name's.
    reports : bool
        Print the tool's two header reports on the process's standard output.

    Raises
    ------
    QuorbelError
        The subclass for the reason the tool refuses or fails: ``NotAudioError``,
        ``InputLayoutError``, ``InputOpenError``, ``InputReadError``,
        ``OutputFormatError``, ``OutputOpenError``, ``OutputWriteError``, ...;
        ``str()`` is the tool's one line, ``filename`` the file it is about.
    KeyboardInterrupt
        Ctrl-C on the main thread; nothing was written.

    Warns
    -----
    InputWarning
        The input was processed, but decoded short of what it declares or
        with damaged packets skipped, as the tool warns.
    """
    warning = _convert(input, output, format, reports)
    if warning:
        warnings.warn(warning, InputWarning, stacklevel=2)


def _convert(input: PathArg, output: PathArg, format: Optional[str] = None, reports: bool = False) -> str:
    """process_file's work: returns its warning's line, or ""."""
    raw_in = _path_bytes(input, "input")
    raw_out = _path_bytes(output, "output")
    if format is not None and (not isinstance(format, str) or "\0" in format):
        raise TypeError(f"format must be an extension such as 'flac', not {format!r}")
    return _core.convert(raw_in, raw_out, format or "", bool(reports), input, output)


def library_call(input: PathArg, output: PathArg, *, reports: bool = False) -> None:
    """The library's own call, ``Quorbel(input, output)``, and nothing else:
    the input read as a canonical 16-bit PCM WAVE file at its fixed offsets
    (whatever it holds), the output its 44-byte header and the robot voice,
    the same bytes as a host that loads the library gets.  For a recording
    in any other layout or format, ``process_file`` does what the tool does.

    The output is written beside its place and renamed into it only when
    complete; nothing is created or replaced on failure.  ``input`` and
    ``output`` may name the same file; paths as for ``process_file``.
    ``reports=True`` prints the library's two header reports on the
    process's standard output.

    Raises a ``QuorbelError`` subclass for the library's result, and
    ``KeyboardInterrupt`` for Ctrl-C on the main thread."""
    raw_in = _path_bytes(input, "input")
    raw_out = _path_bytes(output, "output")
    _core.library_call(raw_in, raw_out, bool(reports), input, output)


def _check_period(pulse_period: Any) -> int:
    if isinstance(pulse_period, bool) or not isinstance(pulse_period, (int, np.integer)):
        raise TypeError(f"pulse_period must be an int, not {type(pulse_period).__name__}")
    period = int(pulse_period)
    if not PULSE_PERIOD_MIN <= period <= PULSE_PERIOD_MAX:
        raise ValueError(f"pulse_period must be {PULSE_PERIOD_MIN}..{PULSE_PERIOD_MAX} frames, not {period}")
    return period


def _prepare(samples: Any, channels_known: Optional[int] = None):
    """The samples as a C-contiguous little-endian int16 or native float32
    array (the input itself when it already is one), its channel count and
    whether it is int16.  A 2-D array of fewer frames than channels is
    refused as transposed unless `channels_known` (a stream's) vouches for
    its channel count."""
    array = samples if isinstance(samples, np.ndarray) else np.asarray(samples)
    dtype = array.dtype
    if dtype.kind == "i" and dtype.itemsize == 2:
        kind = "<i2"
    elif dtype.kind == "f" and dtype.itemsize in (4, 8):
        kind = "=f4"
    else:
        raise TypeError(f"samples must be an array of {_ACCEPTED}, not {dtype}")
    if array.ndim == 1:
        channels = 1
    elif array.ndim == 2:
        channels = array.shape[1]
        if channels == 0:
            raise ValueError("samples have 0 channels")
        if 0 < array.shape[0] < channels and channels != channels_known:
            raise ValueError(f"samples of shape {array.shape} have more channels than frames: arrays are "
                             f"(frames, channels), as soundfile gives them; for torchaudio's (channels, frames) "
                             f"pass x.T")
        if channels > _MAX_CHANNELS:
            raise ValueError(f"samples have {channels} channels; at most {_MAX_CHANNELS}")
    else:
        raise ValueError(f"samples must be 1-D (frames,) or 2-D (frames, channels), not {array.ndim}-D")
    # Read in place when the layout allows it, else copied (and converted) once.
    array = np.ascontiguousarray(array, dtype=kind)
    return array, channels, kind == "<i2"


def process(samples: Any, *, pulse_period: int = PULSE_PERIOD) -> np.ndarray:
    """The robot voice of ``samples``: a 1-D array ``(frames,)`` for mono or a
    2-D array ``(frames, channels)``, as soundfile returns it.

    - int16 in, int16 out: sample for sample what the library writes for a
      WAVE file holding these samples;
    - float32 or float64 in (a 16-bit sample s as s / 32768), float32 out, as
      the plugins give it: within one 16-bit step of the int16 result;
      infinities and NaN are taken as silence.

    Channels follow the library's rules: with two, the first channel is
    processed and written to both; with any other count, the interleaved
    samples are processed one after the other as a single signal.
    ``pulse_period`` is the frames from one pulse to the next, 16..1024.
    The result has the input's shape.  Other dtypes raise ``TypeError``."""
    period = _check_period(pulse_period)
    array, channels, is_int16 = _prepare(samples)
    if is_int16:
        out = np.empty(array.shape, dtype="<i2")
        _core.process_int16(array, out, channels, period)
        return out.astype(np.int16, copy=False)
    out = np.empty(array.shape, dtype=np.float32)
    _core.process_float32(array, out, channels, period)
    return out


class Stream:
    """The effect over a signal that arrives in blocks: any split of a signal
    into blocks gives the output of one ``process`` call on the whole.

    Blocks are arrays as ``process`` takes them, (frames, channels); the
    channel count is fixed by the first block until ``reset`` (a first
    block of fewer frames than channels is refused as transposed).  int16
    blocks give int16, float blocks float32.

    One stream is for one thread at a time: a call made while another thread
    is inside one raises ``StreamBusyError`` and changes nothing.  A block
    that does not finish (Ctrl-C, say) leaves the stream as ``reset`` does,
    and so does ``os.fork`` for the child's copy of a stream that a thread of
    the parent was inside."""

    def __init__(self, pulse_period: int = PULSE_PERIOD) -> None:
        self._period = _check_period(pulse_period)
        self._core = _core.Stream(self._period)
        self._channels: Optional[int] = None
        self._lock = threading.Lock()
        _streams.add(self)

    @property
    def pulse_period(self) -> int:
        return self._period

    def _enter(self) -> None:
        if not self._lock.acquire(blocking=False):
            raise StreamBusyError(_errno.EBUSY, None, "the stream is in use by another thread")

    def process(self, block: Any) -> np.ndarray:
        """The next block of the output, of the block's shape."""
        array, channels, is_int16 = _prepare(block, self._channels)
        self._enter()
        try:
            if self._channels is not None and channels != self._channels:
                raise ValueError(f"block has {channels} channels; this stream has {self._channels}")
            try:
                if is_int16:
                    out = np.empty(array.shape, dtype="<i2")
                    self._core.process_int16(array, out, channels)
                    out = out.astype(np.int16, copy=False)
                else:
                    out = np.empty(array.shape, dtype=np.float32)
                    self._core.process_float32(array, out, channels)
            except BaseException:
                self._restart()
                raise
            self._channels = channels
            return out
        finally:
            self._lock.release()

    def reset(self) -> None:
        """Starts the stream again, as a new ``Stream`` would."""
        self._enter()
        try:
            self._restart()
        finally:
            self._lock.release()

    def _restart(self) -> None:
        self._core.reset()
        self._channels = None

    def _after_fork(self) -> None:
        # The thread that held the lock is not in the child: the engine is
        # somewhere inside that thread's block.
        if self._lock.locked():
            self._lock = threading.Lock()
            self._restart()


# Every live stream, for the child of a fork.
_streams: "weakref.WeakSet[Stream]" = weakref.WeakSet()


def _reset_busy_streams() -> None:
    for stream in list(_streams):
        stream._after_fork()


os.register_at_fork(after_in_child=_reset_busy_streams)
