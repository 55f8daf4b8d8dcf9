#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The WebAssembly build, the npm package and the page (web/): Debian's
# emscripten, wabt and chromium, a node of 18 or newer (Debian's when the
# machine has none), then web/scripts/test.sh: the module against the native
# library and the quorbel tool, the package packed and installed offline, the
# page and the AudioWorklet in headless Chromium.
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive
bash scripts/install-deps emscripten wabt chromium
if ! command -v node >/dev/null || [ "$(node -p 'process.versions.node.split(".")[0]')" -lt 18 ] ||
   ! command -v npm >/dev/null; then
  bash scripts/install-deps nodejs npm
fi
bash web/scripts/test.sh
