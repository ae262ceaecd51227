#!/usr/bin/env bash
# Two builds of the modules give the same results bit for bit: the modules in
# DIR and the reference modules in REFERENCE_DIR write the same
# results_fingerprint. With --fingerprint FILE, DIR's fingerprint is taken
# as already written to FILE.
#   same_results_test.sh OCTAVE_CLI REFERENCE_DIR WORK (DIR | --fingerprint FILE)
set -euo pipefail
octave="$1"
reference="$2"
work="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
mkdir -p "$work"

fingerprint() {
  rm -f "$2"
  (cd "$work" && HOME="$work" "$octave" --no-init-file --no-history --quiet \
     --eval "addpath('$1'); addpath('$here'); results_fingerprint('$2');") \
    >"$work/octave.log" 2>&1 || true
  [[ -s "$2" ]] || { cat "$work/octave.log" >&2; echo "FAIL: no fingerprint from $1" >&2; exit 1; }
}
if [[ "$4" == "--fingerprint" ]]; then
  subject="$5"
  [[ -s "$subject" ]] || { echo "FAIL: no fingerprint in $subject" >&2; exit 1; }
else
  subject="$work/modules.txt"
  fingerprint "$4" "$subject"
fi
fingerprint "$reference" "$work/reference.txt"
if ! cmp -s "$subject" "$work/reference.txt"; then
  diff "$subject" "$work/reference.txt" | head -20 >&2 || true
  echo "FAIL: the results differ from those of the modules in $reference" >&2
  exit 1
fi
echo "the same results, bit for bit, as the modules in $reference ($(grep -c . "$subject") lines)"
