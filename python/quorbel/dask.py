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
- every output written is recorded in its folder's journal (the tool's
  own, ``OUTPUT_DIR/.quorbel-journal``: the input's path, size and time, the
  settings, the output's size, time and SHA-256, the version); an output
  whose record matches the file as it is, the input as it is now and this
  call's settings is skipped, any other (missing, cut short, copied over,
  changed, stale, made with other controls) is written again, so a rerun
  after any failure, or with new recordings or new controls, does exactly
  what is left;
- a file that fails is recorded in the summary, with its exception, and not
  tried again within the run; one written with a warning (decoded short,
  damaged packets skipped) carries the warning's line;
- a worker that dies (killed, out of memory, its machine gone) loses only its
  task, which the scheduler runs again elsewhere; files its attempt finished
  are then skipped;
- temporary files that killed attempts left in the output folder are removed
  at the end of the run (one run per output folder at a time);
- Ctrl-C, or the call's ``timeout``, ends it with the summary of what came
  back, the files of the tasks in flight in ``Summary.unsettled``, as are
  those of tasks lost with their scheduler: a rerun settles them.

With ``input_root``, the outputs mirror the inputs' folders below it.

Before anything runs, a call is refused (one exception, naming the first
case) when an input would be its own output, when two inputs would have one
output name, when ``inputs`` is a single ``str`` or ``bytes`` rather than a
list of them, or when ``files_per_task`` or ``tasks_in_flight`` is below 1.
"""

from __future__ import annotations

import array
import collections
import os
import re
import secrets
import stat
import struct
import threading
import time
import warnings
from dataclasses import dataclass, field
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple, Union

from . import LEVELS, QuorbelError, _controls, _convert, _convert_many, _core, _file_name, _live_messages
from . import _convert as _package_convert

__all__ = ["process_files", "process_batch", "sweep_temporaries", "output_name", "plan_outputs", "plan_names",
           "plan_shard", "refuse_own_outputs", "output_complete", "output_done", "NoWorkersWarning",
           "NO_WORKERS_SECONDS", "FileResult", "Summary", "TaskLostError"]
# The hidden name of an output's temporary beside it (where the file system
# has no unnamed files, or while it is being put in place).
_TEMP_NAME = re.compile(re.escape(_core.TEMP_PREFIX)
                        + f"[0-9a-f]{{{_core.TEMP_NAME_LENGTH - len(_core.TEMP_PREFIX) - len(_core.TEMP_SUFFIX)}}}"
                        + re.escape(_core.TEMP_SUFFIX) + r"\Z")

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


@dataclass(frozen=True)
class FileResult:
    """What became of one input: ``status`` is "written", "skipped" (its
    output was done, by its journal record, before its task reached it) or
    "failed", with the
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
    stopped: bool = False  # ended by Ctrl-C (KeyboardInterrupt) before every task came back
    timed_out: bool = False  # ended by process_files' timeout before every task came back
    # Failed inputs whose tasks were running when the scheduler was lost or
    # the call stopped: a worker may still write them; a rerun settles them.
    unsettled: List[str] = field(default_factory=list)

    @property
    def ok(self) -> bool:
        return not self.failed and not self.stopped and not self.timed_out

    def __str__(self) -> str:
        return (("stopped by Ctrl-C: " if self.stopped else "timed out: " if self.timed_out else "")
                + f"{self.written} written, {self.skipped} skipped, {len(self.failed)} failed "
                f"({self.tasks} tasks of up to {self.files_per_task} files; {len(self.swept)} temporaries swept)"
                + (f"; {len(self.unsettled)} of the failed may still be written by workers: a rerun settles them"
                   if self.unsettled else ""))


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


def plan_outputs(inputs: Iterable[PathArg], output_dir: PathArg,
                 input_root: Optional[PathArg] = None) -> List[Tuple[str, str]]:
    """The (input, output) pairs of a run: ``output_dir/NAME.wav`` for each
    input, in order, or with ``input_root`` ``output_dir/SUB/NAME.wav``,
    SUB being the input's folder below ``input_root`` (the outputs mirror
    the inputs' folders).  Raises ``ValueError`` naming the first input that
    would be its own output (the same file, through any name), the first
    two inputs that would be written to one output or the first input not
    under ``input_root``, and ``TypeError`` for a single path given as
    ``inputs``."""
    pairs = plan_names(inputs, output_dir, input_root)
    refuse_own_outputs(pairs, output_dir)
    return pairs


class _Namer:
    """The output path of each input of a run (``plan_names``' rule), with
    each input folder's look-ups made once."""

    def __init__(self, output_dir: PathArg, input_root: Optional[PathArg]) -> None:
        self.folder = os.fsdecode(os.fspath(output_dir))
        self.absolute_folder = os.path.abspath(self.folder)
        self.root = None if input_root is None else os.fsdecode(os.fspath(input_root))
        self.absolute_root = None if self.root is None else os.path.abspath(self.root)
        # Each input folder's absolute path, and its output folder (as given, absolute).
        self.dirs: Dict[str, Tuple[str, str, str]] = {}

    def output(self, path: str) -> str:
        """The output of the input at `path`; ``ValueError`` for an input
        outside the root or in its own output's folder by name."""
        name = output_name(path)
        parent = os.path.dirname(path) or "."
        if parent not in self.dirs:
            absolute = os.path.abspath(parent)
            out_dir, absolute_out = self.folder, self.absolute_folder
            if self.absolute_root is not None:
                below = os.path.relpath(absolute, self.absolute_root)
                if below == os.pardir or below.startswith(os.pardir + os.sep):
                    raise ValueError(f"{path!r} is not under the input root {self.root!r}")
                if below != os.curdir:
                    out_dir = os.path.join(self.folder, below)
                    absolute_out = os.path.join(self.absolute_folder, below)
            self.dirs[parent] = (absolute, out_dir, absolute_out)
        absolute, out_dir, absolute_out = self.dirs[parent]
        out = os.path.join(out_dir, name)
        if os.path.basename(path) == name and absolute == absolute_out:
            raise ValueError(f"{path!r} would be its own output {out!r}: write the outputs to another folder")
        return out


def plan_names(inputs: Iterable[PathArg], output_dir: PathArg,
               input_root: Optional[PathArg] = None) -> List[Tuple[str, str]]:
    """``plan_outputs`` without looking at a file: the pairs, refused (as
    there) for two inputs with one output and for an input whose folder is
    ``output_dir`` by name.  What only the files can tell (a link, the same
    folder by another name) is ``refuse_own_outputs``'s, which a shard
    asks of its own lines only."""
    _refuse_single_path(inputs)
    namer = _Namer(output_dir, input_root)
    pairs: List[Tuple[str, str]] = []
    seen: Dict[str, str] = {}
    for input in inputs:
        path = os.fsdecode(os.fspath(input))
        out = namer.output(path)
        if out in seen:
            raise ValueError(f"{seen[out]!r} and {path!r} would both be written to {out!r}")
        seen[out] = path
        pairs.append((path, out))
    return pairs


def plan_shard(paths: Iterable[str], output_dir: PathArg, input_root: Optional[PathArg], shard: int,
               shards: int) -> List[Tuple[str, str]]:
    """The pairs of shard `shard` of `shards` of the whole list `paths`
    (lines K, K + N, ...), the whole list refused as ``plan_names`` refuses
    it, holding no more than a number for each line besides the shard's own
    pairs: two outputs are compared by their hashes, and only those of equal
    hashes by their paths, in a second pass (so `paths` must iterate
    twice)."""
    namer = _Namer(output_dir, input_root)
    hashes = array.array("q")
    mine: List[Tuple[str, str]] = []
    for i, path in enumerate(paths):
        out = namer.output(path)
        hashes.append(hash(out))
        if i % shards == shard:
            mine.append((path, out))
    import numpy as np

    ordered = np.sort(np.frombuffer(hashes, dtype=np.int64)) if len(hashes) else np.zeros(0, np.int64)
    clashing = set(ordered[1:][ordered[1:] == ordered[:-1]].tolist())
    del ordered, hashes
    if clashing:
        seen: Dict[str, str] = {}
        for path in paths:
            out = namer.output(path)
            if hash(out) in clashing:
                if out in seen:
                    raise ValueError(f"{seen[out]!r} and {path!r} would both be written to {out!r}")
                seen[out] = path
    return mine


def refuse_own_outputs(pairs: Sequence[Tuple[str, str]], output_dir: PathArg) -> None:
    """Raises ``ValueError`` for the first input that is its own output
    through a name of the file system's: the output folder by a link, or an
    output that is a link to its input (a stat of each pair's two files)."""
    # Where each folder really is, once: an input in its output's folder (by
    # any name of the folder) whose name is NAME.wav is its own output.
    real_dirs: Dict[str, str] = {}

    def real(folder: str) -> str:
        if folder not in real_dirs:
            real_dirs[folder] = os.path.realpath(folder)
        return real_dirs[folder]

    for path, out in pairs:
        if os.path.basename(path) == os.path.basename(out) and \
                real(os.path.dirname(path) or ".") == real(os.path.dirname(out) or ".") or _same_file(path, out):
            raise ValueError(f"{path!r} would be its own output {out!r}: write the outputs to another folder")


def _same_file(a: str, b: str) -> bool:
    """True when both exist and are one file (a link to the other)."""
    try:
        sa, sb = os.stat(b), os.stat(a)
    except OSError:
        return False
    return (sa.st_dev, sa.st_ino) == (sb.st_dev, sb.st_ino)


# What a file of a task lost with its scheduler may still become.
_MAY_STILL_WRITE = ("a worker cut off from the scheduler may still write its output; a rerun settles it, "
                    "keeping it if it was written whole")

# This process's own file in each journal, and the journals read in the
# current run of process_files (by output folder and run).
_writer: Optional[Tuple[int, str]] = None
_journals: Dict[Tuple[bytes, Optional[str]], Any] = {}
_journals_lock = threading.Lock()


def _writer_name() -> str:
    global _writer
    if _writer is None or _writer[0] != os.getpid():  # a forked child writes a file of its own
        _writer = (os.getpid(), _core.journal_writer_name())
    return _writer[1]


def _journal(folder: bytes, run: Optional[str], journals: Dict[bytes, Any]) -> Any:
    """The journal of `folder` as read so far: in `journals` (one call's own)
    without a run, else shared by the tasks of `run` in this process."""
    if run is None:
        if folder not in journals:
            journals[folder] = _core.Journal(folder)
        return journals[folder]
    with _journals_lock:
        journal = _journals.get((folder, run))
        if journal is None:
            for key in [k for k in _journals if k[1] != run]:
                del _journals[key]
            journal = _journals[(folder, run)] = _core.Journal(folder)
    return journal


def _wanted(input: str, output: str, controls: Dict[str, Any], level: Optional[str]) -> Optional[Tuple[Any, ...]]:
    """What the journal records of `output` made now from `input`: its
    folder, its name, the input's absolute path, size and time, and the
    settings; None when the input cannot be looked at (its conversion then
    says why)."""
    raw_in, raw_out = os.fsencode(input), os.fsencode(output)
    try:
        st = os.stat(raw_in)
    except OSError:
        return None
    c = dict(controls)
    hertz = c.pop("hertz")
    chosen = LEVELS[c.pop("level")]
    settings = _core.journal_settings(raw_out, "", level or chosen, **c, pitch_hz=0.0 if hertz is None else hertz)
    folder, name = os.path.split(raw_out)
    return folder or b".", name, _core.absolute_path(raw_in), st.st_size, st.st_mtime_ns, settings


def output_done(input: PathArg, output: PathArg, *, level: Optional[str] = None, **controls: Any) -> bool:
    """True when ``output`` is done for ``input`` with these controls by its
    journal record: made from the input as it is now, with these settings
    and this version, and whole and unchanged since (its size, time and
    SHA-256 as recorded).  This is the rule process_files, the shard
    command and the tool's ``--resume`` skip an output by."""
    checked = check_controls({**controls, **({"level": level} if level is not None else {})})
    wanted = _wanted(os.fsdecode(os.fspath(input)), os.fsdecode(os.fspath(output)), checked, level)
    return wanted is not None and _is_done(wanted, None, {})


def _is_done(wanted: Tuple[Any, ...], run: Optional[str], journals: Dict[bytes, Any]) -> bool:
    folder, name = wanted[0], wanted[1]
    return _journal(folder, run, journals).check(os.path.join(folder, name), name, *wanted[2:]) == "done"


def process_batch(pairs: Sequence[Tuple[str, str]], overwrite: bool = False,
                  controls: Optional[Dict[str, Any]] = None, run: Optional[str] = None,
                  level: Optional[str] = None) -> List[FileResult]:
    """One task: each (input, output) in turn, skipping the outputs that are
    done (``output_done``) unless `overwrite`, and recording each output
    written in its folder's journal; a file's failure is its result, the
    batch goes on.  `controls` are keywords of ``process_file`` (pitch, mix,
    gain, ...); what the effect says of a file (clipping, a silent channel)
    joins its warning.  `run` names the call of process_files the task is
    part of (the journals read are then shared by its tasks in a process)."""
    results: List[FileResult] = []
    _process_pairs(pairs, overwrite, controls, run, level, results)
    return results


def _process_pairs(pairs: Sequence[Tuple[str, str]], overwrite: bool, controls: Optional[Dict[str, Any]],
                   run: Optional[str], level: Optional[str], results: List[FileResult]) -> None:
    """process_batch's work, each result appended to `results` as it comes
    (what was done before a KeyboardInterrupt stays there)."""
    # A level given on its own is the level control's.
    checked = check_controls({**(controls or {}), **({"level": level} if level is not None else {})})
    journals: Dict[bytes, Any] = {}
    # The pairs go in groups converted together, each output recorded in its
    # folder's journal as soon as it is in place; each group's results in
    # its order.
    for start in range(0, len(pairs), _GROUP_FILES):
        ended: List[Any] = []  # per pair: its result, or the pair to convert
        todo: List[Tuple[str, str]] = []
        records: List[Optional[Tuple[Any, ...]]] = []
        for input, output in pairs[start:start + _GROUP_FILES]:
            wanted = _wanted(input, output, checked, level)
            if not overwrite and wanted is not None and _is_done(wanted, run, journals):
                ended.append(FileResult("skipped", input, output))
                continue
            out_dir = os.path.dirname(output)
            try:
                if out_dir and not os.path.isdir(out_dir):  # a mirrored output's folder
                    os.makedirs(out_dir, exist_ok=True)
            except OSError as error:  # recorded, not retried
                ended.append(FileResult("failed", input, output, _picklable(error)))
                continue
            ended.append((input, output))
            todo.append((input, output))
            # What journal_record takes but the output's path.
            records.append(None if wanted is None else (wanted[0], _writer_name(), *wanted[1:]))
        # process_file on each, several at a time, its warning returned
        # rather than raised (the warnings module's filters are the
        # process's, not the task's); a failure is recorded, not retried.
        converted, interrupted = _convert_pairs(todo, checked, records) if todo else ([], None)
        outcomes = iter(converted)
        ended = [entry if isinstance(entry, FileResult) else _ended(entry, next(outcomes)) for entry in ended]
        # Stopped: the files finished before it count; the others (nothing
        # left of them) are not done.
        results.extend(r for r in ended if r is not None)
        if interrupted is not None:
            raise interrupted


# Files converted together by _process_pairs: enough to keep the engine's
# lanes full, few enough that a stop loses little (the files of the group in
# hand that were put in place but not recorded are written again by a
# rerun).
_GROUP_FILES = 16


def _ended(pair: Tuple[str, str], outcome: Any) -> Optional[FileResult]:
    """The result of a pair's conversion, from _convert_pairs's outcome;
    None for a file a stop came before."""
    input, output = pair
    error, done, unrecorded = outcome
    if error is None and done is None:
        return None
    if error is not None:
        return FileResult("failed", input, output, _picklable(error))
    warning, tally = done
    lines = ([warning] if warning else []) + [m for m, _ in _live_messages(tally, _file_name(input))]
    if unrecorded:
        # An output put in place but not recorded is only written again by
        # the next run.
        lines.append(f"warning: {unrecorded}")
    return FileResult("written", input, output, warning="\n".join(lines) or None)


def _convert_pairs(pairs: List[Tuple[str, str]], controls: Dict[str, Any],
                   records: List[Optional[Tuple[Any, ...]]]) -> Tuple[List[Any], Any]:
    """_convert on each pair, several at a time (_convert_many), each output
    recorded as soon as it is in place by its `records` entry (None: not
    recorded): per pair, (None, (warning, tally), the record's failure or
    None) or (its exception, None, None), and the exception of a stop that
    came while the files were converted together (see _convert_many), or
    None.  Where this module's _convert has been replaced (a stand-in that
    fails, say), each pair goes through the replacement, one after
    another."""
    if _convert is _package_convert:
        return _convert_many(pairs, controls, records)
    outcomes: List[Any] = []
    for (input, output), record in zip(pairs, records):
        try:
            done = _convert(input, output, controls=controls)
        except Exception as e:
            outcomes.append((e, None, None))
            continue
        unrecorded = None
        if record is not None:
            folder, writer, name = record[0], record[1], record[2]
            unrecorded = _core.journal_record(folder, writer, os.path.join(folder, name), name, *record[3:]) or None
        outcomes.append((None, done, unrecorded))
    return outcomes, None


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


def sweep_temporaries(folder: str, recursive: bool = False) -> List[str]:
    """Removes the hidden temporaries of killed attempts from `folder` (and,
    `recursive`, from every folder below it: mirrored outputs)."""
    swept: List[str] = []
    if recursive:
        for parent, dirs, _ in os.walk(folder):
            dirs[:] = sorted(d for d in dirs if d != _core.JOURNAL_FOLDER)
            swept += sweep_temporaries(parent)
        return swept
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
                  tasks_in_flight: Optional[int] = None, timeout: Optional[float] = None,
                  input_root: Optional[PathArg] = None, **controls: Any) -> Summary:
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
        Write every output, those done already too (by default an output
        is skipped when its journal record shows it made from the input as
        it is now, with these controls, and unchanged since: ``output_done``).
    tasks_in_flight : int, optional
        Tasks submitted at a time (at least 1; default: four times the
        cluster's threads, at least 16, and more as the round trip to the
        scheduler is longer: twelve times at 100 ms; enough that the
        workers keep busy while finished tasks' ends travel to the client
        and new tasks to the scheduler), so that the scheduler and the
        client hold little however many files there are.
    **controls
        The effect's controls, keywords of ``process_file``: ``pitch``,
        ``pitch_hz``, ``pulse_period``, ``mix``, ``gain``, ``channel``, ``level``.
        What the effect says of a file (clipping, a silent channel) is in its
        result's ``warning``, and the file in ``Summary.warned``.

    input_root : str, bytes or os.PathLike, optional
        A folder every input is under: each output then goes to
        ``output_dir/SUB/NAME.wav``, SUB being its input's folder below
        it, so that the outputs mirror the inputs' folders (names need be
        unique within a folder only, and no folder holds a whole corpus).
    timeout : float, optional
        Seconds the call may take: past them it ends as on Ctrl-C, with
        ``Summary.timed_out`` set.  Without it, a cluster that has no
        worker (none started yet, or all gone) is waited for as long as it
        takes; a ``NoWorkersWarning`` says so once it has had none for
        ``NO_WORKERS_SECONDS``.

    Ctrl-C (``KeyboardInterrupt``) on the client ends the call with the
    summary of what came back, ``Summary.stopped`` set: the files of the
    tasks in flight fail with ``TaskLostError`` (a worker may still finish
    them: a rerun settles them), the others were not run.

    Raises
    ------
    TypeError
        ``inputs`` is a single path, or a count is not an int.
    ValueError
        An input would be its own output, two inputs would be written to one
        output, or a count is below 1; nothing has run.
    """
    files_per_task = _positive_int(files_per_task, "files_per_task")
    if timeout is not None and (isinstance(timeout, bool) or not isinstance(timeout, (int, float))
                                or not timeout > 0):
        raise ValueError(f"timeout must be a number of seconds above 0, not {timeout!r}")
    started = time.monotonic()
    check_controls(controls)
    if tasks_in_flight is not None:
        tasks_in_flight = _positive_int(tasks_in_flight, "tasks_in_flight")
    folder = os.fsdecode(os.fspath(output_dir))
    pairs = plan_outputs(inputs, folder, input_root)
    os.makedirs(folder, exist_ok=True)

    batches = [pairs[i:i + files_per_task] for i in range(0, len(pairs), files_per_task)]
    summary = Summary(files_per_task=files_per_task, tasks=len(batches))
    if tasks_in_flight is None:
        # Four tasks a thread, and more the farther the scheduler is (the
        # round trip of this very question): a thread's next task must be
        # there before its last one's end has reached the client.
        asked = time.monotonic()
        threads = sum(client.nthreads().values()) if hasattr(client, "nthreads") else 0
        round_trip = time.monotonic() - asked
        tasks_in_flight = max(16, int(4 * threads * (1 + round_trip / _ROUND_TRIP_PER_TASK)))
    run = secrets.token_hex(4)
    # The batches not yet submitted; one leaves only once its future is held,
    # so that a stop while submitting it finds it here.
    pending = collections.deque(enumerate(batches))
    futures: Dict[Any, Any] = {}

    def submit_next() -> None:
        if pending:
            i, batch = pending[0]
            future = client.submit(process_batch, batch, overwrite, controls, run, pure=False, retries=0,
                                   key=f"quorbel-batch-{run}-{i}")
            futures[future] = batch
            pending.popleft()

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

    checked = check_controls(controls)
    journals: Dict[bytes, Any] = {}

    def without_result(batch: Sequence[Tuple[str, str]], error: BaseException) -> List[FileResult]:
        # Files whose outputs are done by their records count as written, the rest as failed.
        def done(i: str, o: str) -> bool:
            wanted = _wanted(i, o, checked, None)
            return wanted is not None and _is_done(wanted, None, journals)
        return [FileResult("written", i, o) if done(i, o) else FileResult("failed", i, o, error) for i, o in batch]

    deadline = None if timeout is None else started + timeout
    try:
        _collect(client, futures, submit_next, count, without_result, pending, summary, folder, tasks_in_flight,
                 deadline, pairs)
    except (KeyboardInterrupt, _TimedOut) as e:
        why = "Ctrl-C" if isinstance(e, KeyboardInterrupt) else f"the timeout of {timeout:g} s"
        summary.stopped = isinstance(e, KeyboardInterrupt)
        summary.timed_out = not summary.stopped
        in_flight = TaskLostError(0, None, f"stopped by {why} while its task ran: a worker may still write it; "
                                           "a rerun settles it")
        for future, batch in list(futures.items()):
            try:
                future.cancel()
            except Exception:
                pass
            results = without_result(batch, in_flight)
            summary.unsettled += [r.input for r in results if r.status == "failed"]
            count(results)
        futures.clear()
        not_run = TaskLostError(0, None, f"not run: stopped by {why}")
        for _, batch in pending:
            count([FileResult("failed", i, o, not_run) for i, o in batch])
    return summary


class NoWorkersWarning(UserWarning):
    """process_files' cluster has had no worker for NO_WORKERS_SECONDS: its
    tasks wait for one.  Start workers (``dask worker SCHEDULER``), or
    give process_files a ``timeout``."""


# The round trip to the scheduler for which process_files keeps one more
# task in flight per thread, beyond its four.
_ROUND_TRIP_PER_TASK = 0.05

# How long a cluster may have no worker before process_files says so.
NO_WORKERS_SECONDS = 5.0
# How often an idle call looks at the clock and the cluster's workers.
_IDLE_LOOK_SECONDS = 1.0


class _TimedOut(Exception):
    pass


def _worker_count(client: Any) -> Optional[int]:
    try:
        return len(client.scheduler_info().get("workers", {}))
    except Exception:  # a client without its scheduler: its futures say so
        return None


def _scheduler_address(client: Any) -> str:
    try:
        return str(client.scheduler.address)
    except Exception:
        return "(unknown)"


def _release(future: Any) -> None:
    try:
        future.release()
    except Exception:  # a client without its scheduler
        pass


def _collect(client: Any, futures: Dict[Any, Any], submit_next: Any, count: Any, without_result: Any,
             pending: Any, summary: Summary, folder: str, tasks_in_flight: int, deadline: Optional[float],
             summary_pairs: Sequence[Tuple[str, str]]) -> None:
    """process_files' loop: keeps `tasks_in_flight` tasks submitted and
    counts each task's results as they come back.

    Nothing on the way from a task's end to the next task's submission
    waits for the scheduler: a task's end comes as an event (its future's
    callback), its place is filled at once (a submission is a message, not
    a round trip), and results are fetched by one gather at a time on a
    thread of its own, each of every task that finished while the one
    before was on its way; its answer comes back as another event.  A
    client far from its scheduler so pays one round trip for each batch of
    results, beside the work."""
    import queue as queues
    from concurrent.futures import ThreadPoolExecutor

    events: "queues.Queue[Tuple[str, Any, Any]]" = queues.Queue()
    lost: Optional[TaskLostError] = None
    tracked = set()

    def track() -> None:
        for future in list(futures):
            if future not in tracked:
                tracked.add(future)
                future.add_done_callback(lambda f: events.put(("ended", f, None)))

    def fetch(finished: List[Any]) -> None:
        try:
            events.put(("fetched", finished, client.gather(finished)))
        except Exception as e:  # the results live on the workers: fetched through the scheduler
            events.put(("fetched", finished, e))

    for _ in range(tasks_in_flight):
        submit_next()
    track()
    fetching = False  # a gather is on its way: the finished tasks wait in `to_fetch` for the next
    to_fetch: List[Any] = []
    without_workers: Optional[float] = None  # since when the cluster has had none
    warned = False
    gatherer = ThreadPoolExecutor(max_workers=1, thread_name_prefix="quorbel-gather")
    try:
        while futures:
            look = _IDLE_LOOK_SECONDS if deadline is None else max(0.0, min(_IDLE_LOOK_SECONDS,
                                                                            deadline - time.monotonic()))
            try:
                event = events.get(timeout=look)
            except queues.Empty:
                # Idle: the clock, and the workers, looked at between waits.
                if deadline is not None and time.monotonic() >= deadline:
                    raise _TimedOut() from None
                if lost is not None:
                    # Nothing more comes from a lost scheduler: what is left is settled as lost.
                    for future, batch in list(futures.items()):
                        results = without_result(batch, lost)
                        summary.unsettled += [r.input for r in results if r.status == "failed"]
                        count(results)
                        del futures[future]
                    break
                if not warned:
                    workers = _worker_count(client)
                    if workers == 0:
                        without_workers = without_workers or time.monotonic()
                        if time.monotonic() - without_workers >= NO_WORKERS_SECONDS:
                            warned = True
                            warnings.warn(f"the cluster of scheduler {_scheduler_address(client)} has had no "
                                          f"worker for {NO_WORKERS_SECONDS:g} s; its tasks wait for one (start "
                                          f"workers, or give process_files a timeout)", NoWorkersWarning,
                                          stacklevel=3)
                    else:
                        without_workers = None
                continue
            # Every event there is now, taken together.
            batch_events = [event]
            while True:
                try:
                    batch_events.append(events.get_nowait())
                except queues.Empty:
                    break
            ended = [f for kind, f, _ in batch_events if kind == "ended" and f in futures]
            # A cancelled task means a lost scheduler (or a closed client):
            # then nothing more is submitted.
            if any(f.status not in ("finished", "error") for f in ended):
                lost = lost or TaskLostError(0, None, f"task lost: the scheduler went away or the client closed; "
                                                      f"{_MAY_STILL_WRITE}")
            if lost is None:
                for _ in ended:
                    submit_next()
                track()
            if lost is None:
                to_fetch += [f for f in ended if f.status == "finished"]
            for future in ended:
                if future.status == "finished" and lost is None:
                    continue  # counted when its result comes
                batch = futures[future]
                if future.status == "error":
                    # The task itself was lost (its workers kept dying): KilledWorker.
                    error = future.exception()
                    results = without_result(batch, error if error is not None else
                                             TaskLostError(0, None, f"task {future.key} failed without an exception"))
                else:
                    results = without_result(batch, lost)
                    summary.unsettled += [r.input for r in results if r.status == "failed"]
                count(results)
                del futures[future]
                _release(future)
            for kind, fetched, answer in batch_events:
                if kind != "fetched":
                    continue
                fetching = False
                if isinstance(answer, BaseException):
                    lost = lost or TaskLostError(0, None, f"task lost: its result could not be fetched, the "
                                                          f"scheduler went away ({type(answer).__name__}: {answer}); "
                                                          f"{_MAY_STILL_WRITE}")
                    answer = [None] * len(fetched)
                for future, results in zip(fetched, answer):
                    if future not in futures:
                        continue
                    if results is None:
                        results = without_result(futures[future], lost)
                        summary.unsettled += [r.input for r in results if r.status == "failed"]
                    count(results)
                    del futures[future]
                    _release(future)
            # One gather at a time, of everything that finished meanwhile.
            if to_fetch and not fetching and lost is None:
                fetching = True
                gatherer.submit(fetch, to_fetch)
                to_fetch = []
    finally:
        gatherer.shutdown(wait=False)
    if lost is not None:
        not_run = TaskLostError(0, None, "not run: the scheduler went away or the client closed")
        for _, batch in pending:
            count(without_result(batch, not_run))
    else:
        # Only when every task has ended: a worker cut off from a lost
        # scheduler may still be writing.
        for out_dir in sorted({os.path.dirname(o) for _, o in summary_pairs} | {folder}):
            summary.swept += sweep_temporaries(out_dir)
