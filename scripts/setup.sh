#!/usr/bin/env bash
# Installs, from Debian's archive, whatever this toolkit needs and the machine
# lacks. Quiet and quick when nothing is missing.
#   scripts/setup.sh           build and test dependencies
#   scripts/setup.sh --bench   the same plus the benchmark peers
set -euo pipefail

# Building and testing.
packages=(
  build-essential cmake pkg-config binutils
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  octave liboctave-dev
  valgrind clang libclang-rt-14-dev python3
  libfast-float-dev
)
# Benchmark peers only; densebench and the modules never need them.
bench_packages=(
  libopenblas-dev python3 python3-numpy python3-scipy python3-sklearn
  python3-matplotlib python3-threadpoolctl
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
