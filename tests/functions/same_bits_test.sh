#!/usr/bin/env bash
# sparsekmeans, sparseassign and treebuild give the same bits on every
# thread count and instruction-set level: the fingerprint with
# FASTPREDICT_THREADS and FASTPREDICT_SIMD set to each of a few values is
# the one of a single thread on the plain path.
#   same_bits_test.sh OCTAVE_CLI MODULE_DIR WORK
set -euo pipefail
octave="$1"
modules="$2"
work="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
mkdir -p "$work"

fingerprint() {  # FILE THREADS LEVEL
  rm -f "$1"
  (cd "$work" && HOME="$work" FASTPREDICT_THREADS="$2" FASTPREDICT_SIMD="$3" "$octave" \
     --no-init-file --no-history --quiet \
     --eval "addpath('$modules'); addpath('$here'); sparsekmeans_fingerprint('$1');") \
    >"$work/octave.log" 2>&1 || true
  [[ -s "$1" ]] || { cat "$work/octave.log" >&2; echo "FAIL: no fingerprint ($2 threads, $3)" >&2; exit 1; }
}

fingerprint "$work/reference.txt" 1 plain
for setting in "4 plain" "1 avx2" "3 avx2" "16 avx2" "5 avx512"; do
  read -r threads level <<<"$setting"
  fingerprint "$work/other.txt" "$threads" "$level"
  if ! cmp -s "$work/other.txt" "$work/reference.txt"; then
    diff "$work/other.txt" "$work/reference.txt" | head -10 >&2 || true
    echo "FAIL: $threads threads at $level give other bits than 1 thread, plain" >&2
    exit 1
  fi
  echo "$threads threads at $level: the same bits"
done
