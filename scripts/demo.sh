#!/usr/bin/env bash
# Sets up, builds and runs densebench on the bundled sample data.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
build="${BUILD_DIR:-$root/build}"
"$build/bench/densebench" "$root/data/sample/test.txt" "$root/data/sample/model.txt" 5
