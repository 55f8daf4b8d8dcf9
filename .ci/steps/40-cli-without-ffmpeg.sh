#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The tool must still build, and handle canonical files, where FFmpeg's
# libraries are missing; its other inputs and outputs are then refused with a
# hint on what to install.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build-noffmpeg -DQUORBEL_WERROR=ON -DQUORBEL_WITH_FFMPEG=OFF >/dev/null
# Everything: the install test installs the whole tree.
cmake --build build-noffmpeg -j "$(nproc)"
# The Python package's tests are left out: its module is built with FFmpeg
# wherever the machine has it, whatever the tool's build says.
ctest --test-dir build-noffmpeg -L '^(cli|convert|media)$' -LE '^python$' --output-on-failure -j "$(nproc)"
