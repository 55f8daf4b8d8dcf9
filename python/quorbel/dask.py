# SPDX-License-Identifier: MIT
"""Many files over a dask.distributed cluster.

``process_files(client, inputs, output_dir)`` writes ``output_dir/NAME.wav``
for each input (``NAME`` being the input's name without its extension), in
tasks of ``files_per_task`` files, and returns a ``Summary`` of what was
written, skipped and failed.  The paths must mean the same on every worker
(a shared file system) and every worker must have this package installed.

What a run guarantees:

- an output appears only complete: WAVE inputs go through the library's call,
  which writes beside the output and renames into place; other formats
  (decoded with soundfile where it is installed) are written to a hidden
  temporary beside the output and renamed the same way;
- an output that already exists complete is skipped, so a rerun after any
  failure finishes the job and does no file twice;
- a file that fails is recorded in the summary, with its exception, and not
  tried again within the run;
- a worker that dies (killed, out of memory, its machine gone) loses only its
  task, which the scheduler runs again elsewhere; files its attempt finished
  are then skipped;
- temporary files that killed attempts left in the output folder are removed
  at the end of the run (one run per output folder at a time).
"""

from __future__ import annotations

import os
import re
import secrets
from dataclasses import dataclass, field
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple, Union

from . import process, process_file

__all__ = ["process_files", "process_batch", "sweep_temporaries", "output_name", "FileResult", "Summary",
           "WAVE_SUFFIXES"]

# Inputs with these suffixes go to the library's call as they are; anything
# else is decoded with soundfile.
WAVE_SUFFIXES = (".wav", ".wave")
_HEADER_SIZE = 44
# The hidden temporaries beside outputs: the library's own (where the file
# system has no unnamed temporary files) and this module's.
_TEMP_NAME = re.compile(r"\.quorbel-[0-9a-f]{16}\.tmp\Z")

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


@dataclass(frozen=True)
class FileResult:
    """What became of one input: ``status`` is "written", "skipped" (its
    output was complete before its task reached it) or "failed", with the
    exception in ``error``."""

    status: str
    input: str
    output: str
    error: Optional[BaseException] = None


@dataclass
class Summary:
    """The outcome of a run: counts of the files written and skipped, the
    failures one by one (in the order they came back)."""

    written: int = 0
    skipped: int = 0
    failed: List[FileResult] = field(default_factory=list)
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


def _complete(path: str) -> bool:
    """True when `path` is a finished output: a regular file past its header
    that starts as a WAVE file.  Outputs are only ever renamed into place
    whole, so nothing shorter is one of ours."""
    try:
        if not os.path.isfile(path) or os.path.getsize(path) < _HEADER_SIZE:
            return False
        with open(path, "rb") as f:
            head = f.read(12)
        return head[:4] == b"RIFF" and head[8:12] == b"WAVE"
    except OSError:
        return False


def _write_decoded(input: str, output: str) -> None:
    """A non-WAVE input: decoded with soundfile as 16-bit samples, processed,
    written to a hidden temporary beside the output and renamed into place."""
    import soundfile  # type: ignore[import]

    data, rate = soundfile.read(input, dtype="int16", always_2d=False)
    robot = process(data)
    temp = os.path.join(os.path.dirname(output) or ".", f".quorbel-{secrets.token_hex(8)}.tmp")
    try:
        with open(temp, "wb") as f:
            soundfile.write(f, robot, rate, subtype="PCM_16", format="WAV")
            f.flush()
            os.fsync(f.fileno())
        os.replace(temp, output)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise


def process_batch(pairs: Sequence[Tuple[str, str]], overwrite: bool = False) -> List[FileResult]:
    """One task: each (input, output) in turn, skipping complete outputs unless
    `overwrite`; a file's failure is its result, the batch goes on."""
    results = []
    for input, output in pairs:
        if not overwrite and _complete(output):
            results.append(FileResult("skipped", input, output))
            continue
        try:
            if input.lower().endswith(WAVE_SUFFIXES):
                process_file(input, output)
            else:
                _write_decoded(input, output)
        except Exception as e:  # recorded, not retried
            results.append(FileResult("failed", input, output, _picklable(e)))
        else:
            results.append(FileResult("written", input, output))
    return results


def _picklable(e: Exception) -> Exception:
    import pickle

    try:
        pickle.loads(pickle.dumps(e))
        return e
    except Exception:
        return RuntimeError(f"{type(e).__name__}: {e}")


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
                  tasks_in_flight: Optional[int] = None) -> Summary:
    """Processes every input into ``output_dir/NAME.wav`` on the cluster of
    ``client`` (a ``dask.distributed.Client``) and returns the ``Summary``.
    Two inputs that would get the same output name are refused with
    ``ValueError`` before anything is written.  At most ``tasks_in_flight``
    tasks are submitted at a time (default: twice the cluster's threads, at
    least 8), so that the scheduler and the client hold little however many
    files there are."""
    from dask.distributed import as_completed

    if isinstance(files_per_task, bool) or not isinstance(files_per_task, int) or files_per_task < 1:
        raise ValueError("files_per_task must be a positive int")
    folder = os.fsdecode(os.fspath(output_dir))
    pairs: List[Tuple[str, str]] = []
    seen: Dict[str, str] = {}
    for input in inputs:
        path = os.fsdecode(os.fspath(input))
        out = os.path.join(folder, output_name(path))
        if out in seen:
            raise ValueError(f"{seen[out]!r} and {path!r} would both be written to {out!r}")
        seen[out] = path
        pairs.append((path, out))
    os.makedirs(folder, exist_ok=True)

    batches = [pairs[i:i + files_per_task] for i in range(0, len(pairs), files_per_task)]
    summary = Summary(files_per_task=files_per_task, tasks=len(batches))
    if tasks_in_flight is None:
        threads = sum(client.nthreads().values()) if hasattr(client, "nthreads") else 0
        tasks_in_flight = max(8, 2 * threads)
    run = secrets.token_hex(4)
    pending = iter(enumerate(batches))
    futures = {}

    def submit_next(queue=None) -> None:
        for i, batch in pending:
            future = client.submit(process_batch, batch, overwrite, pure=False, retries=0,
                                   key=f"quorbel-batch-{run}-{i}")
            futures[future] = batch
            if queue is not None:
                queue.add(future)
            return

    for _ in range(tasks_in_flight):
        submit_next()
    queue = as_completed(list(futures))
    for future in queue:
        submit_next(queue)
        batch = futures.pop(future)
        if future.status == "finished":
            results = future.result()
        else:
            # The task itself was lost (its workers kept dying): files whose
            # outputs are complete count as written, the rest as failed.
            error = future.exception()
            results = [FileResult("written", i, o) if _complete(o) else FileResult("failed", i, o, error)
                       for i, o in batch]
        future.release()
        for r in results:
            if r.status == "failed":
                summary.failed.append(r)
            elif r.status == "written":
                summary.written += 1
            else:
                summary.skipped += 1
    summary.swept = sweep_temporaries(folder)
    return summary
