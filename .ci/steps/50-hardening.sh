#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Hardening: the fuzz target for a fixed time, the whole test suite under
# valgrind memcheck, and the hardening tests (64 calls at once among them)
# under ThreadSanitizer.  Fails on any fuzzer finding, any memcheck error or
# leak, and any data race.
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
# The PipeWire test is a shell script around a private daemon and pw-cat,
# none of it ours to check under memcheck: it has its own step (55-pipewire).
# The Python tests are pytest under a bash script, which memcheck would
# check instead of the package; the sanitizers' run checks the package.
ctest --test-dir build-valgrind -T memcheck -j "$jobs" --output-on-failure -LE 'pipewire|python' \
  --overwrite MemoryCheckCommand="$(command -v valgrind)" \
  --overwrite "MemoryCheckCommandOptions=--error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect"

echo "-- the library needs no C++ runtime: nothing in it can throw"
lib=build-valgrind/libquorbel.so
readelf -d "$lib" | grep NEEDED
if readelf -d "$lib" | grep NEEDED | grep -E 'libstdc\+\+|libgcc_s'; then
  echo "50-hardening: $lib needs the C++ runtime" >&2
  exit 1
fi
if nm -D --undefined-only "$lib" | awk '{print $NF}' |
   grep -E '^(_Z|__cxa_(throw|allocate_exception|begin_catch|rethrow)|__gxx_personality|_Unwind_)'; then
  echo "50-hardening: $lib imports C++ runtime or unwinding symbols" >&2
  exit 1
fi

echo "-- the hardening tests under ThreadSanitizer"
tsan=(-DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread
      -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread)
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORBEL_WERROR=ON \
  -DQUORBEL_BUILD_TESTS=ON -DQUORBEL_BUILD_BENCH=OFF "${tsan[@]}" >/dev/null
cmake --build build-tsan -j "$jobs" --target quorbel_hardening_tests
TSAN_OPTIONS=halt_on_error=1:exitcode=66 build-tsan/tests/hardening/quorbel_hardening_tests
