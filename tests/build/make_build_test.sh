#!/usr/bin/env bash
# make.m, run at the Octave prompt in a fresh copy of the project, builds
# every module of manifest.txt and puts them with their help files and the
# manifest's m-file functions in out/octave/. make.m itself parses in MATLAB.
#   make_build_test.sh SOURCE_ROOT COPY
set -euo pipefail
src="$1"
copy="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

rm -rf "$copy"
mkdir -p "$copy/home"
# What a user's checkout holds that make.m reads: no CMake build in it.
cp -r "$src/make.m" "$src/manifest.txt" "$src/mex" "$src/kernels" "$src/functions" \
      "$src/examples" "$src/COPYING" "$copy/"
source "$src/scripts/manifest.sh"
read_manifest "$copy"

cd "$copy"
status=0
HOME="$copy/home" octave-cli --no-init-file --no-history --quiet \
  --eval "make" >"$copy/make.log" 2>&1 || status=$?
cat "$copy/make.log"

fail() { echo "FAIL: $*" >&2; exit 1; }
# Octave-only syntax would stop MATLAB from reading the files at all.
/usr/bin/python3 "$here/matlab_syntax_check.py" make.m "${manifest_functions[@]}" ||
  fail "make.m or an m-file function uses syntax MATLAB cannot parse"
grep -q "make: the modules are in $copy/out/octave" "$copy/make.log" ||
  fail "make did not finish (exit status $status)"
for module in sparsecluster treeroute Prediction; do
  [[ -n "${module_gateway[$module]:-}" ]] || fail "the manifest has no module $module"
done
for module in "${manifest_modules[@]}"; do
  [[ -s "out/octave/$module.mex" ]] || fail "out/octave/$module.mex was not built"
  help_file="${module_gateway[$module]%.cpp}.m"
  cmp -s "$help_file" "out/octave/$module.m" || fail "out/octave/$module.m is not the help file"
done
# A module exports its entry point alone, and unloads when it is cleared.
module_files=()
for module in "${manifest_modules[@]}"; do module_files+=("out/octave/$module.mex"); done
bash "$src/tests/modules/host/check_module_exports.sh" --octave "${module_files[@]}" ||
  fail "a module exports more than mexFunction, or holds a symbol unique to the process"
bash "$src/tests/modules/host/module_reload_test.sh" "$src" octave-cli "$copy/reload" out/octave ||
  fail "a module of make.m's build does not unload"
for f in "${manifest_functions[@]}"; do
  dest="out/octave/$(basename "$f")"
  if [[ "$f" == */private/* ]]; then dest="out/octave/private/$(basename "$f")"; fi
  cmp -s "$f" "$dest" || fail "$dest is not $f"
done
# The flags reach the compiler: no fused multiply-add anywhere in the kernels.
for module in "${manifest_modules[@]}"; do
  if objdump -d --no-show-raw-insn "out/octave/$module.mex" | grep -Eq '\svfn?m(add|sub)[0-9]{3}'; then
    fail "$module.mex contains fused multiply-add instructions"
  fi
done
# The functions find their private/ helpers beside the modules, and make
# clean removes the folder, private/ included. The tests that follow use
# the build, so it is put back.
cp -r out/octave "$copy/kept"
HOME="$copy/home" octave-cli --no-init-file --no-history --quiet --eval \
  "addpath(fullfile(pwd, 'out', 'octave')); disp(mat2str(sparsekmeans(sparse([0 0; 0 1; 10 0; 10 1]), 2, 'Start', [0 0; 10 0])')); make clean" \
  >"$copy/clean.log" 2>&1 || true
grep -qx '\[1 1 2 2\]' "$copy/clean.log" ||
  fail "sparsekmeans from out/octave does not run: $(cat "$copy/clean.log")"
[[ ! -e out/octave ]] || fail "make clean left out/octave: $(ls -R out/octave)"
mv "$copy/kept" out/octave
echo "make.m built ${manifest_modules[*]} in $copy/out/octave"
