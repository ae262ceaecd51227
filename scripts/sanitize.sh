#!/usr/bin/env bash
# Runs the C++ test suite under the sanitizers, and the module tests through
# the stand-in host under valgrind memcheck.
#
#   scripts/sanitize.sh             both, sanitizers first
#   scripts/sanitize.sh asan        AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/sanitize.sh valgrind    valgrind memcheck only
#
# asan: configures and builds the toolkit with -DSANITIZE=address,undefined in
#   $ASAN_BUILD_DIR (default ./build-asan) and runs every CTest test there:
#   kernels, loaders, densebench end to end, the modules through the stand-in
#   host. Octave is left out of this build: a sanitized module cannot be
#   loaded into an unsanitized octave-cli, and the Octave build of the modules
#   would only repeat the normal run.
# valgrind: uses the normal build in $BUILD_DIR (default ./build, built here if
#   missing) and runs every test program that loads modules through the
#   stand-in host (every one that needs libmx.so) under memcheck. Any error,
#   or a block definitely or indirectly lost, fails the run.
#
# Environment: JOBS (default: the number of cores).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${JOBS:-$(nproc)}"
what="${1:-all}"

run_asan() {
    local build="${ASAN_BUILD_DIR:-$root/build-asan}"
    echo "sanitize: building with address,undefined in $build"
    BUILD_DIR="$build" "$root/scripts/build.sh" -DSANITIZE=address,undefined \
        -DMKOCTFILE=MKOCTFILE-NOTFOUND -DOCTAVE_CLI=OCTAVE_CLI-NOTFOUND
    # Leaks count as failures; a sanitizer report ends the process.
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
    ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 900
}

run_valgrind() {
    local build="${BUILD_DIR:-$root/build}"
    if [[ ! -f "$build/CTestTestfile.cmake" ]]; then
        BUILD_DIR="$build" "$root/scripts/build.sh"
    fi
    command -v valgrind >/dev/null || { echo "sanitize: valgrind is not installed" >&2; exit 1; }
    # The test programs CTest knows, each once, with the arguments of its
    # test (a GoogleTest program runs all its tests at once instead).
    mapfile -t programs < <(ctest --test-dir "$build" --show-only=json-v1 |
        /usr/bin/python3 -c '
import json, sys
seen = set()
for t in json.load(sys.stdin)["tests"]:
    cmd = t.get("command") or []
    if cmd and cmd[0] not in seen:
        seen.add(cmd[0])
        print("\t".join([cmd[0]] + [a for a in cmd[1:] if not a.startswith("--gtest_")]))')
    local hosted=()
    for line in "${programs[@]}"; do
        local p="${line%%$'\t'*}"
        [[ -x "$p" && -f "$p" ]] || continue
        if readelf -d "$p" 2>/dev/null | grep -q 'NEEDED.*\[libmx\.so\]'; then
            hosted+=("$line")
        fi
    done
    local logs
    logs="$(mktemp -d)"
    echo "sanitize: valgrind memcheck over ${#hosted[@]} test programs"
    failed=0
    pids=() names=() slots=()
    local i=0
    for line in "${hosted[@]}"; do
        local cmd p
        IFS=$'\t' read -r -a cmd <<<"$line"
        p="${cmd[0]}"
        i=$((i + 1))
        # Run from the program's own folder, as CTest does.
        (cd "$(dirname "$p")" &&
            valgrind --quiet --error-exitcode=99 --leak-check=full \
                --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
                --track-origins=yes --soname-synonyms=somalloc=nouserintercepts \
                --log-file="$logs/$i.valgrind" "${cmd[@]}" >"$logs/$i.out" 2>&1) &
        pids+=($!)
        names+=("$p")
        slots+=("$i")
        # At most $jobs at a time.
        if (( ${#pids[@]} >= jobs )); then wait_one; fi
    done
    while (( ${#pids[@]} > 0 )); do wait_one; done
    rm -rf "$logs"
    if (( failed )); then
        echo "sanitize: valgrind found errors" >&2
        exit 1
    fi
    echo "sanitize: valgrind clean"
}

# Waits for the oldest running valgrind job and reports it.
wait_one() {
    local pid="${pids[0]}" name="${names[0]}" n="${slots[0]}"
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
    slots=("${slots[@]:1}")
    local rc=0
    wait "$pid" || rc=$?
    if (( rc != 0 )); then
        failed=1
        echo "---- $name: exit status $rc" >&2
        tail -n 40 "$logs/$n.out" >&2 || true
        cat "$logs/$n.valgrind" >&2 || true
    else
        echo "  clean: ${name#"$root"/}"
    fi
}

case "$what" in
    all) run_asan; run_valgrind ;;
    asan) run_asan ;;
    valgrind) run_valgrind ;;
    *) echo "usage: scripts/sanitize.sh [all|asan|valgrind]" >&2; exit 2 ;;
esac
