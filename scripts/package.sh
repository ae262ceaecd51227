#!/usr/bin/env bash
# Makes the GNU Octave package of the modules, a tarball that installs with
#   octave> pkg install fastpredict-VERSION.tar.gz
#   octave> pkg load fastpredict
# It holds DESCRIPTION, COPYING, INDEX (the modules and functions a user
# calls; internal helpers are installed but not listed), inst/ (the help
# files, the m-file functions, their helpers in inst/private/ and the
# worked example) and src/ (the sources manifest.txt lists and a Makefile
# that builds each module with mkoctfile --mex, as make.m and CMake do).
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
    -h|--help) sed -n '2,12p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "package.sh: unknown argument '$1' (use -o DIR)" >&2; exit 2 ;;
  esac
done

# The modules, their kernels and the m-file functions.
source "$root/scripts/manifest.sh"
read_manifest "$root"

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
pkg="$stage/$name"
mkdir -p "$pkg/inst" "$pkg/src"

# The date of the last commit keeps the tarball the same from run to run.
date="$(git -C "$root" log -1 --format=%cs 2>/dev/null || date -u +%F)"

# The index lists what users call. An internal helper (a module or m-file
# function whose help opens with "NAME  Internal: ...") is installed like
# the rest but left out of it.
is_internal() {
  sed -n '/^[[:space:]]*%/{p;q;}' "$1" |
    grep -Eq '^[[:space:]]*%+[[:space:]]*[A-Za-z0-9_]+[[:space:]]+Internal:'
}
index_modules=()
for module in "${manifest_modules[@]}"; do
  is_internal "$root/${module_gateway[$module]%.cpp}.m" || index_modules+=("$module")
done
index_functions=()
for f in "${manifest_functions[@]}"; do
  [[ "$f" == */private/* ]] && continue
  is_internal "$root/$f" || index_functions+=("$(basename "$f" .m)")
done

# pkg joins a continuation line to the one before with a blank of its own
# and keeps the line's leading blank too, so every field is one line. pkg
# describe needs the Depends line.
cat >"$pkg/DESCRIPTION" <<EOF
Name: $name
Version: $version
Date: $date
Author: the fastpredict authors
Maintainer: the fastpredict authors
Title: Fast prediction by linear models and by clustering
Description: MEX modules for large sparse data: sparsecluster (weighted k-means of the columns of a sparse matrix), sparsekmeans, sparseassign and treebuild (the whole clustering job: k-means++ starts, replicates and options, assigning new points, building the tree), treeroute (routing sparse columns down a complete tree of hyperplanes) and Prediction (timed dense linear scoring); densebench_write writes a test set and a model for the densebench program. Results repeat bit for bit.
Depends: octave (>= 7.1.0)
Categories: Machine learning
License: BSD-3-Clause
EOF

cat >"$pkg/INDEX" <<EOF
$name >> Fast prediction
Modules
 ${index_modules[*]}
Functions
 ${index_functions[*]}
Examples
 worked_example
EOF

cp "$root/COPYING" "$pkg/COPYING"
cp "$root/examples/worked_example.m" "$pkg/inst/"
# The helpers in a private/ folder go into inst/private/, seen only by the
# m-files of inst/.
for f in "${manifest_functions[@]}"; do
  if [[ "$f" == */private/* ]]; then
    mkdir -p "$pkg/inst/private"
    cp "$root/$f" "$pkg/inst/private/"
  else
    cp "$root/$f" "$pkg/inst/"
  fi
done

# The sources of the modules as the manifest lists them, in the folders they
# have in the project, and the headers beside the gateways and kernel sources; nothing
# else goes in.
sources=()
include_dirs=()
for module in "${manifest_modules[@]}"; do
  cp "$root/${module_gateway[$module]%.cpp}.m" "$pkg/inst/"
  mapfile -t -O "${#sources[@]}" sources < <(module_sources "$module")
  include_dirs+=("$(dirname "${module_gateway[$module]}")")
  for kernel in ${module_kernels[$module]}; do
    for f in ${kernel_sources[$kernel]}; do include_dirs+=("$(dirname "$f")"); done
  done
done
mapfile -t sources < <(printf '%s\n' "${sources[@]}" | sort -u)
mapfile -t include_dirs < <(printf '%s\n' "${include_dirs[@]}" | sort -u)
headers=()
for dir in "${include_dirs[@]}"; do
  for h in "$root/$dir"/*.h; do
    if [[ -e "$h" ]]; then headers+=("$dir/$(basename "$h")"); fi
  done
done
for f in "${sources[@]}" "${headers[@]}"; do
  mkdir -p "$pkg/src/$(dirname "$f")"
  cp "$root/$f" "$pkg/src/$f"
done

# The same flags and defines as make.m and the CMake build: -ffp-contract=off
# above all, so the package's results equal theirs bit for bit.
{
  cat <<'MAKEFILE'
# Built by pkg install, which sets MKOCTFILE.
MKOCTFILE ?= mkoctfile
CXXFLAGS = -O2 -std=c++17 -Wall -Wextra -ffp-contract=off -fno-fast-math
export CXXFLAGS
MEXFLAGS = --mex -DmxCreateDoubleMatrix_700=mxCreateDoubleMatrix

# pkg install copies inst/<arch>/ to where the modules go. help finds a
# module's help only in a file beside the module, so the help files move
# there from inst/.
ARCH := $(shell $(MKOCTFILE) -p CANONICAL_HOST_TYPE)-$(shell $(MKOCTFILE) -p API_VERSION)
MAKEFILE
  echo "HEADERS = ${headers[*]}"
  echo "MODULES = ${manifest_modules[*]}"
  cat <<'MAKEFILE'

all: $(MODULES:=.mex) help

help: $(MODULES:=.mex)
	mkdir -p ../inst/$(ARCH)
	for m in $(MODULES); do \
	  if [ -f ../inst/$$m.m ]; then mv ../inst/$$m.m ../inst/$(ARCH)/; fi; \
	done

MAKEFILE
  for module in "${manifest_modules[@]}"; do
    mapfile -t module_srcs < <(module_sources "$module")
    includes=()
    for kernel in ${module_kernels[$module]}; do
      for f in ${kernel_sources[$kernel]}; do includes+=("-I$(dirname "$f")"); done
    done
    mapfile -t includes < <(printf '%s\n' "${includes[@]}" | awk '!seen[$0]++')
    printf '%s.mex: %s $(HEADERS)\n' "$module" "${module_srcs[*]}"
    printf '\t$(MKOCTFILE) $(MEXFLAGS) %s -o $@ %s\n\n' "${includes[*]}" "${module_srcs[*]}"
  done
  cat <<'MAKEFILE'
clean:
	rm -f *.mex *.o

.PHONY: all help clean
MAKEFILE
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
