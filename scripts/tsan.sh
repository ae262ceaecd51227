#!/usr/bin/env bash
# Builds the test programs of threaded code with ThreadSanitizer in
# $TSAN_BUILD_DIR (default ./build-tsan; configured here, so a fresh clone
# works) and runs the tests labelled "threaded" there: the thread count and
# parallel runner, the interrupt probe through the stand-in host, and the
# tests of every threaded kernel (a test joins by getting the label, e.g.
# gtest_discover_tests(<test> PROPERTIES LABELS threaded), and its program
# by threaded_test_programs(<target>) in its CMakeLists.txt). Only those
# programs and what they need are built (the target threaded_tests), which
# keeps the run short. A race or other report fails the run, but for the
# suppressions in scripts/tsan.supp (each with its reason).
#
# Octave is left out of this build, as in scripts/sanitize.sh: a sanitized
# module cannot be loaded into an unsanitized octave-cli.
#
# Environment: JOBS (default: the number of cores).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${JOBS:-$(nproc)}"
build="${TSAN_BUILD_DIR:-$root/build-tsan}"

echo "tsan: building with thread in $build"
mkdir -p "$build"
log="$build/build.log"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSANITIZE=thread \
         -DMKOCTFILE=MKOCTFILE-NOTFOUND -DOCTAVE_CLI=OCTAVE_CLI-NOTFOUND &&
       cmake --build "$build" -j"$jobs" --target threaded_tests; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "tsan: build failed; the full log is $log" >&2
    exit 1
fi
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 900 -L threaded
