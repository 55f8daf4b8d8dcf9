#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build tree into a fresh prefix, checks what is there, then
# builds a small host against it twice - through pkg-config and through
# find_package(Quorbel) - and runs both hosts and the installed tool.
#   install_consumers.sh BUILD_DIR SOURCE_DIR C_COMPILER [EXTRA_C_FLAGS]
set -euo pipefail
build=$1 source=$2 cc=$3 extra=${4:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/quorbel-install-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
sample=$source/samples/speech.wav

cmake --install "$build" --prefix "$prefix" >/dev/null

for f in lib/libquorbel.so.1.0.0.1 include/quorbel.h bin/quorbel share/man/man1/quorbel.1 \
         share/doc/quorbel/LICENSE share/doc/quorbel/README.md \
         lib/pkgconfig/quorbel.pc lib/cmake/Quorbel/QuorbelConfig.cmake \
         lib/cmake/Quorbel/QuorbelConfigVersion.cmake lib/cmake/Quorbel/QuorbelTargets.cmake; do
  [ -f "$prefix/$f" ] || { echo "missing after install: $f" >&2; exit 1; }
done
[ "$(readlink "$prefix/lib/libquorbel.so.1")" = libquorbel.so.1.0.0.1 ] || { echo "bad link libquorbel.so.1" >&2; exit 1; }
[ "$(readlink "$prefix/lib/libquorbel.so")" = libquorbel.so.1 ] || { echo "bad link libquorbel.so" >&2; exit 1; }

# The man page formats without a warning (where groff is installed).
if command -v groff >/dev/null; then
  warnings=$(groff -man -ww -z -Tutf8 "$prefix/share/man/man1/quorbel.1" 2>&1)
  [ -z "$warnings" ] || { echo "quorbel.1: $warnings" >&2; exit 1; }
fi

# No installed binary loads libraries from the current folder.
bash "$source/tests/cli/check_runpath.sh" "$prefix"

# The installed tool runs from its own tree and gives the build tree's bytes.
[ "$("$prefix/bin/quorbel" --version)" = "quorbel 1.0.0.1" ]
"$prefix/bin/quorbel" -q "$sample" "$work/tool.wav"
"$build/quorbel" -q "$sample" "$work/build-tool.wav"
cmp "$work/tool.wav" "$work/build-tool.wav"
# Where the build reads other formats, the installed tool finds its media
# module in its own tree: a FLAC file round trip gives the build tree's bytes.
if [ -f "$build/quorbel-media.so" ]; then
  [ -f "$prefix/lib/quorbel/quorbel-media.so" ] || { echo "missing after install: lib/quorbel/quorbel-media.so" >&2; exit 1; }
  "$build/quorbel" -q "$sample" "$work/speech.flac"
  "$prefix/bin/quorbel" -q "$work/speech.flac" "$work/tool-flac.flac"
  "$build/quorbel" -q "$work/speech.flac" "$work/build-tool-flac.flac"
  cmp "$work/tool-flac.flac" "$work/build-tool-flac.flac"
fi

# 1. pkg-config
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[ "$(pkg-config --modversion quorbel)" = 1.0.0.1 ]
# shellcheck disable=SC2046,SC2086
"$cc" -std=c99 -Wall -Wextra -Werror $extra -o "$work/host-pc" "$source/tests/cli/consumer/host.c" \
  $(pkg-config --cflags --libs quorbel) -Wl,-rpath,"$prefix/lib"
"$work/host-pc" "$sample" "$work/host-pc.wav" >/dev/null
cmp "$work/host-pc.wav" "$work/tool.wav"

# 2. find_package(Quorbel)
cmake -S "$source/tests/cli/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$extra" -DCMAKE_EXE_LINKER_FLAGS="$extra" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/host" "$sample" "$work/host-cmake.wav" >/dev/null
cmp "$work/host-cmake.wav" "$work/tool.wav"
echo "installed tree works through pkg-config and find_package"
