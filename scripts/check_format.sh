#!/usr/bin/env bash
# Checks that every tracked C++ source (*.cpp, *.h; not the fuzz corpus) is
# laid out as .clang-format says. Prints the files that are not and exits
# with status 1; exits 0 when all are.
#   scripts/check_format.sh           every tracked source
#   scripts/check_format.sh FILE...   only these
# To lay a file out: clang-format -i FILE (Debian's clang-format).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
command -v clang-format >/dev/null ||
  { echo "check_format: clang-format is not installed (apt-get install clang-format)" >&2; exit 2; }

if [[ $# -gt 0 ]]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h' ':!:fuzz/corpus/*')
fi
[[ ${#files[@]} -gt 0 ]] || { echo "check_format: no sources to check" >&2; exit 2; }

# A .clang-format that clang-format cannot read would fail every file.
clang-format --style="file:$root/.clang-format" --dump-config >/dev/null ||
  { echo "check_format: clang-format cannot read .clang-format" >&2; exit 2; }

differ=()
for f in "${files[@]}"; do
  if ! clang-format --style="file:$root/.clang-format" --dry-run --Werror "$f" >/dev/null 2>&1; then
    differ+=("$f")
  fi
done
if [[ ${#differ[@]} -gt 0 ]]; then
  echo "check_format: ${#differ[@]} of ${#files[@]} files differ from .clang-format:"
  printf '  %s\n' "${differ[@]}"
  exit 1
fi
echo "check_format: all ${#files[@]} files follow .clang-format"
