#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The tool must still build, and handle canonical files, where libsndfile is
# missing; its other inputs are then refused with a hint on what to install.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build-nosndfile -DQUORBEL_WERROR=ON -DQUORBEL_WITH_SNDFILE=OFF >/dev/null
# Everything: the install test installs the whole tree.
cmake --build build-nosndfile -j "$(nproc)"
ctest --test-dir build-nosndfile -L cli --output-on-failure -j "$(nproc)"
