"""Shared fixtures: small sparse data sets and a way to run Octave on the
toolkit's built modules (--octave-modules=DIR, the build's mex/octave)."""
import os
import shutil
import subprocess
import textwrap

import pytest
import scipy.io
import scipy.sparse as sp

from helpers import sparse_points


def pytest_addoption(parser):
    parser.addoption("--octave-modules", default=None,
                     help="folder of the built Octave modules and m-files (build/mex/octave)")


@pytest.fixture(scope="session")
def tables():
    """Data sets of the bit-equality tables."""
    return {
        "small": sparse_points(60, 12, 0.3, 1, clusters=4),
        "wide": sparse_points(300, 200, 0.05, 2, clusters=6),
        "long": sparse_points(2500, 40, 0.2, 3, clusters=10),
        # Every point three times: distinct starts that are equal points
        # leave clusters empty.
        "twice": sp.csr_matrix(sp.vstack([sparse_points(40, 8, 0.4, 5, clusters=3)] * 3)),
    }


class Octave:
    """Runs Octave scripts with the toolkit's modules on its path; data go
    in and out through MAT files."""

    def __init__(self, modules, workdir):
        self.modules = modules
        self.workdir = workdir
        self.count = 0

    def run(self, script, env=None, **inputs):
        self.count += 1
        stem = os.path.join(self.workdir, f"job{self.count}")
        scipy.io.savemat(stem + "_in.mat", inputs, do_compression=False)
        body = textwrap.dedent(f"""
            addpath('{self.modules}');
            load('{stem}_in.mat');
            out = struct();
        """) + textwrap.dedent(script) + f"\nsave('-v7', '{stem}_out.mat', '-struct', 'out');\n"
        with open(stem + ".m", "w") as f:
            f.write(body)
        full_env = dict(os.environ)
        full_env.update(env or {})
        done = subprocess.run(["octave-cli", "--norc", "--no-gui", "--quiet", stem + ".m"],
                              capture_output=True, text=True, env=full_env, timeout=600)
        if done.returncode != 0:
            raise AssertionError(f"octave failed:\n{done.stdout}\n{done.stderr}")
        return scipy.io.loadmat(stem + "_out.mat", squeeze_me=False), done.stdout


@pytest.fixture(scope="session")
def octave(request, tmp_path_factory):
    modules = request.config.getoption("--octave-modules")
    if not modules:
        pytest.skip("no --octave-modules given: the Octave comparisons need the built modules")
    if shutil.which("octave-cli") is None:
        pytest.skip("octave-cli is not installed")
    if not os.path.exists(os.path.join(modules, "sparsekmeans.m")):
        pytest.fail(f"--octave-modules={modules} holds no built modules")
    return Octave(os.path.abspath(modules), str(tmp_path_factory.mktemp("octave")))
