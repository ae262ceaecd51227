#!/usr/bin/env bash
# Checks that each module file given exports exactly one symbol,
# mexFunction, at version MEX, and holds no symbol unique to the process
# (nm's "u": GCC's binding for the statics of inline functions and inline
# variables of default visibility, which keeps a module mapped after the
# host unloads it). A module for the stand-in host must need libmx.so and
# libmex.so too; one for GNU Octave (--octave) links no host library.
#   check_module_exports.sh [--octave] <module file>...
set -uo pipefail
octave=0
if [[ ${1:-} == --octave ]]; then octave=1; shift; fi
[[ $# -gt 0 ]] || { echo "no module files given"; exit 1; }
status=0
for module in "$@"; do
  ok=1
  if [[ ! -f $module ]]; then
    echo "FAIL $module: missing"; status=1; continue
  fi
  # Defined dynamic symbols, with their versions; the version node's own
  # ABS symbol that older linkers emit does not count.
  exported=$(readelf --dyn-syms --wide "$module" |
             awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && $8 != "" && !($7 == "ABS" && $8 == "MEX") {print $8}' |
             sort)
  if [[ $exported != "mexFunction@@MEX" ]]; then
    echo "FAIL $module: exports"; echo "$exported" | sed 's/^/    /'; ok=0
  fi
  unique=$(nm -C "$module" | awk '$2 == "u"')
  if [[ -n $unique ]]; then
    echo "FAIL $module: symbols unique to the process"; echo "$unique" | sed 's/^/    /'; ok=0
  fi
  if [[ $octave -eq 0 ]]; then
    needed=$(readelf --dynamic --wide "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    for lib in libmx.so libmex.so; do
      if ! grep -qx "$lib" <<<"$needed"; then
        echo "FAIL $module: does not need $lib"; ok=0
      fi
    done
  fi
  if [[ $ok -eq 1 ]]; then echo "ok   $module"; else status=1; fi
done
exit $status
