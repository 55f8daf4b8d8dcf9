# SPDX-License-Identifier: MIT
"""The package's exceptions: one class per result of a call.

Every exception carries the result as ``code`` (a result value of the
library, or of the media code that reads and writes other formats), the
system's reason as ``errno`` (0 when there is none) and the file concerned
as ``filename``, and pickles, so that a failure on a Dask worker reaches the
client as the same class.  A failure of ``process_file`` says, as ``str()``,
the line the quorbel tool prints for it (without "quorbel: ").
"""

from __future__ import annotations

import os
from typing import Any, Dict, Optional, Tuple, Type

from . import _core

__all__ = [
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
    "ERROR_CLASSES",
]


class QuorbelError(Exception):
    """A failed call.  ``code`` is the call's result (``None`` for a failure
    of the package itself), ``errno`` the system's reason or 0, ``filename``
    the path concerned (as the caller gave it) or ``None``.  ``str()`` is
    ``message``, with the reason and the file name added when the message
    does not say them itself (``whole`` false)."""

    code: Optional[int] = None
    errno: int
    filename: Any
    message: str
    whole: bool

    def __init__(self, errno: int = 0, filename: Any = None, message: Optional[str] = None,
                 whole: bool = False) -> None:
        if message is None:
            message = _core.result_text(self.code) if self.code is not None else "failed"
        super().__init__(message)
        self.message = message
        self.errno = errno
        self.filename = filename
        self.whole = whole
        if isinstance(self, OSError):  # OSError's own field, for code that reads it
            setattr(self, "strerror", os.strerror(errno) if errno else message)

    def __str__(self) -> str:
        if self.whole:
            return self.message
        text = self.message
        if self.errno:
            text += f": {os.strerror(self.errno)}"
        if self.filename is not None:
            text += f": {os.fsdecode(self.filename)!r}" if isinstance(self.filename, bytes) else f": {self.filename!r}"
        return text

    def __reduce__(self) -> Tuple[Any, ...]:
        return (type(self), (self.errno, self.filename, self.message, self.whole))


class NullPathError(QuorbelError, TypeError):
    """A path is None (result 1)."""

    code = 1


class PathEncodingError(QuorbelError, ValueError):
    """A path cannot reach the file system: it holds a NUL character
    (result 2)."""

    code = 2


class InputOpenError(QuorbelError, OSError):
    """The input cannot be opened, or is not a regular readable file (result 3)."""

    code = 3


class InputFormatError(QuorbelError, ValueError):
    """The input is not one the call takes (result 4): for the library's
    call, shorter than the 44-byte header or of 0 channels; the subclasses
    say the media code's reasons."""

    code = 4


class NotAudioError(InputFormatError):
    """The input is not audio the media code reads (text, an image, a
    truncated header), or none of it could be decoded."""

    code = _core.CONVERT_ERR_NOT_AUDIO


class InputLayoutError(InputFormatError):
    """The input's layout is one the output cannot hold: a sample rate of 0
    or of 2^31 Hz and more, 32768 channels or more, 4 GiB of samples or more
    for WAVE, more channels than the output's encoder takes."""

    code = _core.CONVERT_ERR_LAYOUT


class InputReadError(QuorbelError, OSError):
    """Reading the input failed (result 5)."""

    code = 5


class OutputFormatError(QuorbelError, ValueError):
    """The output's name (or the format asked for) is no format this build
    writes; nothing was read or written."""

    code = _core.CONVERT_ERR_FORMAT


class OutputOpenError(QuorbelError, OSError):
    """The output cannot be created (result 6)."""

    code = 6


class OutputWriteError(QuorbelError, OSError):
    """Writing, closing or renaming the output into place failed (result 7)."""

    code = 7


class TemporaryFileError(QuorbelError, OSError):
    """A temporary file the conversion needs could not be made or written."""

    code = _core.CONVERT_ERR_TEMPORARY


class NoMemoryError(QuorbelError, MemoryError):
    """Buffers could not be allocated (result 8)."""

    code = 8


class StreamBusyError(QuorbelError, RuntimeError):
    """A Stream was called while another thread was inside one of its
    methods; the call was refused and the stream is unchanged."""

    code = None


class InputWarning(UserWarning):
    """The input was processed, but not all of it as it claims: it decoded to
    fewer frames than its container declares, or damaged packets in it were
    skipped.  The message is the line the quorbel tool prints for it."""


ERROR_CLASSES: Dict[int, Type[QuorbelError]] = {
    cls.code: cls  # type: ignore[misc]
    for cls in (NullPathError, PathEncodingError, InputOpenError, InputFormatError, InputReadError,
                OutputOpenError, OutputWriteError, NoMemoryError, NotAudioError, InputLayoutError,
                OutputFormatError, TemporaryFileError)
}

_INPUT_RESULTS = (3, 4, 5)
_OUTPUT_RESULTS = (6, 7)


def error_for_result(code: int, errno: int = 0, input: Any = None, output: Any = None) -> QuorbelError:
    """The exception for result ``code`` of the library's call; ``filename``
    is the input for the input's results and the output for the output's."""
    cls = ERROR_CLASSES.get(code)
    filename = input if code in _INPUT_RESULTS else output if code in _OUTPUT_RESULTS else None
    if cls is None:
        return QuorbelError(errno, filename, f"unknown result {code}")
    return cls(errno, filename)


def raise_for_result(code: int, errno: int, input: Any, output: Any) -> None:
    raise error_for_result(code, errno, input, output)


def raise_for_conversion(code: int, errno: int, message: str, file: bytes, raw_input: bytes, raw_output: bytes,
                         input: Any, output: Any) -> None:
    """Raises the exception of a failed conversion: its class by ``code``,
    the tool's line as its message, the caller's own path object as
    ``filename`` where ``file`` is the input or the output."""
    filename: Any = input if file == raw_input else output if file == raw_output else (
        os.fsdecode(file) if file else None)
    cls = ERROR_CLASSES.get(code, QuorbelError)
    error = cls(errno, filename, message, True)
    if cls is QuorbelError:
        error.code = code
    raise error
