#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the package's wheel, installs it into a fresh venv made from Debian's
# python, and runs the pytest suite from a scratch folder.
#   run_pytest.sh WORK_DIR SOURCE_DIR LIBRARY TOOL [CMAKE_ARGS] [-- PYTEST_ARGS...]
# Exit status 77 (skip) when the Python packages it needs are missing.
# QUORBEL_PYTEST_PRELOAD: libraries preloaded into the tests' interpreter
# only (the sanitizers' runtimes, for a package built with them).
set -euo pipefail
work=$(realpath -m "$1") src=$(realpath "$2") lib=$(realpath "$3") tool=$(realpath "$4")
shift 4
cmake_args=""
if [ $# -gt 0 ] && [ "$1" != -- ]; then cmake_args=$1; shift; fi
if [ "${1:-}" = -- ]; then shift; fi
py=/usr/bin/python3  # Debian's: pyenv's or another python on PATH has no dist-packages
missing=()
for m in pybind11 numpy pytest venv setuptools wheel pip; do
  "$py" -c "import $m" 2>/dev/null || missing+=("$m")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "SKIP: $py lacks ${missing[*]} (scripts/install-deps installs python3-pybind11 python3-numpy python3-pytest ...)"
  exit 77
fi
command -v cmake >/dev/null || { echo "SKIP: no cmake"; exit 77; }

venv=$work/venv wheels=$work/wheels
rm -rf "$venv" "$wheels"
"$py" -m venv --system-site-packages "$venv"
export QUORBEL_CMAKE_ARGS=$cmake_args
export QUORBEL_BUILD_DIR=$work/package-build
export PIP_DISABLE_PIP_VERSION_CHECK=1
"$venv/bin/python" -m pip wheel -q --no-build-isolation --no-index --no-deps -w "$wheels" "$src/python"
wheel=$(ls "$wheels"/quorbel-*.whl)
"$venv/bin/python" -m pip install -q --no-index "$wheel"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quorbel-pytest.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
QUORBEL_LIBRARY=$lib QUORBEL_TOOL=$tool QUORBEL_SOURCE_DIR=$src QUORBEL_WHEEL=$wheel \
  LD_PRELOAD=${QUORBEL_PYTEST_PRELOAD:-${LD_PRELOAD:-}} "$venv/bin/python" -m pytest -q -p no:cacheprovider --rootdir "$scratch" "$src/tests/python" "$@"
