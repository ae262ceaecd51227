#!/usr/bin/env bash
# scripts/package.sh makes a tarball of exactly the manifest's sources that
# pkg install builds and installs into a prefix of its own; after pkg load
# the modules and functions work, their help is there, pkg describe
# describes the package and lists what users call (the internal helpers are
# installed and work but are not listed, and their help says they are
# internal) and the worked example runs. With REFERENCE_DIR, the
# modules' results must equal those of the modules there (the CMake
# build's) bit for bit.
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
source "$src/scripts/manifest.sh"
read_manifest "$src"
listing="$(tar -tzf "$tarball")"
expected=(DESCRIPTION COPYING INDEX src/Makefile inst/worked_example.m)
for module in "${manifest_modules[@]}"; do
  expected+=("inst/$module.m")
  while IFS= read -r f; do expected+=("src/$f"); done < <(module_sources "$module")
done
for f in "${manifest_functions[@]}"; do
  if [[ "$f" == */private/* ]]; then
    expected+=("inst/private/$(basename "$f")")
  else
    expected+=("inst/$(basename "$f")")
  fi
done
for f in "${expected[@]}"; do
  grep -qx "fastpredict/$f" <<<"$listing" || fail "the tarball lacks $f"
done
# The package compiles the manifest's sources and nothing else.
while IFS= read -r f; do
  printf '%s\n' "${expected[@]}" | grep -qx "${f#fastpredict/}" ||
    fail "the tarball holds $f, which no module lists"
done < <(grep -E '\.cpp$' <<<"$listing")
# Each field on one line: pkg joins continuation lines with two blanks.
tar -xzOf "$tarball" fastpredict/DESCRIPTION >"$work/DESCRIPTION"
! grep -q '^[[:space:]]' "$work/DESCRIPTION" || fail "DESCRIPTION has a continuation line"
grep -q '^Depends: octave (>= ' "$work/DESCRIPTION" || fail "DESCRIPTION has no Depends line"

# The helper module that sparsekmeans, sparseassign and treebuild call,
# which users do not. Their checks in inst/private/ are in no index and on
# no path.
internal=(sparsekmeans_mex)
private=()
for f in "${manifest_functions[@]}"; do
  [[ "$f" == */private/* ]] && private+=("$(basename "$f" .m)")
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
printf ('densebench_write from %s\n', which ('densebench_write'));
desc = pkg ('describe', '-verbose', 'fastpredict');
printf ('package-describe-name %s\n', desc{1}.name);
printf ('package-describe-description %s\n', desc{1}.description);
printf ('package-describe-depends %s %s %s\n', desc{1}.depends{1}.package, ...
        desc{1}.depends{1}.operator, desc{1}.depends{1}.version);
provided = cellfun (@(c) c.functions, desc{1}.provides, 'UniformOutput', false);
printf ('package-describe-functions %s\n', strjoin (sort ([provided{:}]), ' '));
for name = {$(printf "'%s', " "${private[@]}")}
  printf ('package-private %s %d\n', name{1}, exist (name{1}));
endfor
for name = {$(printf "'%s', " "${internal[@]}")}
  printf ('package-internal %s %s %d\n', name{1}, which (name{1}), ...
          ! isempty (strfind (get_help_text (name{1}), 'Internal:')));
endfor
% sparsekmeans runs through both helpers.
printf ('package-sparsekmeans %s\n', ...
        mat2str (sparsekmeans (sparse ([0 0; 0 1; 10 0; 10 1]), 2, 'Start', [0 0; 10 0])'));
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

version="$(sed -n 's/^#define FASTPREDICT_VERSION "\(.*\)"$/\1/p' "$src/kernels/fastpredict_version.h")"
[[ "$tarball" == "$work/fastpredict-$version.tar.gz" ]] || fail "the tarball is $tarball, not of version $version"
grep -q "installed fastpredict $version in $work/prefix" "$work/octave.log" ||
  fail "the package was not installed into the prefix (exit status $status)"
grep -Eq "sparsecluster from $work/prefix/.*sparsecluster\.mex" "$work/octave.log" ||
  fail "sparsecluster does not come from the installed package"
# The installed modules export their entry point alone and unload when
# they are cleared.
installed_dir="$(dirname "$(sed -n 's/^sparsecluster from //p' "$work/octave.log")")"
module_files=()
for module in "${manifest_modules[@]}"; do module_files+=("$installed_dir/$module.mex"); done
bash "$src/tests/modules/host/check_module_exports.sh" --octave "${module_files[@]}" ||
  fail "an installed module exports more than mexFunction, or holds a symbol unique to the process"
bash "$src/tests/modules/host/module_reload_test.sh" "$src" octave-cli "$work/reload" "$installed_dir" ||
  fail "an installed module does not unload"
summary="$(grep -Eo "$marker [0-9]+ [0-9]+" "$work/octave.log" || true)"
[[ -n "$summary" ]] || fail "no test summary (exit status $status)"
read -r _ passed total <<<"$summary"
[[ $total -gt 0 && $passed -eq $total ]] || fail "$passed of $total smoke tests passed"
grep -Eq "densebench_write from $work/prefix/.*densebench_write\.m" "$work/octave.log" ||
  fail "densebench_write does not come from the installed package"
# pkg describe reads the installed DESCRIPTION and INDEX.
grep -qx "package-describe-name fastpredict" "$work/octave.log" || fail "pkg describe failed"
description="$(sed -n 's/^package-describe-description //p' "$work/octave.log")"
[[ "$description" == "MEX modules for large sparse data: "*"Results repeat bit for bit." ]] ||
  fail "pkg describe gives the description \"$description\""
[[ "$description" != *"  "* ]] || fail "the description holds a double blank: \"$description\""
grep -qx "package-describe-depends octave >= 7.1.0" "$work/octave.log" ||
  fail "pkg describe does not give the Depends line"
provided="$(sed -n 's/^package-describe-functions //p' "$work/octave.log")"
for f in "${manifest_modules[@]}" "${manifest_functions[@]}"; do
  [[ "$f" == */private/* ]] && continue
  f="$(basename "$f" .m)"
  if [[ " ${internal[*]} " == *" $f "* ]]; then
    [[ " $provided " != *" $f "* ]] || fail "pkg describe lists the internal helper $f"
  else
    [[ " $provided " == *" $f "* ]] || fail "pkg describe does not list $f (it lists: $provided)"
  fi
done
for f in "${private[@]}"; do
  grep -qx "package-private $f 0" "$work/octave.log" ||
    fail "the private helper $f is visible outside the package's functions"
  [[ " $provided " != *" $f "* ]] || fail "pkg describe lists the private helper $f"
done
for f in "${internal[@]}"; do
  grep -Eq "^package-internal $f $work/prefix/.*$f\.(mex|m) 1$" "$work/octave.log" ||
    fail "the internal helper $f is not installed, or its help does not say it is internal"
done
grep -qx "package-sparsekmeans \[1 1 2 2\]" "$work/octave.log" ||
  fail "the package's sparsekmeans does not run"
[[ ! -e "$work/home/.octave_packages" ]] || fail "the user's package list was written"
grep -Eq "^package-example $work/prefix/.*worked_example\.m 1\.000000$" "$work/octave.log" ||
  fail "the package's worked_example did not run"
echo "the package installs, loads and passes $passed of $total smoke tests"
if [[ -n "$reference" ]]; then
  bash "$here/same_results_test.sh" octave-cli "$reference" "$work/same" \
    --fingerprint "$work/fingerprint.txt"
fi
