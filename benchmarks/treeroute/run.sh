#!/usr/bin/env bash
# The tree-routing benchmark in one command: builds the timing harness and
# the Octave module, generates the data (about 3 GB under the build folder,
# kept for later runs), times every implementation and writes
# <build>/treeroute-bench/results.md, raw.tsv and results.png.
# Options are passed to run.py (--depths, --reps, --slow-reps).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
targets=(treeroute_bench)
if command -v octave-cli >/dev/null && command -v mkoctfile >/dev/null; then
  targets+=(treeroute_octave)
fi
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"
# Debian's python3 has numpy, scipy and matplotlib (python3-numpy,
# python3-scipy, python3-matplotlib).
exec /usr/bin/python3 "$root/benchmarks/treeroute/run.py" --build "$build" "$@"
