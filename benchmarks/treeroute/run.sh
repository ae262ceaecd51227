#!/usr/bin/env bash
# The tree-routing benchmark in one command:
#   benchmarks/treeroute/run.sh [--quick] [--out DIR]
# Builds the timing harness and the Octave modules in $BUILD_DIR (default
# ./build), generates the data under DIR/treeroute-data (about 3 GB, 200 MB
# with --quick, kept for later runs), times every implementation of the
# routing call, then the tree against the brute-force nearest leaf centre,
# and writes DIR/treeroute.md (the tables), DIR/treeroute.csv (every figure)
# and DIR/treeroute.png (the plot); DIR defaults to $BUILD_DIR/bench-results.
# --quick times depth 10 only, with few repetitions (about a minute).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../common/suite.sh"
suite_args treeroute "$@"

"$root/scripts/setup.sh" --bench
targets=(treeroute_bench)
if command -v octave-cli >/dev/null && command -v mkoctfile >/dev/null; then
  # tree_purpose.m builds its trees with treebuild, an m-file over the
  # sparsekmeans_mex module.
  targets+=(treeroute_octave sparsekmeans_mex_octave toolkit_functions)
fi
suite_build "${targets[@]}"
# Debian's python3 has numpy, scipy and matplotlib (python3-numpy,
# python3-scipy, python3-matplotlib).
"$python" "$here/run.py" --build "$build" --out "$out" $quick
suite_done
