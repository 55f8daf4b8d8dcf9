#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Benchmark smoke run: builds the benchmark driver with -Werror and runs
# bench/run on a few seconds of speech, to show that every part of it still
# works.  No timing is checked here; the figures of a real run are in
# bench/README.md.
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive
bash scripts/install-deps espeak-ng sox time
BENCH_BUILD=build-bench-ci BENCH_NO_INSTALL=1 BENCH_CMAKE_ARGS="-DQUORBEL_WERROR=ON" \
  BENCH_SECONDS=5 BENCH_ROUNDS=2 BENCH_RUNS=1 BENCH_SHORT=2 BENCH_LONG=20 BENCH_VIDEO_SHORT=2 BENCH_VIDEO_LONG=10 \
  BENCH_DASK_FILES=40 BENCH_DASK_FILE_SECONDS=1 \
  BENCH_START_RUNS=3 BENCH_PEER_RUNS=1 BENCH_BUSY_LOOPS=2 BENCH_FOLDER_FILES=20 BENCH_FOLDER_FILE_SECONDS=1 \
  bash bench/run
