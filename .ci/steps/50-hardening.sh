#!/usr/bin/env bash
# Hardening: the fuzz target for a fixed time, then the whole test suite
# under valgrind memcheck.  Fails on any fuzzer finding and on any memcheck
# error or leak.
#   QUORBEL_FUZZ_SECONDS  fuzzing time (default 120)
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
bash scripts/install-deps clang libclang-rt-14-dev valgrind

seconds=${QUORBEL_FUZZ_SECONDS:-120}
echo "-- fuzzing for $seconds s"
rm -rf build-fuzz/findings
FUZZ_BUILD_DIR=build-fuzz bash fuzz/run "$seconds"

echo "-- the test suite under valgrind memcheck"
cmake -S . -B build-valgrind -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORBEL_WERROR=ON \
  -DQUORBEL_BUILD_TESTS=ON -DQUORBEL_BUILD_BENCH=OFF >/dev/null
cmake --build build-valgrind -j "$jobs"
ctest --test-dir build-valgrind -T memcheck -j "$jobs" --output-on-failure \
  --overwrite MemoryCheckCommand="$(command -v valgrind)" \
  --overwrite "MemoryCheckCommandOptions=--error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect"
