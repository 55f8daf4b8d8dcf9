# SPDX-License-Identifier: MIT
"""One shard of a list of recordings, for a job array or any other scheduler.

    python -m quorbel.shard LIST OUT_DIR --shard K --shards N

LIST holds one input path a line (any bytes but newline; a name that is not
UTF-8 is read as it is).  Shard K of N is the lines K, K + N, K + 2N, ...
(counting from 0), so the cut depends only on the list and N: a failed shard
is rerun alone with the same N.  Each input is written to OUT_DIR/NAME.wav
(NAME being its file name without its extension) exactly as
quorbel.dask.process_files writes it: complete outputs are skipped, each
output appears only complete, a failed file is reported and the others go
on.  Prints one line per failure on standard error and a summary line on
standard output; exits 1 when a file failed, 2 on a usage error (one
line on standard error, nothing processed).  The whole list is checked
before any work, in every shard: an input that would be its own output (the
list's folder as OUT_DIR) or two inputs with one output name are usage
errors, as is a list that cannot be read.

    python -m quorbel.shard --sweep OUT_DIR

removes the temporaries that killed tasks left in OUT_DIR; run it when no
task is writing there any more.
"""

from __future__ import annotations

import argparse
import os
import sys
from typing import List, NoReturn, Optional, Sequence, Tuple

from . import QuorbelError, _core
from .dask import check_controls, plan_outputs, process_batch, sweep_temporaries

PROG = "quorbel.shard"


class UsageError(Exception):
    """A command line or a list this command cannot take: one line, status 2."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UsageError(message)


def read_list(path: str) -> List[str]:
    """The input paths of the list file at `path`, one a line, blank lines skipped."""
    with open(path, "rb") as f:
        return [os.fsdecode(line.rstrip(b"\r\n")) for line in f if line.strip()]


def shard_pairs(pairs: Sequence[Tuple[str, str]], shard: int, shards: int) -> List[Tuple[str, str]]:
    """Shard `shard` of `shards`: the pairs K, K + N, K + 2N, ..."""
    return list(pairs[shard::shards])


def _run(argv: Optional[Sequence[str]]) -> int:
    parser = _Parser(prog="python -m quorbel.shard", description=__doc__.split("\n\n")[0])
    parser.add_argument("list", nargs="?", help="file of input paths, one a line")
    parser.add_argument("out_dir", nargs="?", help="output folder (created if needed)")
    parser.add_argument("--shard", type=int, help="this shard, 0..N-1")
    parser.add_argument("--shards", type=int, help="N, the number of shards of the whole list")
    parser.add_argument("--sweep", metavar="OUT_DIR", help="remove leftover temporaries from OUT_DIR and exit")
    parser.add_argument("--overwrite", action="store_true", help="write outputs that exist already too")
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
        swept = sweep_temporaries(args.sweep)
        print(f"{len(swept)} temporaries swept")
        return 0
    if args.list is None or args.out_dir is None or args.shard is None or args.shards is None:
        raise UsageError("LIST, OUT_DIR, --shard and --shards are needed")
    if args.shards < 1 or not 0 <= args.shard < args.shards:
        raise UsageError(f"--shard must be 0..N-1 and --shards N at least 1, not --shard {args.shard} "
                         f"--shards {args.shards}")
    try:
        inputs = read_list(args.list)
    except OSError as e:
        raise UsageError(f"cannot read the list {args.list!r}: {e.strerror}") from None
    try:
        # The whole list, so that every shard refuses what any of them would meet.
        pairs = plan_outputs(inputs, args.out_dir)
    except ValueError as e:
        raise UsageError(f"{args.list}: {e}") from None
    try:
        os.makedirs(args.out_dir, exist_ok=True)
    except OSError as e:
        print(f"{PROG}: cannot create the output folder {args.out_dir!r}: {e.strerror}", file=sys.stderr)
        return 1
    results = process_batch(shard_pairs(pairs, args.shard, args.shards), args.overwrite, controls)
    failed = [r for r in results if r.status == "failed"]
    for r in results:
        if r.status == "failed":
            # The tool's own line where the error is one, which names the file.
            whole = isinstance(r.error, QuorbelError) and r.error.whole
            print(f"quorbel: {r.error}" if whole else f"quorbel: {_core.quoted(os.fsencode(r.input))}: {r.error}", file=sys.stderr)
        elif r.warning is not None:
            print("".join(f"quorbel: {line}\n" for line in r.warning.split("\n")), end="", file=sys.stderr)
    written = sum(r.status == "written" for r in results)
    print(f"shard {args.shard}/{args.shards}: {written} written, {len(results) - written - len(failed)} skipped, "
          f"{len(failed)} failed")
    return 1 if failed else 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command; returns its exit status (0, 1 when a file failed, 2
    on a usage error, which is one line on standard error)."""
    try:
        return _run(argv)
    except UsageError as e:
        print(f"{PROG}: {e} (see python -m quorbel.shard --help)", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
