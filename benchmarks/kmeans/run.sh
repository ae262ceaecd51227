#!/usr/bin/env bash
# The k-means benchmark in one command: builds the timing harness and the
# Octave module, generates the data, runs every kernel path, the Octave module
# and scikit-learn, and writes the table and plot under the build folder.
#   benchmarks/kmeans/run.sh [--quick]      (BUILD_DIR defaults to ./build)
# The peers (scikit-learn, threadpoolctl, matplotlib) come from
# scripts/setup.sh --bench; the normal build and tests never need them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
out="$build/benchmarks/kmeans/results"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target kmeans_bench
if cmake --build "$build" --target help | grep sparsecluster_octave >/dev/null; then
  cmake --build "$build" -j"$(nproc)" --target sparsecluster_octave
fi

# One thread everywhere, whatever threadpoolctl manages to reach.
export OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 MKL_NUM_THREADS=1
mkdir -p "$out"
/usr/bin/python3 "$root/benchmarks/kmeans/bench.py" --build "$build" --out "$out" "$@"
echo "table: $out/kmeans_bench.md  plot: $out/kmeans_bench.png"
