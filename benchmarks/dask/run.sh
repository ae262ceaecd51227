#!/usr/bin/env bash
# The Dask k-means benchmark in one command:
#   benchmarks/dask/run.sh [--quick] [--out DIR]
# (n = 400,000 points by default, a tenth of the case the suite aims at;
# bench.py --n 4000000 runs that one, with about 10 GiB to spare)
# Builds the Python package into $BUILD_DIR/python/venv, writes tf-idf-like
# shard files (DIR/dask-data), then times fastpredict.dask.KMeans on a
# LocalCluster of 4 workers x 3 threads (loopback only) against
# fastpredict.KMeans in one process at 12 threads, 10 iterations from one
# explicit start, and compares the default k-means|| start with k-means++.
# Writes DIR/dask.md (the table, also printed) and DIR/dask.csv; DIR defaults
# to $BUILD_DIR/bench-results. --quick runs a small case in about a minute.
# With BENCH_LOCK=FILE the timed part holds an exclusive flock on FILE.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../common/suite.sh"
suite_args dask "$@"

"$root/scripts/setup.sh"
venv_python=$("$root/scripts/python_package.sh" "$build")
size=()
if [[ -n "$quick" ]]; then
  size=(--n 40000 --d 5000 --k 64 --shards 8 --repeats 2)
fi
run=("$venv_python" "$here/bench.py" --out "$out" "${size[@]}")
if [[ -n "${BENCH_LOCK:-}" ]]; then
  flock "$BENCH_LOCK" "${run[@]}"
else
  "${run[@]}"
fi
echo "dask: wrote $out/dask.md and $out/dask.csv"
