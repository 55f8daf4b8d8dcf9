# SPDX-License-Identifier: MIT
"""The package's exceptions: one class per result value of the library.

Every exception carries the library's result value as ``code`` and the
system's reason as ``errno`` (0 when there is none), and pickles, so that a
failure on a Dask worker reaches the client as the same class.
"""

from __future__ import annotations

import errno as _errno
import os
from typing import Any, Dict, Optional, Tuple, Type

__all__ = [
    "QuorbelError",
    "NullPathError",
    "PathEncodingError",
    "InputOpenError",
    "InputFormatError",
    "InputReadError",
    "OutputOpenError",
    "OutputWriteError",
    "NoMemoryError",
    "StreamBusyError",
    "ERROR_CLASSES",
]

_TEXT = {
    1: "null path",
    2: "path is not valid Unicode",
    3: "cannot open input",
    4: "input is not a WAVE file (shorter than 44 bytes or 0 channels)",
    5: "cannot read input",
    6: "cannot create output",
    7: "cannot write output",
    8: "out of memory",
}


class QuorbelError(Exception):
    """A failed call.  ``code`` is the library's result value (``None`` for a
    failure of the package itself), ``errno`` the system's reason or 0,
    ``filename`` the path concerned or ``None``."""

    code: Optional[int] = None
    errno: int
    filename: Any
    message: str

    def __init__(self, errno: int = 0, filename: Any = None, message: Optional[str] = None) -> None:
        if message is None:
            message = _TEXT.get(self.code, "unknown result") if self.code is not None else "failed"
        super().__init__(message)
        self.message = message
        self.errno = errno
        self.filename = filename
        if isinstance(self, OSError):  # OSError's own field, for code that reads it
            setattr(self, "strerror", os.strerror(errno) if errno else message)

    def __str__(self) -> str:
        text = self.message
        if self.errno:
            text += f": {os.strerror(self.errno)}"
        if self.filename is not None:
            text += f": {os.fsdecode(self.filename)!r}" if isinstance(self.filename, bytes) else f": {self.filename!r}"
        return text

    def __reduce__(self) -> Tuple[Any, ...]:
        return (type(self), (self.errno, self.filename, self.message))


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
    """The input is shorter than the 44-byte header, or its channel count is 0
    (result 4)."""

    code = 4


class InputReadError(QuorbelError, OSError):
    """Reading the input failed (result 5)."""

    code = 5


class OutputOpenError(QuorbelError, OSError):
    """The output cannot be created (result 6)."""

    code = 6


class OutputWriteError(QuorbelError, OSError):
    """Writing, closing or renaming the output into place failed (result 7)."""

    code = 7


class NoMemoryError(QuorbelError, MemoryError):
    """Buffers could not be allocated (result 8)."""

    code = 8


class StreamBusyError(QuorbelError, RuntimeError):
    """A Stream was called while another thread was inside one of its
    methods; the call was refused and the stream is unchanged."""

    code = None


ERROR_CLASSES: Dict[int, Type[QuorbelError]] = {
    cls.code: cls  # type: ignore[misc]
    for cls in (NullPathError, PathEncodingError, InputOpenError, InputFormatError, InputReadError,
                OutputOpenError, OutputWriteError, NoMemoryError)
}

_INPUT_RESULTS = (3, 4, 5)
_OUTPUT_RESULTS = (6, 7)


def error_for_result(code: int, errno: int = 0, input: Any = None, output: Any = None) -> QuorbelError:
    """The exception for result ``code``; ``filename`` is the input for the
    input's results and the output for the output's."""
    cls = ERROR_CLASSES.get(code)
    filename = input if code in _INPUT_RESULTS else output if code in _OUTPUT_RESULTS else None
    if cls is None:
        return QuorbelError(errno, filename, f"unknown result {code}")
    return cls(errno, filename)


def raise_for_result(code: int, errno: int, input: Any, output: Any) -> None:
    raise error_for_result(code, errno, input, output)
