#!/usr/bin/env bash
# Sets up, builds and runs densebench on the bundled sample data, then the
# worked example of the modules in GNU Octave.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
build="${BUILD_DIR:-$root/build}"
"$build/densebench/densebench" "$root/data/sample/test.txt" "$root/data/sample/model.txt" 5

# The worked example, with the Octave modules of the build above (make.m at
# the Octave prompt builds the same ones without CMake): first on the real
# sparse matrix that Octave ships, then on larger generated data.
echo
echo "== worked example: examples/worked_example.m in GNU Octave =="
code="
addpath('$build/mex/octave');
addpath('$root/examples');
worked_example();
fprintf('\\n== the same at a larger size, on generated data ==\\n\\n');
worked_example('data', 'generated', 'points', 100000, 'features', 5000, 'depth', 5);
disp('== worked example done ==');
"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
# octave-cli may print one known line on standard error while it exits,
# after a clean run; only the example's own last line tells success.
octave-cli --no-init-file --no-history --quiet --eval "$code" \
  2> >(grep -v "ignoring const execution_exception& while preparing to exit" >&2) | tee "$log" || true
grep -q "^== worked example done ==$" "$log" || { echo "demo: the worked example failed" >&2; exit 1; }
