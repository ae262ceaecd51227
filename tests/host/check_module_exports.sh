#!/usr/bin/env bash
# Checks that each module file given exports exactly one symbol,
# mexFunction, at version MEX, and needs libmx.so and libmex.so.
#   check_module_exports.sh <module.mexa64>...
set -uo pipefail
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
  needed=$(readelf --dynamic --wide "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  for lib in libmx.so libmex.so; do
    if ! grep -qx "$lib" <<<"$needed"; then
      echo "FAIL $module: does not need $lib"; ok=0
    fi
  done
  if [[ $ok -eq 1 ]]; then echo "ok   $module"; else status=1; fi
done
exit $status
