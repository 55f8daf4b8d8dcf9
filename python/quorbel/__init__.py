# SPDX-License-Identifier: MIT
"""Quorbel: recorded speech to a monotone robot voice, on NumPy arrays and files.

- ``process_file(input, output)``: a recording in any format the quorbel
  tool reads, written as ``quorbel INPUT OUTPUT`` writes it;
- ``library_call(input, output)``: the library's own call, ``Quorbel()``,
  on a canonical 16-bit WAVE file read at its fixed offsets;
- ``process(samples)``: an int16 or float array in, the robot voice out;
- ``process_many(arrays)``: a list of arrays, several at a time on one core;
- ``Stream()``: the same effect block by block.

Each but ``library_call`` takes the plugins' controls as keywords: ``pitch``
(semitones), ``mix``, ``gain`` (dB), or the pitch as ``pitch_hz`` or
``pulse_period``, and ``channel`` for two-channel input.  Every call runs
with the GIL released; on the main thread, Ctrl-C stops a long call within a
fraction of a second (``KeyboardInterrupt``).  Arrays are laid out (frames,
channels), as soundfile gives them.  Failures raise subclasses of
``QuorbelError``, one per result; an output held at full scale, and a silent
chosen channel beside one that is not, and a ``channel`` for no two
channels, are said through the ``warnings`` module (``ClippingWarning``,
``SilentChannelWarning``, ``ChannelWarning``).
"""

from __future__ import annotations

import errno as _errno
import os
import threading
import warnings
import weakref
from typing import Any, Dict, List, Optional, Sequence, Tuple, Type, Union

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
    "process_many",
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
    "ClippingWarning",
    "SilentChannelWarning",
    "ChannelWarning",
    "PITCH_MIN",
    "PITCH_MAX",
    "GAIN_MIN",
    "GAIN_MAX",
    "CHANNELS",
]



def __dir__() -> List[str]:
    """The package's own names, not those it imports (numpy, os, typing)."""
    return sorted(__all__ + ["__version__", "dask", "shard"])


from importlib.metadata import PackageNotFoundError, version as _version

try:
    __version__ = _version("quorbel")
except PackageNotFoundError:  # imported from a build tree
    __version__ = "0"

PULSE_PERIOD: int = _core.PULSE_PERIOD
PULSE_PERIOD_MIN: int = _core.PULSE_PERIOD_MIN
PULSE_PERIOD_MAX: int = _core.PULSE_PERIOD_MAX

PITCH_MIN: float = _core.PITCH_MIN  # semitones
PITCH_MAX: float = _core.PITCH_MAX
GAIN_MIN: float = _core.GAIN_MIN  # dB
GAIN_MAX: float = _core.GAIN_MAX
CHANNELS = ("first", "second", "mix")  # the values of ``channel``
LEVELS = ("exact", "auto")  # the values of ``level``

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


class ClippingWarning(UserWarning):
    """Samples of an output were held at full scale.  The message gives how
    many, their share and the ``gain`` that would have kept them below it."""


class ChannelWarning(UserWarning):
    """``channel`` chose a channel other than the first for an input of
    another count than two channels, which it does not touch: the input was
    processed as without it."""


class SilentChannelWarning(UserWarning):
    """A two-channel input's chosen channel was silent while the other was
    not: the output is silent too.  The message names the other channel."""


def _number(value: Any, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    return float(value)


def _in_range(value: Any, name: str, lo: float, hi: float, unit: str) -> float:
    v = _number(value, name)
    if not lo <= v <= hi:  # NaN too
        raise ValueError(f"{name} must be {lo:g}..{hi:g}{unit}, not {value}")
    return v


def _hertz_period(pitch_hz: float, sample_rate: Any) -> int:
    if sample_rate is None:
        raise TypeError("pitch_hz needs sample_rate: one pulse every round(sample_rate / pitch_hz) frames")
    rate = _number(sample_rate, "sample_rate")
    if not rate > 0:
        raise ValueError(f"sample_rate must be positive, not {sample_rate}")
    period = _core.hertz_period(pitch_hz, rate)
    if period == 0:
        raise ValueError(f"pitch_hz {_core.hertz_range_text(pitch_hz, rate)}")
    return period


def _controls(pulse_period: Any, pitch: Any, pitch_hz: Any, mix: Any, gain: Any, channel: Any,
              level: Any = "exact") -> Dict[str, Any]:
    """The checked controls as _core takes them; ``pitch_hz`` is left in
    ``hertz`` for the sample rate, which only the input may know."""
    given = [name for name, v in (("pulse_period", pulse_period), ("pitch", pitch), ("pitch_hz", pitch_hz))
             if v is not None]
    if len(given) > 1:
        raise ValueError(f"give one of pulse_period, pitch and pitch_hz, not {' and '.join(given)}")
    if channel not in CHANNELS:
        raise ValueError(f"channel must be 'first', 'second' or 'mix', not {channel!r}")
    if level not in LEVELS:
        raise ValueError(f"level must be 'exact' or 'auto', not {level!r}")
    controls: Dict[str, Any] = {
        "pulse_period": 0 if pulse_period is None else _check_period(pulse_period),
        "pitch": 0.0 if pitch is None else _in_range(pitch, "pitch", PITCH_MIN, PITCH_MAX, " semitones"),
        "mix": _in_range(mix, "mix", 0.0, 1.0, ""),
        "gain": _in_range(gain, "gain", GAIN_MIN, GAIN_MAX, " dB"),
        "channel": CHANNELS.index(channel),
        "level": LEVELS.index(level),
    }
    hertz = None
    if pitch_hz is not None:
        hertz = _number(pitch_hz, "pitch_hz")
        if not hertz > 0:
            raise ValueError(f"pitch_hz must be positive, not {pitch_hz}")
    controls["hertz"] = hertz
    return controls


def _core_controls(controls: Dict[str, Any], sample_rate: Any) -> Dict[str, Any]:
    """``controls`` with a pitch in hertz turned into its period at ``sample_rate``."""
    out = {k: v for k, v in controls.items() if k != "hertz"}
    if controls["hertz"] is not None:
        out["pulse_period"] = _hertz_period(controls["hertz"], sample_rate)
    return out


def _live_messages(tally: Tuple[Any, ...], where: str,
                   silent: bool = True) -> List[Tuple[str, Type[Warning]]]:
    """What a call's tally (samples, at full scale, the gain below full
    scale, the channel that held the sound or None, a channel chosen for no
    two channels; a file's conversion adds its input's channels) has to say:
    (message, warning class) pairs."""
    samples, held, gain, other, unused = tally[:5]
    channels = tally[5] if len(tally) > 5 else 1
    prefix = f"{where}: " if where else ""
    said: List[Tuple[str, Type[Warning]]] = []
    if held:
        percent = 100.0 * held / samples
        share = "less than 0.01 %" if percent < 0.01 else f"{percent:.2f} %"
        avoid = f"--gain {gain:.1f} or --level auto would have kept them below it" if gain >= GAIN_MIN else \
            f"even --gain {GAIN_MIN:g} would not have kept them below it; --level auto would"
        # A file's reports count frames: more than one channel says them too.
        frames = f", in {samples // channels} frames of {channels} channels," if channels > 1 else ""
        said.append((f"{prefix}{held} of {samples} samples ({share}){frames} were held at full scale; {avoid}",
                     ClippingWarning))
    if silent and other is not None:
        chosen = "second" if other == "first" else "first"
        said.append((f"{prefix}the {chosen} channel is silent and the {other} is not; "
                     f"--channel {other} takes the voice from the {other}", SilentChannelWarning))
    if silent and unused:
        said.append((f"{where or 'the input'} is not two channels: --channel takes the voice from one channel of a "
                     f"stereo input only, and this input was processed as without it", ChannelWarning))
    return said


def _file_name(path: PathArg) -> str:
    """A file as the tool's messages name it: quoted, invalid bytes as \\xHH."""
    return _core.quoted(_path_bytes(path, "input"))


def _warn(tally: Tuple[Any, ...], where: str, *, silent: bool = True, stacklevel: int = 3) -> None:
    """The warnings for a call's tally (_live_messages)."""
    for message, category in _live_messages(tally, where, silent):
        warnings.warn(message, category, stacklevel=stacklevel)


def process_file(input: PathArg, output: PathArg, *, format: Optional[str] = None, reports: bool = False,
                 pulse_period: Optional[int] = None, pitch: Optional[float] = None, pitch_hz: Optional[float] = None,
                 mix: float = 1.0, gain: float = 0.0, channel: str = "first", level: str = "exact") -> None:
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
    pulse_period, pitch, pitch_hz, mix, gain, channel, level
        The controls of ``process``, the tool's ``--pitch``, ``--mix``, ...;
        ``pitch_hz`` is taken at the file's own rate.  With none given the
        bytes are the tool's without them.

    Raises
    ------
    QuorbelError
        The subclass for the reason the tool refuses or fails: ``NotAudioError``,
        ``InputLayoutError``, ``InputOpenError``, ``InputReadError``,
        ``OutputFormatError``, ``OutputOpenError``, ``OutputWriteError``, ...;
        ``str()`` is the tool's one line, ``filename`` the file it is about.
    KeyboardInterrupt
        Ctrl-C on the main thread; nothing was written.
    ValueError, TypeError
        A control out of range or of the wrong type, before anything is
        read; ``pitch_hz`` with no period in range at the file's rate.

    Warns
    -----
    InputWarning
        The input was processed, but decoded short of what it declares or
        with damaged packets skipped, as the tool warns.
    ClippingWarning, SilentChannelWarning, ChannelWarning
        Samples of the output were held at full scale; a stereo input's
        chosen channel was silent while the other was not; ``channel`` was
        given for an input of another count than two channels.
    """
    controls = _controls(pulse_period, pitch, pitch_hz, mix, gain, channel, level)
    warning, tally = _convert(input, output, format, reports, controls)
    if warning:
        warnings.warn(warning, InputWarning, stacklevel=2)
    _warn(tally, _file_name(input))


def _convert(input: PathArg, output: PathArg, format: Optional[str] = None, reports: bool = False,
             controls: Optional[Dict[str, Any]] = None) -> Tuple[str, Tuple[Any, ...]]:
    """process_file's work, with checked controls (_controls): returns its
    warning's line or "", and the effect's tally."""
    raw_in = _path_bytes(input, "input")
    raw_out = _path_bytes(output, "output")
    if format is not None and (not isinstance(format, str) or "\0" in format):
        raise TypeError(f"format must be an extension such as 'flac', not {format!r}")
    c = dict(controls) if controls is not None else _controls(None, None, None, 1.0, 0.0, "first")
    hertz = c.pop("hertz")
    return _core.convert(raw_in, raw_out, format or "", bool(reports), input, output, **c,
                         pitch_hz=0.0 if hertz is None else hertz)


def _convert_many(pairs: Sequence[Tuple[PathArg, PathArg]], controls: Dict[str, Any],
                  records: Optional[Sequence[Optional[Tuple[Any, ...]]]] = None) -> Tuple[List[Any], Any]:
    """_convert on each of `pairs`, several at a time (the library's call of
    canonical WAVE files in the engine's lanes): per pair, (None, (warning,
    tally), None), (the exception _convert would have raised, None, None),
    or (None, None, None) for a file a stop came before.  `records`, per pair, None or what ``_core.journal_record`` takes but the
    output: the output's journal record, appended as soon as it is in place;
    the third item of a pair's outcome is then the record's failure, if any.
    Returns the outcomes and the exception that stopped the call (a
    KeyboardInterrupt, to be raised once the outcomes are counted) or
    None."""
    outcomes: List[Any] = [None] * len(pairs)
    ready = []  # (index, (raw input, raw output, input, output, record))
    for i, (input, output) in enumerate(pairs):
        try:
            record = None if records is None else records[i]
            ready.append((i, (_path_bytes(input, "input"), _path_bytes(output, "output"), input, output, record)))
        except Exception as e:
            outcomes[i] = (e, None, None)
    c = dict(controls)
    hertz = c.pop("hertz")
    done, interrupted = _core.convert_many([entry for _, entry in ready], **c,
                                           pitch_hz=0.0 if hertz is None else hertz)
    for (i, _), outcome in zip(ready, done):
        outcomes[i] = outcome
    return outcomes, interrupted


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
    elif dtype.kind in "iu":
        # Wider integers have no one scale: soundfile's int32 holds a 16-bit
        # sample s as s * 65536, a 24-bit file's as s * 256.
        raise TypeError(f"samples must be an array of {_ACCEPTED}, not {dtype}: the effect's samples are 16-bit "
                        f"(int16), or floats with s / 32768 for a 16-bit s; for 32-bit integers at full scale "
                        f"pass (x / 2**31).astype(np.float32), or read them as int16")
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


def process(samples: Any, *, pulse_period: Optional[int] = None, pitch: Optional[float] = None,
            pitch_hz: Optional[float] = None, sample_rate: Optional[float] = None, mix: float = 1.0,
            gain: float = 0.0, channel: str = "first", level: str = "exact") -> np.ndarray:
    """The robot voice of ``samples``, as an array of their shape.

    - int16 in, int16 out: at the default mix and gain, sample for sample what
      the library writes for a WAVE file holding these samples; otherwise the
      float result at the 16-bit scale, truncated toward zero and held within
      the 16-bit range;
    - float32 or float64 in (a 16-bit sample s as s / 32768), float32 out, as
      the plugins give it: within one 16-bit step of the int16 result;
      infinities and NaN are taken as silence.

    Channels follow the library's rules: with two, one channel (``channel``)
    is processed and written to both; with any other count, the interleaved
    samples are processed one after the other as a single signal.

    Parameters
    ----------
    samples : numpy.ndarray
        A 1-D array ``(frames,)`` for mono or a 2-D array ``(frames,
        channels)``, as soundfile returns it; int16, float32 or float64.
    pulse_period, pitch, pitch_hz : int or float, optional
        The pitch, at most one of them: ``pitch`` in semitones from the
        default, -36..36 (one pulse every round(128 x 2^(-pitch / 12))
        frames); ``pitch_hz``, sample_rate / 1024 to sample_rate / 16 Hz, one
        pulse every round(sample_rate / pitch_hz) frames; ``pulse_period`` in
        frames, 16..1024.  The default is one pulse every 128 frames.
    sample_rate : float, optional
        The samples' rate in hertz, which ``pitch_hz`` needs.
    mix : float
        The robot voice's share of the output, 0..1 (1), the rest being the
        input.
    gain : float
        The output's gain in dB, -24..24 (0).
    channel : str
        With two channels, the one processed: ``"first"`` (the library's
        rule), ``"second"`` or ``"mix"``, the mean of the two.
    level : str
        ``"exact"`` (the effect's own level, held at full scale) or
        ``"auto"``: the voice at the input's loudness (and ``gain``), its
        sample peak at or below -1 dBFS and nothing held at full scale, as
        the tool's ``--level auto``; the output stays aligned with the input.

    Returns
    -------
    numpy.ndarray
        The output, of the input's shape: int16 for int16 samples, float32
        for float ones.

    Raises
    ------
    ValueError
        A control outside its range (the plugins' ranges), more than one
        pitch, an unknown ``channel`` or ``level``, or ``pitch_hz`` with no period in
        range at ``sample_rate``.
    TypeError
        Samples of another dtype (int32 with how to pass it), a control or
        ``sample_rate`` that is no number, or ``pitch_hz`` without
        ``sample_rate``.

    Warns
    -----
    ClippingWarning, SilentChannelWarning, ChannelWarning
        Samples of the output were held at full scale; a stereo input's
        chosen channel was silent while the other was not; ``channel`` was
        given for an input of another count than two channels.
    """
    args = _core_controls(_controls(pulse_period, pitch, pitch_hz, mix, gain, channel, level), sample_rate)
    array, channels, is_int16 = _prepare(samples)
    if is_int16:
        out = np.empty(array.shape, dtype="<i2")
        tally = _core.process_int16(array, out, channels, **args)
        _warn(tally, "")
        return out.astype(np.int16, copy=False)
    out = np.empty(array.shape, dtype=np.float32)
    tally = _core.process_float32(array, out, channels, **args)
    _warn(tally, "")
    return out


def process_many(arrays: Any, *, pulse_period: Optional[int] = None, pitch: Optional[float] = None,
                 pitch_hz: Optional[float] = None, sample_rate: Optional[float] = None, mix: float = 1.0,
                 gain: float = 0.0, channel: str = "first", level: str = "exact") -> List[np.ndarray]:
    """``process`` on each of ``arrays``, a list of arrays as ``process``
    takes them, with the same controls for all: the list of results, each
    exactly what ``process`` returns for that array, with its warnings.

    int16 arrays at the default mix and gain run several at a time on one
    core (4 or 8, as the processor allows), each through its own copy of the
    engine; the others run one after another.

    Parameters
    ----------
    arrays : list of array_like
        Each (frames,) or (frames, channels), int16, float32 or float64.
    pulse_period, pitch, pitch_hz, sample_rate, mix, gain, channel, level
        As for ``process``.

    Returns
    -------
    list of numpy.ndarray
        One result per array, in order.

    Raises
    ------
    TypeError, ValueError
        As ``process`` raises them, for the first array they concern, before
        anything runs.  A single array (rather than a list of them) is
        refused with ``TypeError``.

    Examples
    --------
    >>> outs = quorbel.process_many([np.zeros(1000, np.int16), np.zeros((800, 2), np.int16)])
    >>> [o.shape for o in outs]
    [(1000,), (800, 2)]"""
    if isinstance(arrays, (np.ndarray, str, bytes)) or not isinstance(arrays, (list, tuple)):
        raise TypeError(f"arrays must be a list of arrays, not {type(arrays).__name__}")
    args = _core_controls(_controls(pulse_period, pitch, pitch_hz, mix, gain, channel, level), sample_rate)
    prepared = [_prepare(samples) for samples in arrays]
    results: List[Any] = [None] * len(prepared)
    many = []  # (index, array, out, channels) of the int16 arrays
    for i, (array, channels, is_int16) in enumerate(prepared):
        if is_int16:
            many.append((i, array, np.empty(array.shape, dtype="<i2"), channels))
    tallies = _core.process_many_int16([(a, o, c) for _, a, o, c in many], **args) if many else []
    for (i, _, out, _), tally in zip(many, tallies):
        results[i] = (out.astype(np.int16, copy=False), tally)
    for i, (array, channels, is_int16) in enumerate(prepared):
        if not is_int16:
            out = np.empty(array.shape, dtype=np.float32)
            results[i] = (out, _core.process_float32(array, out, channels, **args))
    for _, tally in results:
        _warn(tally, "")
    return [out for out, _ in results]


class Stream:
    """The effect over a signal that arrives in blocks: any split of a signal
    into blocks gives the output of one ``process`` call on the whole.

    Blocks are arrays as ``process`` takes them, (frames, channels); the
    channel count is fixed by the first block until ``reset`` (a first
    block of fewer frames than channels is refused as transposed).  int16
    blocks give int16, float blocks float32.  The controls are ``process``'s,
    fixed for the stream's life.  The first block with samples held at full
    scale warns (once until ``reset``).

    At ``level="auto"`` the output is ``latency`` frames (31) behind the
    input, as the plugins' is, the first blocks starting with that much
    silence, and ``flush()`` at the end gives the last frames: the blocks'
    outputs without their first ``latency`` frames, then ``flush()``'s, are
    ``process``'s output for the whole signal.

    One stream is for one thread at a time: a call made while another thread
    is inside one raises ``StreamBusyError`` and changes nothing.  A block
    that does not finish (Ctrl-C, say) leaves the stream as ``reset`` does,
    and so does ``os.fork`` for the child's copy of a stream that a thread of
    the parent was inside."""

    def __init__(self, pulse_period: Optional[int] = None, *, pitch: Optional[float] = None,
                 pitch_hz: Optional[float] = None, sample_rate: Optional[float] = None, mix: float = 1.0,
                 gain: float = 0.0, channel: str = "first", level: str = "exact") -> None:
        args = _core_controls(_controls(pulse_period, pitch, pitch_hz, mix, gain, channel, level), sample_rate)
        self._period = args["pulse_period"] or _core.pitch_period(args["pitch"])
        self._core = _core.Stream(**args)
        self._channels: Optional[int] = None
        self._int16 = False
        self._warned = False
        self._lock = threading.Lock()
        _streams.add(self)

    @property
    def pulse_period(self) -> int:
        """The frames from one pulse to the next."""
        return self._period

    @property
    def latency(self) -> int:
        """The frames the output is behind the input: 0, or 31 at level auto."""
        return int(self._core.latency)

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
                    tally = self._core.process_int16(array, out, channels)
                    out = out.astype(np.int16, copy=False)
                else:
                    out = np.empty(array.shape, dtype=np.float32)
                    tally = self._core.process_float32(array, out, channels)
            except BaseException:
                self._restart()
                raise
            self._channels = channels
            self._int16 = is_int16
            warn = tally[1] > 0 and not self._warned
            self._warned |= warn
        finally:
            self._lock.release()
        if warn:
            _warn(tally, "the stream", silent=False)
        return out

    def flush(self) -> np.ndarray:
        """The output's last ``latency`` frames (none at level exact), as if
        silence followed, in the dtype and channels of the blocks so far; the
        stream then starts again, as after ``reset``."""
        self._enter()
        try:
            channels = self._channels or 1
            is_int16 = self._int16
            out = np.zeros((_core.LEVEL_LOOKAHEAD * channels,), dtype="<i2" if is_int16 else np.float32)
            n = self._core.finish_int16(out, channels) if is_int16 else self._core.finish_float32(out, channels)
            self._restart()
        finally:
            self._lock.release()
        out = out[:n].reshape(-1, channels) if channels > 1 else out[:n]
        return out.astype(np.int16, copy=False) if is_int16 else out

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
        self._warned = False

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
