#!/usr/bin/env bash
# Builds the Python package (python/) from the current sources into a venv
# of Debian's python3 with the system's site packages (numpy, scipy,
# scikit-learn, pytest), and prints the venv's python.
#   scripts/python_package.sh [BUILD_DIR]    venv in BUILD_DIR/python/venv
#                                            (default ./build)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build=$(realpath -m "${1:-${BUILD_DIR:-$root/build}}")
venv="$build/python/venv"
mkdir -p "$build/python"
if [[ ! -x "$venv/bin/python" ]]; then
  /usr/bin/python3 -m venv --system-site-packages "$venv" >&2
fi
"$venv/bin/python" -m pip install --quiet --no-build-isolation --no-deps --no-index \
  --disable-pip-version-check "$root/python" >&2
echo "$venv/bin/python"
