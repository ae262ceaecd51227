#!/bin/sh
# Every program of this build with tests labelled "threaded" is named with
# threaded_test_programs() (tests/CMakeLists.txt), so that scripts/tsan.sh,
# which builds only those, runs all of the label's tests.
#
#   check_threaded_registered.sh <build folder> <file of the named programs>
set -eu
build="$1"
named="$2"
labelled="$(ctest --test-dir "$build" -L threaded --show-only=json-v1 | python3 -c '
import json, os, sys
build = os.path.realpath(sys.argv[1])
for t in json.load(sys.stdin)["tests"]:
    cmd = t.get("command") or []
    # Programs of this build only (not python3, sh or octave-cli).
    if cmd and os.path.realpath(cmd[0]).startswith(build + os.sep):
        print(os.path.realpath(cmd[0]))' "$build" | sort -u)"
if [ -z "$labelled" ]; then
    echo "no test is labelled threaded"
    exit 1
fi
missing=""
for program in $labelled; do
    found=0
    while IFS= read -r line; do
        [ -n "$line" ] && [ "$(realpath "$line")" = "$program" ] && found=1
    done <"$named"
    [ "$found" = 1 ] || missing="$missing $program"
done
if [ -n "$missing" ]; then
    echo "tests labelled threaded, but their programs are not named with threaded_test_programs():$missing"
    exit 1
fi
echo "every program with threaded tests is named:" $labelled
