#!/usr/bin/env bash
# The k-means benchmark in one command:
#   benchmarks/kmeans/run.sh [--quick] [--out DIR]
# Builds the timing harness and the Octave module in $BUILD_DIR (default
# ./build), generates the data, runs every kernel path, the Octave module and
# scikit-learn on one thread, and writes DIR/kmeans.md (the table),
# DIR/kmeans.csv (every figure) and DIR/kmeans.png (the plot), then the
# thread scaling into DIR/kmeans-scaling.{md,csv,png}, then the front end's
# whole fits (sparsekmeans against scikit-learn and the statistics package's
# kmeans, with the quality of each result) as a section of DIR/kmeans.md,
# rows of kmeans.csv and DIR/kmeans-front.png, then dense fits of the Python
# package against scikit-learn into DIR/kmeans-dense.{md,csv}; DIR defaults to
# $BUILD_DIR/bench-results, the data stay in DIR/kmeans-data. --quick runs
# small cases, each part in under a minute. With BENCH_LOCK=FILE in the
# environment, every timed run of the thread scaling and the front end
# holds an exclusive lock on FILE (flock), so that people timing on one
# machine never overlap. The peers (scikit-learn, threadpoolctl, matplotlib,
# octave-statistics) come from scripts/setup.sh --bench; the normal build
# and tests never need them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../common/suite.sh"
suite_args kmeans "$@"

"$root/scripts/setup.sh" --bench
targets=(kmeans_bench seeding_bench)
octave=""
if command -v mkoctfile >/dev/null && command -v octave-cli >/dev/null; then
  octave=yes
  targets+=(sparsecluster_octave sparsekmeans_mex_octave fastpredict_info_octave
            toolkit_functions)
fi
suite_build "${targets[@]}"

# One thread everywhere, whatever threadpoolctl manages to reach.
OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 MKL_NUM_THREADS=1 FASTPREDICT_THREADS=1 \
  "$python" "$here/bench.py" --build "$build" --out "$out" $quick
# Then the thread scaling: our kernel at 1, 2, 4, 8 and all threads, and
# scikit-learn at its default threads.
"$python" "$here/scaling.py" --build "$build" --out "$out" $quick
# Then the front end's whole fits, at default threads (Octave needed), with the
# Python package's rows (built into $build/python/venv).
if [[ -n "$octave" ]]; then
  "$root/scripts/python_package.sh" "$build" >/dev/null
  "$python" "$here/front.py" --build "$build" --out "$out" $quick
else
  echo "kmeans: no Octave, so no front-end rows" >&2
fi
# Then dense fits: fastpredict.KMeans on full arrays read in place against
# scikit-learn's KMeans, at default threads (DIR/kmeans-dense.md).
"$python" "$here/dense_bench.py" --build "$build" --out "$out" $quick
suite_done
