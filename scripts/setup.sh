#!/usr/bin/env bash
# Installs, from Debian's archive, whatever this toolkit needs and the machine
# lacks. Quiet and quick when nothing is missing.
#   scripts/setup.sh           build and test dependencies
#   scripts/setup.sh --bench   the same plus the benchmark peers
set -euo pipefail

# Building and testing. clang and libclang-rt-dev (the runtimes of its
# sanitizers and libFuzzer, for the clang version Debian's clang is) build
# the fuzz targets (scripts/fuzz.sh); GCC's own sanitizer runtimes come with
# build-essential (scripts/sanitize.sh). python3-sklearn trains the model of
# the model-conversion test (tests/build); clang-format checks the layout
# (scripts/check_format.sh). The Python package (python/) builds with
# setuptools and pybind11 into a venv of Debian's python3 and is tested with
# pytest; pandas lets scikit-learn's estimator checks run their data-frame
# cases; dask and distributed run fastpredict.dask and its cluster tests.
packages=(
  build-essential cmake pkg-config binutils clang-format
  googletest libgtest-dev libgmock-dev
  octave liboctave-dev
  valgrind clang libclang-rt-dev python3 python3-sklearn
  libfast-float-dev
  python3-numpy python3-scipy python3-pandas python3-pytest
  python3-venv python3-pip python3-setuptools python3-wheel
  pybind11-dev python3-pybind11
  python3-dask python3-distributed
)
# Benchmark peers only; densebench and the modules never need them.
# octave-statistics brings the statistics package's kmeans, the peer of
# sparsekmeans in the k-means suite's front-end table.
bench_packages=(
  libopenblas-dev
  python3-matplotlib python3-threadpoolctl octave-statistics
)

if [[ "${1:-}" == "--bench" ]]; then
  packages+=("${bench_packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "setup: installing ${missing[*]}"
sudo=""
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "setup: need root or sudo to install ${missing[*]}" >&2; exit 1; }
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
log="$(mktemp)"
if ! { $sudo apt-get update -qq &&
       $sudo env DEBIAN_FRONTEND=noninteractive \
         apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "setup: apt-get failed (log above)" >&2
  rm -f "$log"
  exit 1
fi
rm -f "$log"
echo "setup: done"
