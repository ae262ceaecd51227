#!/usr/bin/env bash
# Configures and builds the toolkit in ./build (or $BUILD_DIR). The compiler's
# output goes to build.log in that folder and is shown only when a step fails.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
mkdir -p "$build"
log="$build/build.log"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release "$@" &&
       cmake --build "$build" -j"$(nproc)"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "build: failed; the full log is $log" >&2
  exit 1
fi
echo "build: done in $build"
