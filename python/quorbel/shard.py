# SPDX-License-Identifier: MIT
"""One shard of a list of recordings, for a job array or any other scheduler.

    python -m quorbel.shard LIST OUT_DIR --shard K --shards N

LIST holds one input path a line (any bytes but newline; a name that is not
UTF-8 is read as it is).  Shard K of N is the lines K, K + N, K + 2N, ...
(counting from 0), so the cut depends only on the list and N: a failed shard
is rerun alone with the same N.  Each input is written to OUT_DIR/NAME.wav
(NAME being its file name without its extension), or with --input-root ROOT
to OUT_DIR/SUB/NAME.wav, SUB being its folder below ROOT, exactly as
quorbel.dask.process_files writes it, and recorded in its folder's journal:
outputs done by their records (made from the input as it is now, with these
controls, unchanged since) are skipped, each output appears only complete,
a failed file is reported and the others go on.  A shard reads the whole list but looks only at the files of its own
lines.  Ctrl-C (or SIGTERM) ends
the shard with its summary line and status 130 (143).  Prints one line per failure on standard error and a summary line on
standard output; exits 1 when a file failed, 2 on a usage error (one
line on standard error, nothing processed).  The whole list is checked
before any work, in every shard, by its names alone: two inputs with one
output name, or an input in OUT_DIR itself, are usage errors, as is a list
that cannot be read; an input of the shard's own that is its output by a
link (OUT_DIR by another name, an output linked to its input) is one too.

    python -m quorbel.shard --sweep OUT_DIR

removes the temporaries that killed tasks left in OUT_DIR; run it when no
task is writing there any more.
"""

from __future__ import annotations

import argparse
import os
import signal
import sys
import threading
from typing import Any, Iterator, List, NoReturn, Optional, Sequence, Tuple

from . import QuorbelError, _core
from .dask import FileResult, _process_pairs, check_controls, plan_shard, refuse_own_outputs, sweep_temporaries

PROG = "quorbel.shard"


class UsageError(Exception):
    """A command line or a list this command cannot take: one line, status 2."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UsageError(message)


def read_list(path: str) -> List[str]:
    """The input paths of the list file at `path`, one a line, blank lines skipped."""
    return list(ListFile(path))


class ListFile:
    """The input paths of the list file at `path`, read from the file each
    time they are gone through: a long list is never held whole."""

    def __init__(self, path: str) -> None:
        self.path = path
        with open(path, "rb"):  # cannot be read: OSError now, before anything runs
            pass

    def __iter__(self) -> Iterator[str]:
        with open(self.path, "rb") as f:
            for line in f:
                if line.strip():
                    yield os.fsdecode(line.rstrip(b"\r\n"))


def shard_pairs(pairs: Sequence[Tuple[str, str]], shard: int, shards: int) -> List[Tuple[str, str]]:
    """Shard `shard` of `shards`: the pairs K, K + N, K + 2N, ..."""
    return list(pairs[shard::shards])


def _run(argv: Optional[Sequence[str]]) -> int:
    parser = _Parser(prog="python -m quorbel.shard", description=__doc__.split("\n\n")[0])
    parser.add_argument("list", nargs="?", help="file of input paths, one a line")
    parser.add_argument("out_dir", nargs="?", help="output folder (created if needed)")
    parser.add_argument("--shard", type=int, help="this shard, 0..N-1")
    parser.add_argument("--shards", type=int, help="N, the number of shards of the whole list")
    parser.add_argument("--sweep", metavar="OUT_DIR",
                        help="remove leftover temporaries from OUT_DIR and the folders below it, and exit")
    parser.add_argument("--input-root", metavar="ROOT",
                        help="write each input under ROOT to OUT_DIR/SUB/NAME.wav, SUB its folder below ROOT")
    parser.add_argument("--overwrite", action="store_true",
                        help="write every output, those done already by their journal records too")
    parser.add_argument("--pitch", type=float, help="the pitch in semitones, -36..36 (the tool's --pitch)")
    parser.add_argument("--pitch-hz", type=float, help="the pitch in hertz at each file's rate")
    parser.add_argument("--mix", type=float, help="the robot voice's share, 0..1")
    parser.add_argument("--gain", type=float, help="the output's gain in dB, -24..24")
    parser.add_argument("--channel", help="first, second or mix: the channel of a stereo input")
    parser.add_argument("--level", help="exact or auto: the effect's own level, or the input's loudness")
    args = parser.parse_args(argv)
    controls = {"pitch": args.pitch, "pitch_hz": args.pitch_hz, "mix": args.mix, "gain": args.gain,
                "channel": args.channel, "level": args.level}
    try:
        check_controls(controls)
    except (TypeError, ValueError) as e:
        raise UsageError(str(e)) from None
    if args.sweep is not None:
        swept = sweep_temporaries(args.sweep, recursive=True)
        print(f"{len(swept)} temporaries swept")
        return 0
    if args.list is None or args.out_dir is None or args.shard is None or args.shards is None:
        raise UsageError("LIST, OUT_DIR, --shard and --shards are needed")
    if args.shards < 1 or not 0 <= args.shard < args.shards:
        raise UsageError(f"--shard must be 0..N-1 and --shards N at least 1, not --shard {args.shard} "
                         f"--shards {args.shards}")
    try:
        # The whole list by its names, so that every shard refuses the
        # clashes any of them would meet; the files of its own lines only,
        # so that a shard of a long list looks at no more than its share.
        mine = plan_shard(ListFile(args.list), args.out_dir, args.input_root, args.shard, args.shards)
        refuse_own_outputs(mine, args.out_dir)
    except OSError as e:
        raise UsageError(f"cannot read the list {args.list!r}: {e.strerror}") from None
    except ValueError as e:
        raise UsageError(f"{args.list}: {e}") from None
    try:
        os.makedirs(args.out_dir, exist_ok=True)
    except OSError as e:
        print(f"{PROG}: cannot create the output folder {args.out_dir!r}: {e.strerror}", file=sys.stderr)
        return 1
    results: List[FileResult] = []
    stopped = ""
    try:
        _process_pairs(mine, args.overwrite, controls, None, None, results)
    except KeyboardInterrupt:
        stopped = "stopped by Ctrl-C: "
    # The lines of the files done, in order, each as it would have been said.
    failed = [r for r in results if r.status == "failed"]
    for r in results:
        if r.status == "failed":
            # The tool's own line where the error is one, which names the file.
            whole = isinstance(r.error, QuorbelError) and r.error.whole
            print(f"quorbel: {r.error}" if whole else f"quorbel: {_core.quoted(os.fsencode(r.input))}: {r.error}", file=sys.stderr)
        elif r.warning is not None:
            print("".join(f"quorbel: {line}\n" for line in r.warning.split("\n")), end="", file=sys.stderr)
    written = sum(r.status == "written" for r in results)
    print(f"shard {args.shard}/{args.shards}: {stopped}{written} written, {len(results) - written - len(failed)} "
          f"skipped, {len(failed)} failed" + (f", {len(mine) - len(results)} not done" if stopped else ""))
    if stopped:
        return 128 + _stop_signal[0]
    return 1 if failed else 0


# The signal that stopped the shard: SIGINT, or SIGTERM (which Slurm sends
# a cancelled or timed-out task) made into a KeyboardInterrupt.
_stop_signal = [signal.SIGINT]


def _on_term(signum: int, frame: Any) -> None:
    _stop_signal[0] = signal.Signals(signum)
    raise KeyboardInterrupt


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command; returns its exit status (0, 1 when a file failed, 2
    on a usage error, which is one line on standard error)."""
    on_main = threading.current_thread() is threading.main_thread()
    before = signal.signal(signal.SIGTERM, _on_term) if on_main else None
    try:
        return _run(argv)
    except UsageError as e:
        print(f"{PROG}: {e} (see python -m quorbel.shard --help)", file=sys.stderr)
        return 2
    finally:
        if on_main:
            signal.signal(signal.SIGTERM, before)


if __name__ == "__main__":
    sys.exit(main())
