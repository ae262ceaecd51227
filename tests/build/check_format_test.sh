#!/usr/bin/env bash
# scripts/check_format.sh passes a source laid out as .clang-format says and
# names, with status 1, one that is not.
#   check_format_test.sh SOURCE_ROOT WORK
set -euo pipefail
src="$1"
work="$2"
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"
printf 'int twice(int x) {\n    return 2 * x;\n}\n' >"$work/good.cpp"
clang-format --style="file:$src/.clang-format" -i "$work/good.cpp"
printf 'int  twice( int x ){return 2*x;}\n' >"$work/bad.cpp"

out="$(bash "$src/scripts/check_format.sh" "$work/good.cpp")" || fail "a formatted file was refused: $out"
status=0
out="$(bash "$src/scripts/check_format.sh" "$work/good.cpp" "$work/bad.cpp")" || status=$?
[[ $status -eq 1 ]] || fail "exit status $status for a file that differs"
[[ "$out" == *"1 of 2 files differ"*"$work/bad.cpp"* && "$out" != *good.cpp* ]] ||
  fail "the listing is: $out"
echo "check_format.sh passes the formatted file and lists the other"
