#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Python package past one machine: the Slurm job-array example on a
# one-node Slurm (munged, slurmctld, slurmd) and the README's GNU parallel
# recipe with a second host, an sshd on 127.0.0.1, both started by the tests
# as root (tests/python/test_cluster.py); then process_files with its client
# 100 ms from the scheduler, on network namespaces joined by a delaying wire
# (bench/dask_delay.sh), against the same run at 0 ms: its figures printed.
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive
bash scripts/install-deps slurm-wlm munge openssh-server openssh-client rsync vde2
build=build-python-cluster
cmake -S . -B "$build" -DQUORBEL_WERROR=ON -DQUORBEL_BUILD_TESTS=OFF -DQUORBEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target quorbel quorbel_tool >/dev/null
QUORBEL_CLUSTER_TESTS=1 bash tests/python/run_pytest.sh "$build/python-tests" . "$build/libquorbel.so" \
  "$build/quorbel" -DQUORBEL_WERROR=ON -- -rs -k "slurm or parallel"
bash bench/dask_delay.sh "$build/python-tests/venv/bin/python" 50 10000 20 4 6
