#!/usr/bin/env bash
# A gateway that does not compile stops make.m with an error that names the
# module, and nothing is left claiming to be that module. An unknown module
# name is refused, and make clean removes the output folder.
#   make_failure_test.sh SOURCE_ROOT COPY
set -euo pipefail
src="$1"
copy="$2"

rm -rf "$copy"
mkdir -p "$copy/home"
cp -r "$src/make.m" "$src/mex" "$src/kernels" "$src/experiments" "$copy/"
echo '#error this gateway is broken on purpose' >>"$copy/mex/treeroute.cpp"

cd "$copy"
status=0
HOME="$copy/home" octave-cli --no-init-file --no-history --quiet \
  --eval "make" >"$copy/make.log" 2>&1 || status=$?
cat "$copy/make.log"

fail() { echo "FAIL: $*" >&2; exit 1; }
[[ $status -ne 0 ]] || fail "make returned status 0 after a failed build"
grep -q "error: make: building treeroute failed" make.log ||
  fail "no error naming treeroute"
grep -q "this gateway is broken on purpose" make.log ||
  fail "the compiler's message was not shown"
[[ ! -e out/octave/treeroute.mex ]] || fail "a treeroute.mex was left behind"
# The modules before it were built; make stopped at the failure.
[[ -s out/octave/sparsecluster.mex ]] || fail "sparsecluster, built before treeroute, is missing"
[[ ! -e out/octave/Prediction.mex ]] || fail "make went on after the failure"

# The other answers of make: an unknown name, and clean.
HOME="$copy/home" octave-cli --no-init-file --no-history --quiet \
  --eval "try, make trees, catch err, disp(err.message), end; make clean" \
  >"$copy/other.log" 2>&1 </dev/null || true
cat "$copy/other.log"
grep -q 'make: unknown module "trees"; the modules are sparsecluster, treeroute, Prediction' other.log ||
  fail "an unknown module name was not refused"
[[ ! -e out/octave ]] || fail "make clean left out/octave"
echo "make.m stopped at the broken gateway, refused an unknown name and cleaned up"
