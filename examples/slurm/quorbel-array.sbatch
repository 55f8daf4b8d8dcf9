#!/bin/bash
# SPDX-License-Identifier: MIT
# quorbel-array.sbatch - a list of recordings over a Slurm job array, one
# shard of the list per array task, with the Python package.
#
#   find recordings -type f \( -name '*.wav' -o -name '*.flac' \) > inputs.txt
#   mkdir -p logs
#   sbatch --array=0-63 --export=ALL,SHARDS=64 quorbel-array.sbatch inputs.txt robots --pitch 12 --gain -6
#   # a task that failed (sacct -j JOB, or its log), rerun alone with the same SHARDS:
#   sbatch --array=17 --export=ALL,SHARDS=64 quorbel-array.sbatch inputs.txt robots --pitch 12 --gain -6
#   # when no task runs any more, the temporaries of killed tasks:
#   "$QUORBEL_PYTHON" -m quorbel.shard --sweep robots
#
# Every argument after OUT_DIR goes to the shard command as it is (the
# controls --pitch, --pitch-hz, --mix, --gain, --channel, and --overwrite).
# SHARDS is the size of the whole array, given explicitly: on a rerun of some
# tasks only, Slurm's own task count is that of the rerun, and the list must
# be cut as it was.  QUORBEL_PYTHON is the interpreter that has the package
# (default: python3, e.g. a venv's bin/python).
#SBATCH --job-name=quorbel
#SBATCH --cpus-per-task=1
#SBATCH --mem=500M
#SBATCH --output=logs/%x-%A_%a.out
set -euo pipefail
usage="usage: sbatch --array=0-N-1 --export=ALL,SHARDS=N quorbel-array.sbatch LIST OUT_DIR [OPTION...]"
list=${1:?$usage}
out=${2:?$usage}
shift 2
exec "${QUORBEL_PYTHON:-python3}" -m quorbel.shard "$list" "$out" \
  --shard "${SLURM_ARRAY_TASK_ID:?not an array task}" --shards "${SHARDS:?set SHARDS to the size of the whole array}" \
  "$@"
