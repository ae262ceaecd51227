#!/usr/bin/env bash
# Installs the benchmark peers and runs the three speed comparisons side by
# side with what a user would otherwise call: dense scoring and loading
# (OpenBLAS, numpy, fscanf), k-means (scikit-learn) and tree routing (numpy,
# scipy, Octave).
#   scripts/bench.sh [--quick] [--out DIR] [dense|kmeans|treeroute ...]
# Each suite writes DIR/<suite>.md (the table), DIR/<suite>.csv (every
# figure) and DIR/<suite>.png (the plot); DIR defaults to
# $BUILD_DIR/bench-results ($BUILD_DIR defaults to ./build).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export BUILD_DIR="${BUILD_DIR:-$root/build}"
options=()
suites=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --quick) options+=(--quick) ;;
    --out) [[ $# -ge 2 ]] || { echo "bench: --out needs a folder" >&2; exit 2; }
           options+=(--out "$2"); shift ;;
    -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    dense|kmeans|treeroute) suites+=("$1") ;;
    *) echo "bench: unknown suite or option $1 (dense, kmeans, treeroute; --quick, --out DIR)" >&2
       exit 2 ;;
  esac
  shift
done
"$root/scripts/setup.sh" --bench
[[ ${#suites[@]} -eq 0 ]] && suites=(dense kmeans treeroute)
for suite in "${suites[@]}"; do
  echo "== $suite =="
  "$root/benchmarks/$suite/run.sh" "${options[@]}"
done
