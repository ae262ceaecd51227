#!/usr/bin/env bash
# Modules unload and reload in a running GNU Octave. In one session:
#   - each module file in the MODULE_DIRs, called once and cleared
#     ("clear NAME": Octave's way; its "clear mex" clears a name "mex"), is
#     no longer mapped into the process;
#   - with --probe, tests/modules/host/reload_probe.cpp built with manifest.txt's
#     rules returns 1, is rebuilt into the same file to return 2, and after
#     "clear" returns 2.
#   module_reload_test.sh SOURCE_ROOT OCTAVE_CLI WORK [--probe] [MODULE_DIR...]
set -euo pipefail
src="$(cd "$1" && pwd)"
octave_cli="$2"
work="$3"
shift 3
probe=0
if [[ ${1:-} == --probe ]]; then probe=1; shift; fi
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/home" "$work/probe"
code="mapped = @(f) ! isempty (strfind (fileread ('/proc/self/maps'), f));"
checked=0
for dir in "$@"; do
  dir="$(cd "$dir" && pwd)"
  for module in "$dir"/*.mex; do
    [[ -e "$module" ]] || fail "no module files in $dir"
    name="$(basename "$module" .mex)"
    # Any call loads the module; with no arguments each answers at once
    # (a usage text, an error or its report).
    code+="
addpath ('$dir');
try, evalc ('$name ()'); catch, end
printf ('loaded %d $module\n', mapped ('$module'));
clear $name;
printf ('cleared %d $module\n', mapped ('$module'));
rmpath ('$dir');"
    checked=$((checked + 1))
  done
done

if [[ $probe -eq 1 ]]; then
  source "$src/scripts/manifest.sh"
  read_manifest "$src"
  # The build of every toolkit module, as CMake, make.m and the package run
  # it, for the probe's one source.
  cat >"$work/probe/build.sh" <<BUILD
#!/usr/bin/env bash
set -e
cd "$work/probe"
CXXFLAGS="$manifest_flags $manifest_module_flags" mkoctfile --mex $manifest_octave_flags \\
  -Wl,--version-script="$src/$manifest_exports" -I"$src/mex" -I"$src/kernels" \\
  -DPROBE_REVISION="\$1" -o reload_probe.mex "$src/tests/modules/host/reload_probe.cpp"
BUILD
  bash "$work/probe/build.sh" 1 || fail "the probe does not build"
  code+="
addpath ('$work/probe');
printf ('probe first %d\n', reload_probe ());
if system ('bash $work/probe/build.sh 2') != 0, error ('the probe does not rebuild'); end
clear reload_probe;
printf ('probe rebuilt %d\n', reload_probe ());"
fi

status=0
(cd "$work" && HOME="$work/home" "$octave_cli" --no-init-file --no-history --quiet \
   --eval "$code") >"$work/octave.log" 2>&1 || status=$?
cat "$work/octave.log"

failed=0
for dir in "$@"; do
  dir="$(cd "$dir" && pwd)"
  for module in "$dir"/*.mex; do
    grep -qxF "loaded 1 $module" "$work/octave.log" ||
      { echo "FAIL: $module was not loaded (exit status $status)" >&2; failed=1; }
    grep -qxF "cleared 0 $module" "$work/octave.log" ||
      { echo "FAIL: $module stays mapped after clear" >&2; failed=1; }
  done
done
if [[ $probe -eq 1 ]]; then
  grep -qx "probe first 1" "$work/octave.log" ||
    { echo "FAIL: the probe's first build did not run (exit status $status)" >&2; failed=1; }
  grep -qx "probe rebuilt 2" "$work/octave.log" ||
    { echo "FAIL: after clear, the rebuilt probe did not give its new result" >&2; failed=1; }
fi
[[ $failed -eq 0 ]] || exit 1
echo "$checked modules unloaded on clear"; [[ $probe -eq 0 ]] || echo "the rebuilt probe was loaded anew"
