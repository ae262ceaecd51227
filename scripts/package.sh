#!/usr/bin/env bash
# Makes the GNU Octave package of the modules, a tarball that installs with
#   octave> pkg install fastpredict-VERSION.tar.gz
#   octave> pkg load fastpredict
# It holds DESCRIPTION, COPYING, INDEX, inst/ (the help files and the worked
# example) and src/ (the gateway and kernel sources and a Makefile that
# builds each module with mkoctfile --mex, as make.m and CMake do).
#
#   scripts/package.sh [-o DIR]     writes DIR/fastpredict-VERSION.tar.gz
#                                   (default DIR: out/ in the project folder)
# Needs only bash, tar and gzip; the compiling happens at pkg install.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
name=fastpredict
version=1.0.0
outdir="$root/out"

while [[ $# -gt 0 ]]; do
  case "$1" in
    -o) [[ $# -ge 2 ]] || { echo "package.sh: -o needs a folder" >&2; exit 2; }
        outdir="$2"; shift 2 ;;
    -h|--help) sed -n '2,11p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "package.sh: unknown argument '$1' (use -o DIR)" >&2; exit 2 ;;
  esac
done

# module:kernel, the kernel being every kernels/<kernel>*.cpp source.
modules=(sparsecluster:kmeans treeroute:hcluster Prediction:scoring)
# Further sources a module is built from, beside its kernel.
declare -A more_sources=(
  [Prediction]="kernels/dispatch.cpp experiments/scoring_experiments.cpp"
)

for entry in "${modules[@]}"; do
  module="${entry%%:*}"
  kernel="${entry##*:}"
  for f in "mex/$module.cpp" "mex/$module.m"; do
    [[ -f "$root/$f" ]] || { echo "package.sh: $f is missing" >&2; exit 1; }
  done
  compgen -G "$root/kernels/$kernel*.cpp" >/dev/null ||
    { echo "package.sh: no kernel source kernels/$kernel*.cpp" >&2; exit 1; }
done

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
pkg="$stage/$name"
mkdir -p "$pkg/inst" "$pkg/src/mex" "$pkg/src/kernels" "$pkg/src/experiments"

# The date of the last commit keeps the tarball the same from run to run.
date="$(git -C "$root" log -1 --format=%cs 2>/dev/null || date -u +%F)"

cat >"$pkg/DESCRIPTION" <<EOF
Name: $name
Version: $version
Date: $date
Author: the fastpredict authors
Maintainer: the fastpredict authors
Title: Fast prediction by linear models and by clustering
Description: Three MEX modules for large sparse data: sparsecluster
 (weighted k-means of the columns of a sparse matrix), treeroute (routing
 sparse columns down a complete tree of hyperplanes) and Prediction (timed
 dense linear scoring). Results repeat bit for bit.
Categories: Machine learning
License: BSD-3-Clause
EOF

cat >"$pkg/INDEX" <<EOF
$name >> Fast prediction
Modules
 sparsecluster treeroute Prediction
Examples
 worked_example
EOF

cp "$root/COPYING" "$pkg/COPYING"
cp "$root/examples/worked_example.m" "$pkg/inst/"
for entry in "${modules[@]}"; do
  module="${entry%%:*}"
  cp "$root/mex/$module.cpp" "$pkg/src/mex/"
  cp "$root/mex/$module.m" "$pkg/inst/"
done
# Every kernel source and header: the plain paths, the SIMD paths beside
# them and what they include.
cp "$root"/kernels/*.cpp "$root"/kernels/*.h "$pkg/src/kernels/"
cp "$root"/experiments/*.cpp "$root"/experiments/*.h "$pkg/src/experiments/"
compgen -G "$root/kernels/*.inl" >/dev/null && cp "$root"/kernels/*.inl "$pkg/src/kernels/"

# The same flags and defines as make.m and the CMake build: -ffp-contract=off
# above all, so the package's results equal theirs bit for bit.
module_names=""
for entry in "${modules[@]}"; do module_names+=" ${entry%%:*}"; done
{
  cat <<'EOF'
# Built by pkg install, which sets MKOCTFILE.
MKOCTFILE ?= mkoctfile
CXXFLAGS = -O2 -std=c++17 -Wall -Wextra -ffp-contract=off -fno-fast-math
export CXXFLAGS
MEXFLAGS = --mex -DMEX_OCTAVE_HOST=1 -DmxCreateDoubleMatrix_700=mxCreateDoubleMatrix -Ikernels -Iexperiments
HEADERS = $(wildcard kernels/*.h kernels/*.inl experiments/*.h)

# pkg install copies inst/<arch>/ to where the modules go. help finds a
# module's help only in a file beside the module, so the help files move
# there from inst/.
ARCH := $(shell $(MKOCTFILE) -p CANONICAL_HOST_TYPE)-$(shell $(MKOCTFILE) -p API_VERSION)
EOF
  echo "MODULES =$module_names"
  cat <<'EOF'

all: $(MODULES:=.mex) help

help: $(MODULES:=.mex)
	mkdir -p ../inst/$(ARCH)
	for m in $(MODULES); do \
	  if [ -f ../inst/$$m.m ]; then mv ../inst/$$m.m ../inst/$(ARCH)/; fi; \
	done

EOF
  for entry in "${modules[@]}"; do
    module="${entry%%:*}"
    kernel="${entry##*:}"
    more="${more_sources[$module]:-}"
    printf '%s.mex: mex/%s.cpp $(wildcard kernels/%s*.cpp) %s $(HEADERS)\n' "$module" "$module" "$kernel" "$more"
    printf '\t$(MKOCTFILE) $(MEXFLAGS) -o $@ mex/%s.cpp $(wildcard kernels/%s*.cpp) %s\n\n' "$module" "$kernel" "$more"
  done
  cat <<'EOF'
clean:
	rm -f *.mex *.o

.PHONY: all help clean
EOF
} >"$pkg/src/Makefile"

mkdir -p "$outdir"
outdir="$(cd "$outdir" && pwd)"
# The default folder is build output, not sources.
[[ "$outdir" != "$root/out" || -e "$outdir/.gitignore" ]] || echo '*' >"$outdir/.gitignore"
tarball="$outdir/$name-$version.tar.gz"
tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner \
    --mtime="$date 00:00Z" -cf - "$name" | gzip -n >"$tarball"
echo "package.sh: wrote $tarball"
echo "package.sh: install it in Octave with: pkg install $tarball"
