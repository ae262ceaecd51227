#!/usr/bin/env bash
# The k-means benchmark in one command:
#   benchmarks/kmeans/run.sh [--quick] [--out DIR]
# Builds the timing harness and the Octave module in $BUILD_DIR (default
# ./build), generates the data, runs every kernel path, the Octave module and
# scikit-learn on one thread, and writes DIR/kmeans.md (the table),
# DIR/kmeans.csv (every figure) and DIR/kmeans.png (the plot), then the
# thread scaling into DIR/kmeans-scaling.{md,csv,png}; DIR defaults
# to $BUILD_DIR/bench-results, the data stay in DIR/kmeans-data. --quick runs
# three small cases in under a minute. The peers (scikit-learn,
# threadpoolctl, matplotlib) come from scripts/setup.sh --bench; the normal
# build and tests never need them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../common/suite.sh"
suite_args kmeans "$@"

"$root/scripts/setup.sh" --bench
targets=(kmeans_bench)
if command -v mkoctfile >/dev/null && command -v octave-cli >/dev/null; then
  targets+=(sparsecluster_octave)
fi
suite_build "${targets[@]}"

# One thread everywhere, whatever threadpoolctl manages to reach.
OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 MKL_NUM_THREADS=1 FASTPREDICT_THREADS=1 \
  "$python" "$here/bench.py" --build "$build" --out "$out" $quick
# Then the thread scaling: our kernel at 1, 2, 4, 8 and all threads, and
# scikit-learn at its default threads.
"$python" "$here/scaling.py" --build "$build" --out "$out" $quick
suite_done
