#!/usr/bin/env bash
# make.m, run at the Octave prompt in a fresh copy of the project, builds the
# three modules and puts them with their help files in out/octave/.
#   make_build_test.sh SOURCE_ROOT COPY
set -euo pipefail
src="$1"
copy="$2"

rm -rf "$copy"
mkdir -p "$copy/home"
# What a user's checkout holds that make.m reads: no CMake build in it.
cp -r "$src/make.m" "$src/mex" "$src/kernels" "$src/experiments" "$src/examples" "$src/COPYING" "$copy/"

cd "$copy"
status=0
HOME="$copy/home" octave-cli --no-init-file --no-history --quiet \
  --eval "make" >"$copy/make.log" 2>&1 || status=$?
cat "$copy/make.log"

fail() { echo "FAIL: $*" >&2; exit 1; }
grep -q "make: the modules are in $copy/out/octave" "$copy/make.log" ||
  fail "make did not finish (exit status $status)"
for module in sparsecluster treeroute Prediction; do
  [[ -s "out/octave/$module.mex" ]] || fail "out/octave/$module.mex was not built"
  cmp -s "mex/$module.m" "out/octave/$module.m" || fail "out/octave/$module.m is not the help file"
  # A module exports its entry point, and the kernel is linked in.
  nm -D --defined-only "out/octave/$module.mex" | grep -qw mexFunction ||
    fail "$module.mex does not export mexFunction"
done
# The flags reach the compiler: no fused multiply-add anywhere in the kernels.
for module in sparsecluster treeroute Prediction; do
  if objdump -d --no-show-raw-insn "out/octave/$module.mex" | grep -Eq '\svfn?m(add|sub)[0-9]{3}'; then
    fail "$module.mex contains fused multiply-add instructions"
  fi
done
echo "make.m built the three modules in $copy/out/octave"
