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
standard output; exits 1 when a file failed, 2 on a usage error.

    python -m quorbel.shard --sweep OUT_DIR

removes the temporaries that killed tasks left in OUT_DIR; run it when no
task is writing there any more.
"""

from __future__ import annotations

import argparse
import os
import sys
from typing import List, Optional, Sequence, Tuple

from .dask import output_name, process_batch, sweep_temporaries


def read_list(path: str) -> List[str]:
    with open(path, "rb") as f:
        return [os.fsdecode(line.rstrip(b"\r\n")) for line in f if line.strip()]


def shard_pairs(inputs: Sequence[str], out_dir: str, shard: int, shards: int) -> List[Tuple[str, str]]:
    return [(p, os.path.join(out_dir, output_name(p))) for p in inputs[shard::shards]]


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m quorbel.shard", description=__doc__.split("\n\n")[0])
    parser.add_argument("list", nargs="?", help="file of input paths, one a line")
    parser.add_argument("out_dir", nargs="?", help="output folder (created if needed)")
    parser.add_argument("--shard", type=int, help="this shard, 0..N-1")
    parser.add_argument("--shards", type=int, help="N, the number of shards of the whole list")
    parser.add_argument("--sweep", metavar="OUT_DIR", help="remove leftover temporaries from OUT_DIR and exit")
    parser.add_argument("--overwrite", action="store_true", help="write outputs that exist already too")
    args = parser.parse_args(argv)
    if args.sweep is not None:
        swept = sweep_temporaries(args.sweep)
        print(f"{len(swept)} temporaries swept")
        return 0
    if args.list is None or args.out_dir is None or args.shard is None or args.shards is None:
        parser.error("LIST, OUT_DIR, --shard and --shards are needed")
    if args.shards < 1 or not 0 <= args.shard < args.shards:
        parser.error(f"--shard must be 0..{args.shards - 1} and --shards at least 1")
    inputs = read_list(args.list)
    os.makedirs(args.out_dir, exist_ok=True)
    results = process_batch(shard_pairs(inputs, args.out_dir, args.shard, args.shards), args.overwrite)
    failed = [r for r in results if r.status == "failed"]
    for r in failed:
        print(f"quorbel: {r.input}: {r.error}", file=sys.stderr)
    written = sum(r.status == "written" for r in results)
    print(f"shard {args.shard}/{args.shards}: {written} written, {len(results) - written - len(failed)} skipped, "
          f"{len(failed)} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
