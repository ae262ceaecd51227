#!/usr/bin/env bash
# Every instruction-set level gives the same bits: the modules in DIR write
# the same results_fingerprint with FASTPREDICT_SIMD set to each level as
# without it. A level above what this processor has is capped at its own, so
# it must agree too; the level each run really used is shown.
#   simd_levels_test.sh OCTAVE_CLI DIR WORK
set -euo pipefail
octave="$1"
modules="$2"
work="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
mkdir -p "$work"

# fingerprint FILE [LEVEL]: the fingerprint, and the level fastpredict_info
# reports as active, with FASTPREDICT_SIMD=LEVEL (unset without LEVEL).
fingerprint() {
  rm -f "$1"
  local env=(env -u FASTPREDICT_SIMD)
  [[ $# -gt 1 ]] && env=(env "FASTPREDICT_SIMD=$2")
  (cd "$work" && HOME="$work" "${env[@]}" "$octave" --no-init-file --no-history --quiet \
     --eval "addpath('$modules'); addpath('$here'); results_fingerprint('$1');
             i = fastpredict_info(); printf('active %s of %s\n', i.simd_active, i.simd_detected);") \
    >"$work/octave.log" 2>&1 || true
  [[ -s "$1" ]] || { cat "$work/octave.log" >&2; echo "FAIL: no fingerprint${2:+ at $2}" >&2; exit 1; }
  if grep -qi "warning" "$work/octave.log"; then
    cat "$work/octave.log" >&2; echo "FAIL: a warning${2:+ at $2}" >&2; exit 1
  fi
  grep '^active ' "$work/octave.log"
}

echo "default: $(fingerprint "$work/default.txt")"
for level in plain sse2 avx2 avx512; do
  echo "FASTPREDICT_SIMD=$level: $(fingerprint "$work/$level.txt" "$level")"
  if ! cmp -s "$work/$level.txt" "$work/default.txt"; then
    diff "$work/$level.txt" "$work/default.txt" | head -20 >&2 || true
    echo "FAIL: FASTPREDICT_SIMD=$level gives other bits than the default" >&2
    exit 1
  fi
done
echo "every level gives the same bits as the default ($(grep -c . "$work/default.txt") lines)"
