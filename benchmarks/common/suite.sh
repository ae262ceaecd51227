# What the suites' run.sh scripts share: one command-line shape
#   benchmarks/<suite>/run.sh [--quick] [--out DIR]
# the build folder ($BUILD_DIR, default <root>/build), the results folder
# (default <build>/bench-results; results go to DIR/<suite>.md, .csv, .png)
# and one build step. Sourced, not run; sets root, build, out, quick, python.
#   suite_args SUITE "$@"           parses the command line
#   suite_build TARGET...           configures and builds the targets needed

python=/usr/bin/python3   # Debian's, which has the peers (scripts/setup.sh --bench)
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

suite_args() {
  suite=$1
  shift
  build=$(realpath -m "${BUILD_DIR:-$root/build}")
  out=""
  quick=""
  while [[ $# -gt 0 ]]; do
    case "$1" in
      --quick) quick="--quick" ;;
      --out) [[ $# -ge 2 ]] || { echo "$suite: --out needs a folder" >&2; exit 2; }
             out="$2"; shift ;;
      -h|--help) sed -n '2,/^set -/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
      *) echo "usage: benchmarks/$suite/run.sh [--quick] [--out DIR]" >&2; exit 2 ;;
    esac
    shift
  done
  out=$(realpath -m "${out:-$build/bench-results}")
  mkdir -p "$out"
}

suite_build() {
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release "${suite_cmake_options[@]}" >/dev/null
  cmake --build "$build" -j"$(nproc)" --target "$@" >/dev/null
}
suite_cmake_options=()

suite_done() {
  echo "$suite: wrote $out/$suite.md, $out/$suite.csv and $out/$suite.png"
}
