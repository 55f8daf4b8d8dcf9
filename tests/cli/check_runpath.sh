#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every ELF file under the given folders searches for libraries only in
# absolute folders or folders relative to itself ($ORIGIN): an empty or
# relative RUNPATH or RPATH entry would load libraries from the current
# folder.
#   check_runpath.sh FOLDER...
set -euo pipefail
bad=0 checked=0
while IFS= read -r -d '' f; do
  head -c 4 "$f" | grep -q $'^\x7fELF' || continue
  checked=$((checked + 1))
  paths=$(readelf -d "$f" 2>/dev/null | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p')
  [ -n "$paths" ] || continue
  IFS=: read -r -a entries <<<"$paths"
  [ "${paths: -1}" != ":" ] && [ "${paths:0:1}" != ":" ] && [[ $paths != *::* ]] || {
    echo "$f: empty entry in [$paths]" >&2; bad=1; continue; }
  for e in "${entries[@]}"; do
    case $e in
      /* | '$ORIGIN' | '$ORIGIN/'* | '${ORIGIN}' | '${ORIGIN}/'*) ;;
      *) echo "$f: relative entry '$e' in [$paths]" >&2; bad=1 ;;
    esac
  done
done < <(find "$@" -type f \( -perm -u+x -o -name '*.so*' \) -not -path '*/CMakeFiles/*' -print0)
[ "$checked" -gt 0 ] || { echo "no ELF files found in $*" >&2; exit 1; }
exit $bad
