#!/usr/bin/env bash
# manifest.txt reads, and leaves nothing out: every kernel source and every
# gateway in the project is on a line of it, so a new file cannot be left
# out of make.m's and the package's builds while CMake's tests pass. A line
# the builds cannot follow stops both readers (CMake's, the scripts') with
# its place; make.m's answer is checked by make_failure_test.sh.
#   manifest_test.sh SOURCE_ROOT WORK
set -euo pipefail
src="$1"
work="$2"
source "$src/scripts/manifest.sh"
read_manifest "$src"

fail() { echo "FAIL: $*" >&2; failed=1; }
failed=0
listed=" "
for k in "${manifest_kernels[@]}"; do listed+="${kernel_sources[$k]} "; done
for f in "$src"/kernels/*.cpp; do
  f="$(basename "$(dirname "$f")")/$(basename "$f")"
  [[ "$listed" == *" $f "* ]] || fail "$f is in no kernel line of manifest.txt"
done
gateways=" "
for m in "${manifest_modules[@]}"; do gateways+="${module_gateway[$m]} "; done
for f in "$src"/mex/*.cpp; do
  f="mex/$(basename "$f")"
  [[ "$gateways" == *" $f "* ]] || fail "$f is the gateway of no module line of manifest.txt"
done
for f in "$src"/functions/*.m "$src"/functions/private/*.m; do
  f="${f#"$src"/}"
  printf '%s\n' "${manifest_functions[@]}" | grep -qx "$f" ||
    fail "$f is in no function line of manifest.txt"
done

# Broken manifests, each a copy of the real one with one line added (the
# last line), and what the readers must say about it.
broken=(
  "widget foo|unknown entry \"widget\""
  "kernel extra kernels/no_such_file.cpp|kernel extra: no source kernels/no_such_file.cpp"
  "kernel extra kernels/dispatch.cpp needs=later|kernel extra needs later, which is not declared above it"
  "kernel extra kernels/dispatch.cpp speed=fast|unknown option \"speed=fast\" of kernel extra"
  "module extra mex/treeroute.cpp nosuchkernel|module extra: no kernel nosuchkernel is declared"
  "module extra mex/no_such_gateway.cpp dispatch|module extra: no file"
  "function functions/no_such_function.m|no function file functions/no_such_function.m"
  "flags -O3|\"flags\" is given twice"
)
rm -rf "$work"
mkdir -p "$work"
cd "$work"
for entry in "${broken[@]}"; do
  line="${entry%%|*}"
  message="${entry#*|}"
  copy="$work/case"
  rm -rf "$copy"
  mkdir -p "$copy"
  cp -r "$src/manifest.txt" "$src/kernels" "$src/mex" "$src/functions" "$copy/"
  echo "$line" >>"$copy/manifest.txt"
  where="manifest.txt:$(wc -l <"$copy/manifest.txt"): "
  out="$(bash -c 'source "$1/scripts/manifest.sh"; read_manifest "$2"' _ "$src" "$copy" 2>&1)" &&
    fail "the scripts' reader took \"$line\""
  [[ "$out" == *"$where$message"* ]] || fail "the scripts' reader said \"$out\" to \"$line\""
  mkdir -p "$copy/project"
  printf 'cmake_minimum_required(VERSION 3.18)\nproject(manifest_case NONE)\ninclude(%s)\nread_manifest(%s)\n' \
    "$src/cmake/manifest.cmake" "$copy/manifest.txt" >"$copy/project/CMakeLists.txt"
  out="$(cmake -S "$copy/project" -B "$copy/project/build" 2>&1)" &&
    fail "CMake's reader took \"$line\""
  out="$(tr -s ' \n' ' ' <<<"$out")"
  [[ "$out" == *"$where$message"* ]] || fail "CMake's reader said \"$out\" to \"$line\""
done
# CMake also refuses a module that leaves out a kernel its kernels need,
# which make.m and the package would build into a module that cannot load.
copy="$work/case"
rm -rf "$copy"; mkdir -p "$copy/project"
cp -r "$src/manifest.txt" "$src/kernels" "$src/mex" "$src/functions" "$copy/"
echo "module extra mex/treeroute.cpp treeroute" >>"$copy/manifest.txt"
printf 'cmake_minimum_required(VERSION 3.18)\nproject(manifest_case NONE)\ninclude(%s)\nread_manifest(%s)\n' \
  "$src/cmake/manifest.cmake" "$copy/manifest.txt" >"$copy/project/CMakeLists.txt"
out="$(cmake -S "$copy/project" -B "$copy/project/build" 2>&1 | tr -s ' \n' ' ')" || true
[[ "$out" == *"module extra links treeroute, which needs dispatch: add dispatch to the line"* ]] ||
  fail "CMake took a module without a kernel it needs: $out"
# Without a build rule neither reader goes on: a build without the flags
# would give other bits, one without the version script other exports.
for rule in flags exports; do
  rm -rf "$copy"; mkdir -p "$copy/project"
  cp -r "$src/manifest.txt" "$src/kernels" "$src/mex" "$src/functions" "$copy/"
  sed -i "/^$rule /d" "$copy/manifest.txt"
  out="$(bash -c 'source "$1/scripts/manifest.sh"; read_manifest "$2"' _ "$src" "$copy" 2>&1)" &&
    fail "the scripts' reader took a manifest without $rule"
  [[ "$out" == *"manifest.txt: no \"$rule\" line"* ]] || fail "the scripts' reader said \"$out\" without $rule"
  printf 'cmake_minimum_required(VERSION 3.18)\nproject(manifest_case NONE)\ninclude(%s)\nread_manifest(%s)\n' \
    "$src/cmake/manifest.cmake" "$copy/manifest.txt" >"$copy/project/CMakeLists.txt"
  out="$(cmake -S "$copy/project" -B "$copy/project/build" 2>&1 | tr -s ' \n' ' ')" || true
  [[ "$out" == *"manifest.txt: no \"$rule\" line"* ]] || fail "CMake's reader said \"$out\" without $rule"
done
[[ $failed -eq 0 ]] || exit 1
echo "manifest.txt: ${#manifest_kernels[@]} kernels, ${#manifest_modules[@]} modules," \
     "${#manifest_functions[@]} functions, and every source listed"
