#!/usr/bin/env bash
# The Dask k-means benchmark in one command:
#   benchmarks/dask/run.sh [--quick] [--out DIR]
# (n = 400,000 points by default; DASK_BENCH_N=4000000 runs the case the
# suite aims at, about 2.5 GiB of shards and 7 GiB of memory in one process)
# Builds the Python package into $BUILD_DIR/python/venv, writes tf-idf-like
# shard files (DIR/dask-data), then times fastpredict.dask.KMeans on a
# LocalCluster of 4 workers x 3 threads (loopback only) against
# fastpredict.KMeans in one process at 12 threads from one explicit start
# (three rounds, the two sides by turns), and compares the default
# k-means|| start with k-means++. The steps run one after the other; with
# BENCH_LOCK=FILE each timed step holds an exclusive flock on FILE (the data
# are written without it).
# Writes DIR/dask.md (the table, also printed) and DIR/dask.csv; DIR defaults
# to $BUILD_DIR/bench-results. --quick runs a small case in about a minute.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../common/suite.sh"
suite_args dask "$@"

"$root/scripts/setup.sh"
venv_python=$("$root/scripts/python_package.sh" "$build")
size=(--n "${DASK_BENCH_N:-400000}")
if [[ -n "$quick" ]]; then
  size=(--n 40000 --d 5000 --k 64 --shards 8)
fi
step() {
  local run=("$venv_python" "$here/bench.py" --out "$out" "${size[@]}" --step "$@")
  if [[ -n "${BENCH_LOCK:-}" && "$1" != data && "$1" != report ]]; then
    flock "$BENCH_LOCK" "${run[@]}"
  else
    "${run[@]}"
  fi
}
step data
for round in 0 1 2; do
  quality=()
  [[ $round == 0 ]] && quality=(--quality)
  step one --round "$round" "${quality[@]}"
  step cluster --round "$round" "${quality[@]}"
done
step report
echo "dask: wrote $out/dask.md and $out/dask.csv"
