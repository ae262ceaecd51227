#!/usr/bin/env bash
# scripts/package.sh makes a tarball that pkg install builds and installs
# into a prefix of its own; after pkg load the three functions work, their
# help is there and the worked example runs. With REFERENCE_DIR, their
# results must equal those of the modules there (the CMake build's) bit for
# bit.
#   package_test.sh SOURCE_ROOT WORK SMOKE_TEST_FILE [REFERENCE_DIR]
set -euo pipefail
src="$1"
work="$2"
smoke="$3"
reference="${4:-}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

rm -rf "$work"
mkdir -p "$work/home" "$work/prefix"
bash "$src/scripts/package.sh" -o "$work"
tarball="$(ls "$work"/fastpredict-*.tar.gz)"

fail() { echo "FAIL: $*" >&2; exit 1; }
listing="$(tar -tzf "$tarball")"
for f in DESCRIPTION COPYING INDEX src/Makefile \
         inst/sparsecluster.m inst/treeroute.m inst/Prediction.m inst/worked_example.m \
         src/mex/sparsecluster.cpp src/mex/treeroute.cpp src/mex/Prediction.cpp; do
  grep -qx "fastpredict/$f" <<<"$listing" || fail "the tarball lacks $f"
done
# Every kernel source goes in, the SIMD paths too.
for f in "$src"/kernels/*.cpp; do
  grep -qx "fastpredict/src/kernels/$(basename "$f")" <<<"$listing" ||
    fail "the tarball lacks kernels/$(basename "$f")"
done

# The install and the smoke test in one Octave session, with a HOME and a
# package prefix of their own so no user setting is read or changed.
marker="package-test-summary"
code="
pkg prefix '$work/prefix' '$work/prefix';
pkg local_list '$work/prefix/octave_packages';
pkg install -local '$tarball';
pkg load fastpredict;
installed = pkg ('list', 'fastpredict');
printf ('installed %s %s in %s\n', installed{1}.name, installed{1}.version, installed{1}.dir);
printf ('sparsecluster from %s\n', which ('sparsecluster'));
[passed, total] = test ('$smoke', 'quiet', stdout);
printf ('\n$marker %d %d\n', passed, total);
addpath ('$here');
results_fingerprint ('$work/fingerprint.txt');
r = worked_example ('data', 'generated', 'points', 300, 'features', 40, 'depth', 2, ...
                    'slice', 50, 'experiments', 1);
printf ('package-example %s %.6f\n', which ('worked_example'), r.match_built);
"
status=0
(cd "$work" && HOME="$work/home" octave-cli --no-init-file --no-history --quiet \
   --eval "$code") >"$work/octave.log" 2>&1 || status=$?
cat "$work/octave.log"

grep -q "installed fastpredict 1.0.0 in $work/prefix" "$work/octave.log" ||
  fail "the package was not installed into the prefix (exit status $status)"
grep -Eq "sparsecluster from $work/prefix/.*sparsecluster\.mex" "$work/octave.log" ||
  fail "sparsecluster does not come from the installed package"
summary="$(grep -Eo "$marker [0-9]+ [0-9]+" "$work/octave.log" || true)"
[[ -n "$summary" ]] || fail "no test summary (exit status $status)"
read -r _ passed total <<<"$summary"
[[ $total -gt 0 && $passed -eq $total ]] || fail "$passed of $total smoke tests passed"
[[ ! -e "$work/home/.octave_packages" ]] || fail "the user's package list was written"
grep -Eq "^package-example $work/prefix/.*worked_example\.m 1\.000000$" "$work/octave.log" ||
  fail "the package's worked_example did not run"
echo "the package installs, loads and passes $passed of $total smoke tests"
if [[ -n "$reference" ]]; then
  bash "$here/same_results_test.sh" octave-cli "$reference" "$work/same" \
    --fingerprint "$work/fingerprint.txt"
fi
