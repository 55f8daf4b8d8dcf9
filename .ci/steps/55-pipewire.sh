#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The robot-voice microphone: the PipeWire filter-chain of examples/pipewire
# with the LV2 plugin and again with the LADSPA plugin, in a private PipeWire
# daemon the test starts itself, fed and recorded with pw-cat.
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive
bash scripts/install-deps pipewire-bin libspa-0.2-modules python3
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
cmake -S . -B build-pipewire -DQUORBEL_WERROR=ON -DQUORBEL_BUILD_BENCH=OFF >/dev/null
cmake --build build-pipewire -j "$jobs" --target quorbel quorbel_lv2 quorbel_ladspa quorbel_host_example
ctest --test-dir build-pipewire -L pipewire --output-on-failure --no-tests=error
