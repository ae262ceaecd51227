#!/usr/bin/env bash
# A gateway that does not compile stops make.m with an error that names the
# module, and nothing is left claiming to be that module. An unknown module
# name is refused, make clean removes the output folder, and a manifest line
# naming an unknown kernel is refused with its place.
#   make_failure_test.sh SOURCE_ROOT COPY
set -euo pipefail
src="$1"
copy="$2"

rm -rf "$copy"
mkdir -p "$copy/home"
cp -r "$src/make.m" "$src/manifest.txt" "$src/mex" "$src/kernels" "$src/functions" "$copy/"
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
source "$src/scripts/manifest.sh"
read_manifest "$src"
names="$(printf '%s, ' "${manifest_modules[@]}")"
grep -qF "make: unknown module \"trees\"; the modules are ${names%, }" other.log ||
  fail "an unknown module name was not refused"
[[ ! -e out/octave ]] || fail "make clean left out/octave"
echo "make.m stopped at the broken gateway, refused an unknown name and cleaned up"

# A manifest line make cannot follow is an error that names the line.
rm -rf "$copy.manifest"
cp -r "$copy" "$copy.manifest"
echo "module broken mex/treeroute.cpp nosuchkernel" >>"$copy.manifest/manifest.txt"
lines="$(wc -l <"$copy.manifest/manifest.txt")"
HOME="$copy/home" octave-cli --no-init-file --no-history --quiet \
  --eval "cd('$copy.manifest'); try, make, catch err, printf('%s|%s\n', err.identifier, err.message), end" \
  >"$copy/manifest.log" 2>&1 </dev/null || true
cat "$copy/manifest.log"
grep -qF "make:manifest|make: $copy.manifest/manifest.txt:$lines: module broken: no kernel nosuchkernel is declared" \
  "$copy/manifest.log" || fail "a module with an unknown kernel was not refused with its line"
echo "make.m refused a manifest line naming an unknown kernel"

# Without the flags line make.m builds nothing: a module built with other
# flags would give other bits.
rm -rf "$copy.rules"
cp -r "$copy" "$copy.rules"
sed -i '/^flags /d' "$copy.rules/manifest.txt"
HOME="$copy/home" octave-cli --no-init-file --no-history --quiet \
  --eval "cd('$copy.rules'); try, make, catch err, printf('%s|%s\n', err.identifier, err.message), end" \
  >"$copy/rules.log" 2>&1 </dev/null || true
cat "$copy/rules.log"
grep -qF "make:manifest|make: $copy.rules/manifest.txt: no \"flags\" line" "$copy/rules.log" ||
  fail "a manifest without its flags line was not refused"
[[ ! -e "$copy.rules/out/octave/sparsecluster.mex" ]] || fail "make built a module without the flags"
echo "make.m refused a manifest without its flags line"
