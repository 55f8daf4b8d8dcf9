#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds quorbel.wasm with Debian's emscripten (emcmake) into lib/, then the
# static page into site/.
#   WASM_BUILD  build folder (default: build-wasm at the top of the project)
set -euo pipefail
web=$(cd "$(dirname "$0")/.." && pwd)
root=$(cd "$web/.." && pwd)
build=${WASM_BUILD:-$root/build-wasm}
# Debian's emscripten runs its JavaScript tools with node and needs Debian's
# acorn, which a node from elsewhere does not look for.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
# emcmake's default test emulator passes a flag that current node refuses.
emcmake cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORBEL_WERROR=ON \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$(command -v node)" >/dev/null
cmake --build "$build" -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))"
install -m 644 "$build/quorbel.wasm" "$web/lib/quorbel.wasm"

# The page: its own files, and the package's beside them in lib/.
rm -rf "$web/site"
mkdir -p "$web/site/lib"
cp -R "$web/page/." "$web/site/"
install -m 644 "$web/lib/quorbel.js" "$web/lib/worklet.js" "$web/lib/quorbel.wasm" "$web/site/lib/"
echo "built $web/lib/quorbel.wasm and the page in $web/site"
