#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and tests the WebAssembly module, the npm package and the page: the
# native library, tool and LV2 plugin (the references the module and the
# page are compared with), quorbel.wasm and the page, the package's
# dependencies from package-lock.json, the Node tests, then the browser
# tests in headless Chromium, one file at a time.
#   NATIVE_BUILD  native build folder (default: build-web-native)
#   WASM_BUILD    WebAssembly build folder (default: build-wasm)
set -euo pipefail
web=$(cd "$(dirname "$0")/.." && pwd)
root=$(cd "$web/.." && pwd)
native=${NATIVE_BUILD:-$root/build-web-native}
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))

cmake -S "$root" -B "$native" -DQUORBEL_WERROR=ON -DQUORBEL_BUILD_BENCH=OFF >/dev/null
targets=(quorbel quorbel_tool quorbel_host_example quorbel_golden)
# The LV2 plugin, which the controls' tests run through lv2apply, where it is built.
if grep -qw quorbel_lv2 <<<"$(cmake --build "$native" --target help)"; then targets+=(quorbel_lv2); fi
cmake --build "$native" -j "$jobs" --target "${targets[@]}"
bash "$web/scripts/build.sh"
# The lanes in WebAssembly against the plain model.
node "${WASM_BUILD:-$root/build-wasm}/web/quorbel_lanes_check.js"

cd "$web"
npm ci --no-audit --no-fund --loglevel=error
export QUORBEL_NATIVE_BUILD=$native QUORBEL_REQUIRE_NATIVE=1
node --test test/node/
for t in test/browser/*.test.js; do
  node --test "$t"
done
