#!/usr/bin/env bash
# Installs the benchmark peers and runs the three speed comparisons side by
# side with what a user would otherwise call: dense scoring and loading
# (OpenBLAS, numpy, fscanf), k-means (scikit-learn) and tree routing (numpy,
# scipy, Octave). Each writes a Markdown table and a plot under the build
# folder ($BUILD_DIR, default ./build) and prints where.
#   scripts/bench.sh [dense|kmeans|treeroute ...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export BUILD_DIR="${BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh" --bench
suites=("$@")
[[ ${#suites[@]} -eq 0 ]] && suites=(dense kmeans treeroute)
for suite in "${suites[@]}"; do
  echo "== $suite =="
  case "$suite" in
    dense) "$root/benchmarks/dense/run.sh" "$BUILD_DIR" ;;
    kmeans) "$root/benchmarks/kmeans/run.sh" ;;
    treeroute) "$root/benchmarks/treeroute/run.sh" ;;
    *) echo "bench: unknown suite $suite (dense, kmeans, treeroute)" >&2; exit 2 ;;
  esac
done
