#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and runs each for a bounded
# time.
#
#   scripts/fuzz.sh                  every target for 60 s (the CI run)
#   scripts/fuzz.sh sparsecluster    only the named targets
#   FUZZ_SECONDS=3600 scripts/fuzz.sh      the longer run (see docs/reliability.md)
#
# Environment:
#   FUZZ_SECONDS     seconds per target (default 60)
#   FUZZ_PARALLEL    targets run at the same time, one core each (default:
#                    the number of cores)
#   FUZZ_BUILD_DIR   build folder (default ./build-fuzz)
#
# Each target starts from its seeds in fuzz/corpus/<target> and the inputs
# saved in fuzz/regressions/<target>, and keeps what it learns in
# $FUZZ_BUILD_DIR/corpus/<target>, so repeated runs on one machine go deeper.
# An input that crashes a target, leaks, runs out of memory or times out is
# saved in $FUZZ_BUILD_DIR/findings/<target>/ and fails the run; once the
# fault is fixed, copy it into fuzz/regressions/<target>/, where the normal
# test suite replays it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"
cores="$(nproc)"
parallel="${FUZZ_PARALLEL:-$cores}"
all_targets=(test_data_loader model_loader sparsecluster treeroute prediction sparsekmeans_mex)
if [[ $# -gt 0 ]]; then targets=("$@"); else targets=("${all_targets[@]}"); fi

for tool in clang clang++; do
    command -v "$tool" >/dev/null || { echo "fuzz: $tool is not installed (scripts/setup.sh)" >&2; exit 1; }
done

echo "fuzz: building the targets in $build"
mkdir -p "$build"
if ! { CC=clang CXX=clang++ cmake -S "$root/fuzz" -B "$build" -DCMAKE_BUILD_TYPE=Release &&
       cmake --build "$build" --target fuzz_targets -j"$cores"; } >"$build/build.log" 2>&1; then
    tail -n 40 "$build/build.log" >&2
    echo "fuzz: the build failed (see $build/build.log)" >&2
    exit 1
fi

# Leaks are findings; libFuzzer reports them after the input that caused them.
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

run_target() {
    local t="$1"
    local exe="$build/fuzz_$t" corpus="$build/corpus/$t" findings="$build/findings/$t"
    mkdir -p "$corpus" "$findings"
    local seeds=()
    for dir in "$root/fuzz/corpus/$t" "$root/fuzz/regressions/$t"; do
        [[ -d "$dir" ]] && seeds+=("$dir")
    done
    local dict=()
    [[ -f "$root/fuzz/dict/$t.dict" ]] && dict=(-dict="$root/fuzz/dict/$t.dict")
    [[ "$t" == *_loader && -f "$root/fuzz/dict/loaders.dict" ]] && dict=(-dict="$root/fuzz/dict/loaders.dict")
    local rc=0
    "$exe" "${dict[@]}" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
        -max_len=4096 -print_final_stats=1 -artifact_prefix="$findings/" \
        "$corpus" "${seeds[@]}" >"$build/$t.log" 2>&1 || rc=$?
    echo "$rc" >"$build/$t.status"
}

echo "fuzz: ${#targets[@]} targets, ${seconds} s each, $parallel at a time"
running=0
for t in "${targets[@]}"; do
    [[ -x "$build/fuzz_$t" ]] || { echo "fuzz: no target $t" >&2; exit 1; }
    rm -f "$build/$t.status"
    run_target "$t" &
    running=$((running + 1))
    if (( running >= parallel )); then wait -n || true; running=$((running - 1)); fi
done
wait

failed=0
printf "%-18s %14s %12s  %s\n" target executions "new inputs" result
for t in "${targets[@]}"; do
    rc="$(cat "$build/$t.status" 2>/dev/null || echo 1)"
    execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$t.log" | tail -n1)"
    units="$(find "$build/corpus/$t" -type f | wc -l)"
    if [[ "$rc" == 0 ]]; then
        result=clean
    else
        result="FAILED (status $rc, see $build/$t.log)"
        failed=1
    fi
    printf "%-18s %14s %12s  %s\n" "$t" "${execs:-?}" "$units" "$result"
done
if (( failed )); then
    for t in "${targets[@]}"; do
        [[ "$(cat "$build/$t.status" 2>/dev/null || echo 1)" == 0 ]] && continue
        echo "---- $t" >&2
        grep -E 'FINDING|ERROR|SUMMARY|Test unit written|==[0-9]+==' "$build/$t.log" | head -n 20 >&2 || true
    done
    exit 1
fi
