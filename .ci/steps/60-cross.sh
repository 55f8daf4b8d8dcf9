#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The library on its hosts' other platforms: installs the cross toolchains,
# Wine and qemu-user, builds aarch64 and armhf Linux and 64- and 32-bit
# Windows, and runs on each the golden test (the same output bytes as the
# native build), the ARM builds the whole suite under qemu-user, the Windows
# builds the host test under Wine.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/cross-deps
BUILD_ROOT=build-cross CMAKE_ARGS="-DQUORBEL_WERROR=ON" bash scripts/cross
