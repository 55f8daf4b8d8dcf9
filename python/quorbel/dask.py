# SPDX-License-Identifier: MIT
"""Many files over a dask.distributed cluster.

``process_files(client, inputs, output_dir)`` writes ``output_dir/NAME.wav``
for each input (``NAME`` being the input's name without its extension), in
tasks of ``files_per_task`` files, and returns a ``Summary`` of what was
written, skipped and failed.  The paths must mean the same on every worker
(a shared file system) and every worker must have this package installed.

What a run guarantees:

- every input goes through ``quorbel.process_file``, so each output holds
  the bytes ``quorbel INPUT output_dir/NAME.wav`` writes, whatever the
  input's format, and appears only complete (written beside its place and
  renamed into it); what the tool refuses fails with the package's
  exception for it;
- an output that already exists complete is skipped, so a rerun after any
  failure finishes the job and does no file twice;
- a file that fails is recorded in the summary, with its exception, and not
  tried again within the run; one written with a warning (decoded short,
  damaged packets skipped) carries the warning's line;
- a worker that dies (killed, out of memory, its machine gone) loses only its
  task, which the scheduler runs again elsewhere; files its attempt finished
  are then skipped;
- temporary files that killed attempts left in the output folder are removed
  at the end of the run (one run per output folder at a time).

Before anything runs, a call is refused (one exception, naming the first
case) when an input would be its own output, when two inputs would have one
output name, when ``inputs`` is a single ``str`` or ``bytes`` rather than a
list of them, or when ``files_per_task`` or ``tasks_in_flight`` is below 1.
"""

from __future__ import annotations

import os
import re
import secrets
import stat
import struct
from dataclasses import dataclass, field
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple, Union

from . import QuorbelError, _controls, _convert, _convert_many, _core, _file_name, _live_messages
from . import _convert as _package_convert

__all__ = ["process_files", "process_batch", "sweep_temporaries", "output_name", "plan_outputs",
           "output_complete", "FileResult", "Summary", "TaskLostError"]
# The hidden name of an output's temporary beside it (where the file system
# has no unnamed files, or while it is being put in place).
_TEMP_NAME = re.compile(re.escape(_core.TEMP_PREFIX)
                        + f"[0-9a-f]{{{_core.TEMP_NAME_LENGTH - len(_core.TEMP_PREFIX) - len(_core.TEMP_SUFFIX)}}}"
                        + re.escape(_core.TEMP_SUFFIX) + r"\Z")

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


@dataclass(frozen=True)
class FileResult:
    """What became of one input: ``status`` is "written", "skipped" (its
    output was complete before its task reached it) or "failed", with the
    exception in ``error``; ``warning`` is the line of a file written with
    a warning, as the tool prints it."""

    status: str
    input: str
    output: str
    error: Optional[BaseException] = None
    warning: Optional[str] = None


@dataclass
class Summary:
    """The outcome of a run: counts of the files written and skipped, the
    failures one by one (in the order they came back)."""

    written: int = 0
    skipped: int = 0
    failed: List[FileResult] = field(default_factory=list)
    warned: List[FileResult] = field(default_factory=list)  # written, with a warning
    swept: List[str] = field(default_factory=list)  # temporaries removed
    files_per_task: int = 0
    tasks: int = 0

    @property
    def ok(self) -> bool:
        return not self.failed

    def __str__(self) -> str:
        return (f"{self.written} written, {self.skipped} skipped, {len(self.failed)} failed "
                f"({self.tasks} tasks of up to {self.files_per_task} files; {len(self.swept)} temporaries swept)")


def output_name(input: PathArg) -> str:
    """NAME.wav for an input path, NAME being its file name without its extension."""
    return os.path.splitext(os.path.basename(os.fsdecode(os.fspath(input))))[0] + ".wav"


class TaskLostError(QuorbelError, RuntimeError):
    """A file's task came back without a result: the cluster's scheduler
    was lost (or the client closed) before the task ended, or the task was
    never submitted because of it.  Its output, if any, is as that run left
    it; a rerun does the file."""


def output_complete(path: PathArg) -> bool:
    """True when ``path`` is a finished WAVE output: a regular file whose
    RIFF size and whose data chunk's size both agree with the file's size.
    Outputs are renamed into place only whole, so a file that fails this (a
    copy cut short, the start of a file, another program's) is not one to
    keep, and is written again."""
    try:
        with open(path, "rb") as f:
            st = os.fstat(f.fileno())
            if not stat.S_ISREG(st.st_mode):
                return False
            size = st.st_size
            head = f.read(12)
            # "RIFF", the RIFF size (the file's size less these 8 bytes), "WAVE"
            if len(head) < 12 or head[:4] != b"RIFF" or head[8:12] != b"WAVE":
                return False
            if struct.unpack_from("<I", head, 4)[0] + 8 != size:
                return False
            position, seen_format = 12, False
            while position + 8 <= size:
                f.seek(position)
                chunk = f.read(8)
                if len(chunk) < 8:
                    return False
                length = struct.unpack_from("<I", chunk, 4)[0]
                if chunk[:4] == b"fmt ":
                    seen_format = True
                elif chunk[:4] == b"data":
                    # the data chunk ends the file (with its pad byte when odd)
                    return seen_format and position + 8 + length + (length & 1) == size
                position += 8 + length + (length & 1)
            return False
    except OSError:
        return False


def _refuse_single_path(inputs: Any) -> None:
    if isinstance(inputs, (str, bytes, bytearray, os.PathLike)):
        raise TypeError(f"inputs must be an iterable of paths, not a single {type(inputs).__name__} "
                        f"({inputs!r}); pass [path] for one file")


def _positive_int(value: Any, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if value < 1:
        raise ValueError(f"{name} must be at least 1, not {value}")
    return value


def plan_outputs(inputs: Iterable[PathArg], output_dir: PathArg) -> List[Tuple[str, str]]:
    """The (input, output) pairs of a run: ``output_dir/NAME.wav`` for each
    input, in order.  Raises ``ValueError`` naming the first input that
    would be its own output (the same file, through any name) or the first
    two inputs that would be written to one output, and ``TypeError`` for a
    single path given as ``inputs``."""
    _refuse_single_path(inputs)
    folder = os.fsdecode(os.fspath(output_dir))
    # Where the output folder really is, once: an input in it (by any name of
    # the folder) whose name is NAME.wav is its own output.
    real_folder = os.path.realpath(folder)
    real_dirs: Dict[str, str] = {}
    pairs: List[Tuple[str, str]] = []
    seen: Dict[str, str] = {}
    for input in inputs:
        path = os.fsdecode(os.fspath(input))
        name = output_name(path)
        out = os.path.join(folder, name)
        if out in seen:
            raise ValueError(f"{seen[out]!r} and {path!r} would both be written to {out!r}")
        seen[out] = path
        parent = os.path.dirname(path) or "."
        if parent not in real_dirs:
            real_dirs[parent] = os.path.realpath(parent)
        if os.path.basename(path) == name and real_dirs[parent] == real_folder or _same_file(path, out):
            raise ValueError(f"{path!r} would be its own output {out!r}: write the outputs to another folder")
        pairs.append((path, out))
    return pairs


def _same_file(a: str, b: str) -> bool:
    """True when both exist and are one file (a link to the other)."""
    try:
        sa, sb = os.stat(b), os.stat(a)
    except OSError:
        return False
    return (sa.st_dev, sa.st_ino) == (sb.st_dev, sb.st_ino)


def process_batch(pairs: Sequence[Tuple[str, str]], overwrite: bool = False,
                  controls: Optional[Dict[str, Any]] = None) -> List[FileResult]:
    """One task: each (input, output) in turn, skipping complete outputs unless
    `overwrite`; a file's failure is its result, the batch goes on.
    `controls` are keywords of ``process_file`` (pitch, mix, gain, ...); what
    the effect says of a file (clipping, a silent channel) joins its
    warning."""
    checked = check_controls(controls or {})
    results: List[Optional[FileResult]] = []
    todo = []  # (index into results, (input, output))
    for input, output in pairs:
        if not overwrite and output_complete(output):
            results.append(FileResult("skipped", input, output))
            continue
        todo.append((len(results), (input, output)))
        results.append(None)
    # process_file on each, several at a time, its warning returned rather
    # than raised (the warnings module's filters are the process's, not the
    # task's); a failure is recorded, not retried.
    outcomes = _convert_pairs([pair for _, pair in todo], checked) if todo else []
    for (i, (input, output)), (error, done) in zip(todo, outcomes):
        if error is not None:
            results[i] = FileResult("failed", input, output, _picklable(error))
            continue
        warning, tally = done
        lines = ([warning] if warning else []) + [m for m, _ in _live_messages(tally, _file_name(input))]
        results[i] = FileResult("written", input, output, warning="\n".join(lines) or None)
    return [r for r in results if r is not None]


def _convert_pairs(pairs: List[Tuple[str, str]], controls: Dict[str, Any]) -> List[Any]:
    """_convert on each pair, several at a time (_convert_many): per pair,
    (None, (warning, tally)) or (its exception, None).  Where this module's
    _convert has been replaced (a stand-in that fails, say), each pair goes
    through the replacement, one after another."""
    if _convert is _package_convert:
        return _convert_many(pairs, controls)
    outcomes: List[Any] = []
    for input, output in pairs:
        try:
            outcomes.append((None, _convert(input, output, controls=controls)))
        except Exception as e:
            outcomes.append((e, None))
    return outcomes


# The keywords of process_file that process_files and the shard command pass on.
CONTROLS = ("pitch", "pitch_hz", "pulse_period", "mix", "gain", "channel", "level")


def check_controls(controls: Dict[str, Any]) -> Dict[str, Any]:
    """`controls` (keywords of ``process_file``, None for a default) checked,
    as ``process_file`` checks them, before anything runs: ``ValueError`` or
    ``TypeError`` for a value, ``TypeError`` for another keyword."""
    unknown = sorted(set(controls) - set(CONTROLS))
    if unknown:
        raise TypeError(f"unexpected keyword {unknown[0]!r}; the controls are {', '.join(CONTROLS)}")
    given = {k: v for k, v in controls.items() if v is not None}
    return _controls(given.get("pulse_period"), given.get("pitch"), given.get("pitch_hz"), given.get("mix", 1.0),
                     given.get("gain", 0.0), given.get("channel", "first"), given.get("level", "exact"))


def _picklable(e: BaseException) -> BaseException:
    """`e` when it survives pickling as it is, else a RuntimeError that
    names its class and says its message (a summary must reach the client)."""
    import pickle

    try:
        pickle.loads(pickle.dumps(e))
        return e
    except Exception:
        try:
            text = str(e)
        except Exception:
            text = repr(e.args)
        return RuntimeError(f"{type(e).__module__}.{type(e).__qualname__}: {text}")


def sweep_temporaries(folder: str) -> List[str]:
    """Removes the hidden temporaries of killed attempts from `folder`."""
    swept: List[str] = []
    try:
        names = os.listdir(folder)
    except OSError:
        return swept
    for name in names:
        if _TEMP_NAME.match(name):
            path = os.path.join(folder, name)
            try:
                os.unlink(path)
                swept.append(path)
            except OSError:
                pass
    return swept


def process_files(client: Any, inputs: Iterable[PathArg], output_dir: PathArg, *,
                  files_per_task: int = 20, overwrite: bool = False,
                  tasks_in_flight: Optional[int] = None, **controls: Any) -> Summary:
    """Processes every input into ``output_dir/NAME.wav`` on the cluster of
    ``client`` (a ``dask.distributed.Client``) and returns the ``Summary``.

    Parameters
    ----------
    client : dask.distributed.Client
    inputs : iterable of str, bytes or os.PathLike
        The input files (a list, not one path).
    output_dir : str, bytes or os.PathLike
        The output folder, created if needed.
    files_per_task : int
        Files a task does one after the other (at least 1).
    overwrite : bool
        Write outputs that exist complete already too.
    tasks_in_flight : int, optional
        Tasks submitted at a time (at least 1; default: twice the cluster's
        threads, at least 8), so that the scheduler and the client hold
        little however many files there are.
    **controls
        The effect's controls, keywords of ``process_file``: ``pitch``,
        ``pitch_hz``, ``pulse_period``, ``mix``, ``gain``, ``channel``, ``level``.
        What the effect says of a file (clipping, a silent channel) is in its
        result's ``warning``, and the file in ``Summary.warned``.

    Raises
    ------
    TypeError
        ``inputs`` is a single path, or a count is not an int.
    ValueError
        An input would be its own output, two inputs would be written to one
        output, or a count is below 1; nothing has run.
    """
    from dask.distributed import as_completed

    files_per_task = _positive_int(files_per_task, "files_per_task")
    check_controls(controls)
    if tasks_in_flight is not None:
        tasks_in_flight = _positive_int(tasks_in_flight, "tasks_in_flight")
    folder = os.fsdecode(os.fspath(output_dir))
    pairs = plan_outputs(inputs, folder)
    os.makedirs(folder, exist_ok=True)

    batches = [pairs[i:i + files_per_task] for i in range(0, len(pairs), files_per_task)]
    summary = Summary(files_per_task=files_per_task, tasks=len(batches))
    if tasks_in_flight is None:
        threads = sum(client.nthreads().values()) if hasattr(client, "nthreads") else 0
        tasks_in_flight = max(8, 2 * threads)
    run = secrets.token_hex(4)
    pending = iter(enumerate(batches))
    futures = {}
    lost: Optional[TaskLostError] = None

    def submit_next(queue=None) -> None:
        for i, batch in pending:
            future = client.submit(process_batch, batch, overwrite, controls, pure=False, retries=0,
                                   key=f"quorbel-batch-{run}-{i}")
            futures[future] = batch
            if queue is not None:
                queue.add(future)
            return

    def count(results: List[FileResult]) -> None:
        for r in results:
            if r.status == "failed":
                summary.failed.append(r)
            elif r.status == "written":
                summary.written += 1
                if r.warning is not None:
                    summary.warned.append(r)
            else:
                summary.skipped += 1

    def without_result(batch: Sequence[Tuple[str, str]], error: BaseException) -> List[FileResult]:
        # Files whose outputs are complete count as written, the rest as failed.
        return [FileResult("written", i, o) if output_complete(o) else FileResult("failed", i, o, error)
                for i, o in batch]

    for _ in range(tasks_in_flight):
        submit_next()
    queue = as_completed(list(futures))
    for future in queue:
        batch = futures.pop(future)
        if future.status == "finished":
            try:
                results = future.result()
            except Exception as e:  # the results live on the worker: fetched through the scheduler
                lost = lost or TaskLostError(0, None, f"task lost: its result could not be fetched, the "
                                                      f"scheduler went away ({type(e).__name__}: {e})")
                results = without_result(batch, lost)
        elif future.status == "error":
            # The task itself was lost (its workers kept dying): KilledWorker.
            error = future.exception()
            results = without_result(batch, error if error is not None else
                                     TaskLostError(0, None, f"task {future.key} failed without an exception"))
        else:
            # Cancelled: the client lost its scheduler (every task in flight
            # goes at once) or was closed.  Nothing more is submitted.
            lost = lost or TaskLostError(0, None, f"task lost: the scheduler went away or the client closed "
                                                  f"(task {future.status})")
            results = without_result(batch, lost)
        if lost is None:
            submit_next(queue)
        try:
            future.release()
        except Exception:  # a client without its scheduler
            pass
        count(results)
    if lost is not None:
        not_run = TaskLostError(0, None, "not run: the scheduler went away or the client closed")
        for _, batch in pending:
            count(without_result(batch, not_run))
    else:
        # Only when every task has ended: a worker cut off from a lost
        # scheduler may still be writing.
        summary.swept = sweep_temporaries(folder)
    return summary
