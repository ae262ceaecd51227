"""Builds fastpredict: the Python package on the toolkit's kernels.

The extension is the binding (src/fastpredict_core.cpp) and the kernels'
sources as manifest.txt lists them, compiled with the toolkit's flags; the
version is the one the kernels are built with (kernels/fastpredict_version.h).

    /usr/bin/python3 -m venv --system-site-packages VENV
    VENV/bin/pip install --no-build-isolation --no-deps --no-index python/
"""
import os
import re

from pybind11.setup_helpers import ParallelCompile, Pybind11Extension
from setuptools import setup

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# The kernels the binding calls; the manifest names what they need.
WANTED_KERNELS = (
    "kmeans",
    "kmeans_chunk",
    "tree_build",
    "treeroute",
    "scoring_experiments",
    "kernel_paths",
)


def read_manifest(path):
    """The manifest's kernels: name -> (sources, needs)."""
    kernels = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            tokens = line.split()
            if not tokens or tokens[0].startswith("#") or tokens[0] != "kernel":
                continue
            name, sources, needs = tokens[1], [], []
            for token in tokens[2:]:
                if token.startswith("needs="):
                    needs = [n for n in token[len("needs="):].split(",") if n]
                else:
                    sources.append(token)
            kernels[name] = (sources, needs)
    return kernels


def read_flags(path):
    """The manifest's compiler flags: its flags and module_flags lines."""
    flags = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            tokens = line.split()
            if tokens and tokens[0] in ("flags", "module_flags"):
                flags.extend(tokens[1:])
    if not flags:
        raise SystemExit(f"setup.py: no flags line in {path}")
    return flags


def kernel_sources(kernels, wanted):
    """The sources of `wanted` and of every kernel they need, in manifest order."""
    chosen, todo = set(), list(wanted)
    while todo:
        name = todo.pop()
        if name in chosen:
            continue
        if name not in kernels:
            raise SystemExit(f"setup.py: manifest.txt has no kernel {name!r}")
        chosen.add(name)
        todo.extend(kernels[name][1])
    return [s for name in kernels if name in chosen for s in kernels[name][0]]


def read_version(path):
    with open(path, encoding="utf-8") as f:
        match = re.search(r'#define\s+FASTPREDICT_VERSION\s+"([^"]+)"', f.read())
    if match is None:
        raise SystemExit(f"setup.py: no FASTPREDICT_VERSION in {path}")
    return match.group(1)


MANIFEST = os.path.join(ROOT, "manifest.txt")
sources = kernel_sources(read_manifest(MANIFEST), WANTED_KERNELS)
# The kernels' folders, and mex/ for the modules' usage texts (usage_texts.h,
# which the Python functions raise where the modules print them).
include_dirs = sorted({os.path.join(ROOT, os.path.dirname(s)) for s in sources})
include_dirs.append(os.path.join(ROOT, "mex"))

extension = Pybind11Extension(
    "fastpredict._core",
    [os.path.join(HERE, "src", f) for f in ("fastpredict_core.cpp", "fastpredict_chunks.cpp")]
    + [os.path.join(ROOT, s) for s in sources],
    include_dirs=include_dirs,
    cxx_std=17,
    # The toolkit's flags, written once in the manifest: the same bits as
    # every other build.
    extra_compile_args=read_flags(MANIFEST),
    extra_link_args=["-pthread"],
)

# The kernels' sources compile on up to six jobs (the machine is shared).
ParallelCompile(default=min(6, os.cpu_count() or 1)).install()

setup(
    name="fastpredict",
    version=read_version(os.path.join(ROOT, "kernels", "fastpredict_version.h")),
    description="k-means, tree routing and timed scoring on the fastpredict kernels",
    packages=["fastpredict"],
    ext_modules=[extension],
    python_requires=">=3.9",
    install_requires=["numpy", "scipy", "scikit-learn"],
    zip_safe=False,
)
