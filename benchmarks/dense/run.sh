#!/usr/bin/env bash
# The dense scoring and loading comparison, in one run:
#   benchmarks/dense/run.sh [--quick] [--out DIR]
# Builds the benchmark programs in $BUILD_DIR (default ./build, configured
# with -DFASTPREDICT_BENCHMARKS=ON), generates the data, runs every scoring
# path of ours and the automatic choice, OpenBLAS dgemv on one thread, numpy's
# X @ w, a 16-stream read, and the loaders (ours, an fscanf loader,
# numpy.loadtxt), then writes DIR/dense.md (the table), DIR/dense.csv (every
# figure) and DIR/dense.png (the plot); DIR defaults to $BUILD_DIR/bench-results.
# --quick shrinks the largest scoring case to 64 MB and the loader files to
# 50 MB. Needs the benchmark peers (scripts/setup.sh --bench installs them).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../common/suite.sh"
suite_args dense "$@"

"$root/scripts/setup.sh" --bench
suite_cmake_options=(-DFASTPREDICT_BENCHMARKS=ON)
suite_build dense_scoring_bench dense_loader_bench
bin="$build/benchmarks/dense"
data="$out/dense-data"
mkdir -p "$data"

# Everything the programs print goes into one raw log that report.py reads.
raw="$data/raw.txt"
: > "$raw"
note() { echo "# $*" >> "$raw"; }

# OpenBLAS takes its core type and cache size from the environment when they
# are set. Run every peer without them, so that OpenBLAS picks its kernel for
# this CPU itself, the same one in our process and in numpy's.
for v in OPENBLAS_CORETYPE OPENBLAS_L2_SIZE; do
  if [[ -n "${!v:-}" ]]; then note "$v=${!v} was set; unset for this run"; fi
done
peers=(env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE)

note "compiler: $(gcc --version | head -1)"
note "timings: single thread, one process at a time, methods interleaved within each repetition"
[[ -n "$quick" ]] && note "quick run"
# The data caches of core 0 as the kernel reports them (the report tells from
# them which cases lie in a cache and which are read from memory).
for c in /sys/devices/system/cpu/cpu0/cache/index*; do
  [[ -r "$c/size" && "$(cat "$c/type")" != Instruction ]] || continue
  size=$(cat "$c/size")
  case "$size" in *K) size=$(( ${size%K} << 10 )) ;; *M) size=$(( ${size%M} << 20 )) ;; esac
  note "cache: L$(cat "$c/level") $size bytes, shared by cpus $(cat "$c/shared_cpu_list")"
done

echo "dense: scoring ..."
"${peers[@]}" "$bin/dense_scoring_bench" $quick >> "$raw"
"${peers[@]}" "$python" "$here/numpy_bench.py" info >> "$raw"
"${peers[@]}" "$python" "$here/numpy_bench.py" scoring $quick >> "$raw"

# Loader files: about 500 MB each (50 MB with --quick), 100 values a line.
if [[ -n "$quick" ]]; then scale=10; else scale=1; fi
make_file() {  # name format points seed
  local file="$data/$1"
  if [[ ! -s "$file" ]]; then
    echo "dense: writing $file ..."
    "$bin/dense_loader_bench" generate "$file.tmp" "$2" "$3" 100 "$4"
    mv "$file.tmp" "$file"
  fi
}
g17="test-%.17g-$scale.txt"
f6="test-%.6f-$scale.txt"
make_file "$g17" %.17g $((241000 / scale)) 17
make_file "$f6" %.6f $((497000 / scale)) 6

# Rounds of one load by each loader, one after the other, so that a swing in
# the machine's load reaches every loader alike; the report pairs them.
rounds=5
for f in "$g17" "$f6"; do
  echo "dense: loading $f ($rounds rounds) ..."
  "$bin/dense_loader_bench" check "$data/$f" >> "$raw"
  for _ in $(seq "$rounds"); do
    "$bin/dense_loader_bench" time "$data/$f" fscanf 1 >> "$raw"
    "$bin/dense_loader_bench" time "$data/$f" ours 1 >> "$raw"
    "${peers[@]}" "$python" "$here/numpy_bench.py" loadtxt "$data/$f" 1 >> "$raw"
  done
done

# Our loader on 1, 2, 4, 8 and all threads (the scoring stays on one); each
# round loads the file once on every count.
for f in "$g17" "$f6"; do
  echo "dense: loading $f on several threads ($rounds rounds) ..."
  for _ in $(seq "$rounds"); do
    for t in 1 2 4 8 all; do
      "$bin/dense_loader_bench" time "$data/$f" "ours-t$t" 1 >> "$raw"
    done
  done
done

"$python" "$here/report.py" "$raw" "$out"
suite_done
