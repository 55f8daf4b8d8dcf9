#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the package's wheel, installs it into a fresh venv made from Debian's
# python, and runs the pytest suite from a scratch folder.
#   run_pytest.sh [--install|--test] WORK_DIR SOURCE_DIR LIBRARY TOOL [CMAKE_ARGS] [-- PYTEST_ARGS...]
# --install builds and installs only; --test runs pytest in the venv an
# earlier --install made (ctest runs the one as the fixture of the others);
# neither does both.  PYTEST_ARGS that name no test file (*.py) run every
# file of tests/python.  Everything is written under WORK_DIR, nothing in the
# source tree.  Exit status 77 (skip) when the Python packages it needs are
# missing.  QUORBEL_PYTEST_PRELOAD: libraries preloaded into the tests'
# interpreter only (the sanitizers' runtimes, for a package built with them).
set -euo pipefail
install=1 test=1
case ${1:-} in
  --install) test=0; shift ;;
  --test) install=0; shift ;;
esac
work=$(realpath -m "$1") src=$(realpath "$2") lib=$(realpath -m "$3") tool=$(realpath -m "$4")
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
if [ $install = 1 ]; then
  rm -rf "$venv" "$wheels" "$work/setuptools"
  mkdir -p "$work/setuptools"
  "$py" -m venv --system-site-packages "$venv"
  # setuptools' own build folder and the egg-info, which it would otherwise
  # write into python/ of the source tree.
  printf '[build]\nbuild_base = %s\n[egg_info]\negg_base = %s\n' "$work/setuptools" "$work/setuptools" \
    > "$work/setuptools/setup.cfg"
  export DIST_EXTRA_CONFIG=$work/setuptools/setup.cfg
  export QUORBEL_CMAKE_ARGS=$cmake_args
  export QUORBEL_BUILD_DIR=$work/package-build
  export PIP_DISABLE_PIP_VERSION_CHECK=1
  "$venv/bin/python" -m pip wheel -q --no-build-isolation --no-index --no-deps -w "$wheels" "$src/python"
  "$venv/bin/python" -m pip install -q --no-index "$(ls "$wheels"/quorbel-*.whl)"
fi
[ $test = 1 ] || exit 0

wheel=$(ls "$wheels"/quorbel-*.whl 2>/dev/null) || { echo "no wheel in $wheels: run with --install first" >&2; exit 1; }
files=("$src/tests/python")
for a in "$@"; do
  case $a in *.py | *.py::*) files=() ;; esac
done
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quorbel-pytest.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
QUORBEL_LIBRARY=$lib QUORBEL_TOOL=$tool QUORBEL_SOURCE_DIR=$src QUORBEL_WHEEL=$wheel \
  LD_PRELOAD=${QUORBEL_PYTEST_PRELOAD:-${LD_PRELOAD:-}} "$venv/bin/python" -m pytest -q -p no:cacheprovider --rootdir "$scratch" \
  "${files[@]}" "$@"
