"""The module functions: their answers to wrong calls, edge cases, printed
lines, the version and the info report."""
import doctest
import math
import os
import re
import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse as sp

import fastpredict
from fastpredict import _core, _functions, _kmeans
from helpers import bits, sparse_points

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

SPARSECLUSTER_USAGE = (
    "[idx centers] = sparsecluster(data, k, maxiter, [weight])\n"
    "input arguments: \n"
    "      data   : the d by n sparse matrix. \n"
    "      k      : number of clusters. \n"
    "      maxiter: number of iterations. \n"
    "      weight (optional): n by 1 matrix (nonnegative). \n"
    "output arguments: \n"
    "      idx: cluster membership\n"
    "      centers: centers\n"
)
TREEROUTE_USAGE = (
    "[idx centers] = treeroute(data, k, maxiter)\n"
    "input arguments: \n"
    "      data   : the d by n sparse matrix. \n"
    "      k      : number of clusters. \n"
    "      hyperplanes: dense (d+1) by (2^k-1) matrix. \n"
    "output arguments: \n"
    "      idx: cluster membership (n)\n"
    "      innerproducts (k*n)\n"
)


def test_docstring_examples_run():
    for module in (_functions, _kmeans):
        failed, tried = doctest.testmod(module, optionflags=doctest.ELLIPSIS)
        assert tried > 0 and failed == 0, module.__name__


def test_version_is_the_kernels():
    with open(os.path.join(ROOT, "kernels", "kernel_paths.h")) as f:
        version = re.search(r'FASTPREDICT_VERSION "([^"]+)"', f.read()).group(1)
    assert fastpredict.__version__ == version
    assert fastpredict.info()["version"] == version


def test_info_reports_paths_and_threads():
    info = fastpredict.info()
    assert info["simd_active"] in _core.simd_levels()
    assert set(info["kernels"]) == {"scoring", "kmeans", "treeroute"}
    assert info["threads"] >= 1


def run_python(code, **env):
    full = dict(os.environ)
    full.update(env)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=full, timeout=120)


def test_environment_sets_level_and_threads_and_bad_values_warn():
    code = ("import fastpredict, warnings; warnings.simplefilter('always');"
            "i = fastpredict.info(); print(i['simd_active'], i['threads'])")
    done = run_python(code, FASTPREDICT_SIMD="plain", FASTPREDICT_THREADS="3")
    assert done.stdout.split() == ["plain", "3"], done.stderr
    done = run_python(code, FASTPREDICT_SIMD="fastest", FASTPREDICT_THREADS="lots")
    assert "FASTPREDICT_SIMD" in done.stderr and "FASTPREDICT_THREADS" in done.stderr


@pytest.mark.parametrize("args", [(), ("X",), ("X", 2), ("X", 2, 3, None, "extra")])
def test_sparsecluster_wrong_argument_count_raises_usage(args):
    X = sparse_points(10, 3, 0.5, 1)
    args = tuple(X if a == "X" else a for a in args)
    with pytest.raises(ValueError) as caught:
        fastpredict.sparsecluster(*args)
    assert str(caught.value) == SPARSECLUSTER_USAGE


@pytest.mark.parametrize("args", [(), ("X",), ("X", 2), ("X", 2, "H", "extra")])
def test_treeroute_wrong_argument_count_raises_usage(args):
    X = sparse_points(10, 4, 0.5, 1)
    args = tuple(X if a == "X" else np.zeros((3, 5)) if a == "H" else a for a in args)
    with pytest.raises(ValueError) as caught:
        fastpredict.treeroute(*args)
    assert str(caught.value) == TREEROUTE_USAGE


@pytest.mark.parametrize("depth,nodes,message", [
    (2, 3, None),  # the right shape but d + 1 = 6 rows wanted, 5 given
    (2.9, 3, None),
    (-1, 3, "dimension wrong dd: 5 d: 6,,,,,   kk 3 ncluster-1 -1!!\n"),
    (math.nan, 0, "dimension wrong dd: 5 d: 6,,,,,   kk 0 ncluster-1 -1!!\n"),
    (31, 3, "dimension wrong dd: 5 d: 6,,,,,   kk 3 ncluster-1 2147483647!!\n"),
])
def test_treeroute_shape_mismatch_raises_the_modules_line(depth, nodes, message):
    # data of 5 features, hyperplanes of 5 values a node (6 wanted).
    X = sp.random(10, 5, density=0.5, random_state=0, format="csr")
    with pytest.raises(ValueError) as caught:
        fastpredict.treeroute(X, depth, np.zeros((nodes, 5)))
    message = message or "dimension wrong dd: 5 d: 6,,,,,   kk 3 ncluster-1 3!!\n"
    assert str(caught.value) == message + TREEROUTE_USAGE


def test_treeroute_edge_cases():
    X = sp.csr_matrix(np.array([[1.0, 2], [0, 0]]))
    leaf, ip = fastpredict.treeroute(X, 0, np.zeros((0, 3)))
    assert leaf.tolist() == [0, 0] and ip.shape == (2, 0)
    leaf, ip = fastpredict.treeroute(X, -0.5, np.zeros((0, 3)))  # truncated to 0
    assert leaf.tolist() == [0, 0]
    leaf, ip = fastpredict.treeroute(sp.csr_matrix((0, 2)), 2, np.ones((3, 3)))
    assert leaf.shape == (0,) and ip.shape == (0, 2)


def test_sparsecluster_prints_every_iteration(capsys):
    X = sparse_points(50, 6, 0.5, 2, clusters=3)
    labels, centers, loss = fastpredict.sparsecluster(X, 3, 4)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0::2] == [f"iter {t}" for t in range(len(lines) // 2)]
    assert lines[-1] == "Loss: %f" % loss
    assert labels.dtype == np.int32 and set(labels.tolist()) <= {0, 1, 2}
    assert centers.shape == (3, 6)
    # maxiter 0: no pass, NaN loss, nothing printed.
    assert math.isnan(fastpredict.sparsecluster(X, 3, 0)[2])
    assert capsys.readouterr().out == ""


def test_sparsecluster_truncates_and_repeats():
    X = sparse_points(50, 6, 0.5, 2, clusters=3)
    a = fastpredict.sparsecluster(X, 3.7, 5.9)
    b = fastpredict.sparsecluster(X, 3, 5)
    np.testing.assert_array_equal(a[0], b[0])
    np.testing.assert_array_equal(bits(a[1]), bits(b[1]))


BAD_CALLS = [
    (lambda X: fastpredict.sparsecluster(X, 0, 5), ValueError, "k must be from 1"),
    (lambda X: fastpredict.sparsecluster(X, 11, 5), ValueError, "k must be from 1"),
    (lambda X: fastpredict.sparsecluster(X, "2", 5), TypeError, "k must be a real number"),
    (lambda X: fastpredict.sparsecluster(X, 2, 1e12), ValueError, "maxiter"),
    (lambda X: fastpredict.sparsecluster(X, 2, 5, np.ones(3)), ValueError, "weight"),
    (lambda X: fastpredict.sparsecluster(X, 2, 5, -np.ones(10)), ValueError, "weight"),
    (lambda X: fastpredict.sparsecluster(X, 2, 5, n_threads=0), ValueError, "n_threads"),
    (lambda X: fastpredict.sparsecluster(X.toarray() * np.nan, 2, 5), ValueError, "NaN"),
    (lambda X: fastpredict.sparsecluster("text", 2, 5), ValueError, "X"),
    (lambda X: fastpredict.treeroute(X, "2", np.zeros((3, 4))), TypeError, "depth"),
    (lambda X: fastpredict.treeroute(X, 2, "H"), ValueError, "hyperplanes"),
    (lambda X: fastpredict.prediction(X, np.ones(3), 1), TypeError, "sparse"),
    (lambda X: fastpredict.prediction(np.ones((2, 3), np.float32), np.ones(3), 1), TypeError,
     "float64"),
    (lambda X: fastpredict.prediction(np.ones((2, 3)), np.ones(2), 1), ValueError,
     "at least 3 weights"),
    (lambda X: fastpredict.prediction(np.ones((2, 3)), np.ones(3, int), 1), TypeError, "w must"),
    (lambda X: fastpredict.prediction(np.ones((2, 3)), np.ones(3), "1"), TypeError, "numiter"),
    (lambda X: fastpredict.prediction(np.ones(3), np.ones(3), 1), ValueError,
     "two-dimensional"),
    (lambda X: fastpredict.prediction(np.ones((2, 3)), np.ones(3)), TypeError, "3 arguments"),
    (lambda X: fastpredict.assign(X, np.ones((2, 4))), ValueError, "3 features"),
    (lambda X: fastpredict.assign(X, np.ones((2, 3)), "l1"), ValueError, "distance"),
    (lambda X: fastpredict.assign(X, np.full((2, 3), np.inf)), ValueError, "infinity"),
    (lambda X: fastpredict.treebuild(X, 31), ValueError, "depth"),
    (lambda X: fastpredict.treebuild(X, 1.5), ValueError, "depth"),
    (lambda X: fastpredict.treebuild(X, 2, start="centers"), ValueError, "start"),
    (lambda X: fastpredict.treebuild(X, 2, maxiter=0), ValueError, "maxiter"),
    (lambda X: fastpredict.treebuild(X, 2, seed=-1), ValueError, "seed"),
    (lambda X: fastpredict.treebuild(X, 2, start="partition", seed=2**32), ValueError, "seed"),
]


@pytest.mark.parametrize("call,error,message", BAD_CALLS)
def test_bad_calls_name_the_argument(call, error, message):
    X = sparse_points(10, 3, 0.5, 1)
    with pytest.raises(error, match=message):
        call(X)


@pytest.mark.parametrize("numiter,lines,mean", [
    (0, 0, "-nan"), (-3, 0, "-0.000000"), (2.9, 2, None), (-0.5, 0, "-nan"),
    (math.nan, 0, "-0.000000"), (1e10, 0, "-0.000000"),
])
def test_prediction_counts_and_closing_line(numiter, lines, mean, capsys):
    X = np.arange(6.0).reshape(2, 3)
    result, times, scores = fastpredict.prediction(X, np.array([1.0, 0, 2]), numiter)
    out = capsys.readouterr().out.splitlines()
    assert len(out) == lines + 1
    for i, line in enumerate(out[:-1]):
        assert re.fullmatch(rf"Prediction Time: \d+\.\d{{6}} mili seconds, exp: {i}", line)
    assert times.shape == (lines,)
    if mean is not None:
        assert out[-1] == f"Mean Prediction Time is: {mean} mili seconds and std dev is: {mean}"
        assert scores.tolist() == [0.0, 0.0]
    else:
        assert scores.tolist() == [4.0, 13.0]
        assert out[-1].startswith("Mean Prediction Time is: ")


def test_prediction_reads_any_layout():
    X = np.asfortranarray(np.arange(12.0).reshape(3, 4))
    _, _, scores = fastpredict.prediction(X, np.array([1.0, 2, 3, 4, 99]), 1)
    assert scores.tolist() == (X @ np.array([1.0, 2, 3, 4])).tolist()


def test_assign_is_the_nearest_center():
    X = sparse_points(200, 10, 0.4, 3, clusters=4)
    C = np.random.default_rng(0).normal(size=(6, 10))
    labels, dist = fastpredict.assign(X, C)
    full = ((X.toarray()[:, None, :] - C[None]) ** 2).sum(axis=2)
    np.testing.assert_array_equal(labels, full.argmin(axis=1))
    np.testing.assert_allclose(dist, full.min(axis=1), rtol=1e-9, atol=1e-9)
    assert fastpredict.assign(sp.csr_matrix((0, 10)), C)[0].shape == (0,)


def test_treebuild_routes_as_treeroute():
    X = sparse_points(600, 12, 0.5, 4, clusters=8)
    H, leaf = fastpredict.treebuild(X, 3)
    assert H.shape == (7, 13)
    np.testing.assert_array_equal(fastpredict.treeroute(X, 3, H)[0], leaf)
    assert len(set(leaf.tolist())) == 8
    # Depth 0: no node, one leaf.
    H0, leaf0 = fastpredict.treebuild(X, 0)
    assert H0.shape == (0, 13) and set(leaf0.tolist()) == {0}


def test_treebuild_leaves_a_node_of_one_point_unsplit():
    X = sp.csr_matrix(np.array([[0.0, 1], [0, 1.1], [9, 9]]))
    H, leaf = fastpredict.treebuild(X, 2)
    # The root splits off the far point; its node, alone, gets no weights.
    lone = 1 + int(leaf[2] >= 2)
    assert not H[lone].any()
    np.testing.assert_array_equal(fastpredict.treeroute(X, 2, H)[0], leaf)


def test_a_failing_stdout_stops_the_call_with_its_error(monkeypatch):
    class Broken:
        def write(self, text):
            raise OSError("stdout is gone")

    X = sparse_points(50, 6, 0.5, 2, clusters=3)
    monkeypatch.setattr(sys, "stdout", Broken())
    with pytest.raises(OSError, match="stdout is gone"):
        fastpredict.sparsecluster(X, 3, 50)
    with pytest.raises(OSError, match="stdout is gone"):
        fastpredict.KMeans(3, verbose=1).fit(X)
    monkeypatch.setattr(sys, "stdout", None)  # no stdout at all: nothing printed
    assert fastpredict.sparsecluster(X, 3, 5)[0].shape == (50,)


def test_a_call_from_inside_a_call_is_refused_not_hung(monkeypatch):
    X = sparse_points(50, 6, 0.5, 2, clusters=3)
    inner = []

    class Reentrant:
        def write(self, text):
            try:
                fastpredict.sparsecluster(X, 2, 1)
            except RuntimeError as e:
                inner.append(str(e))

    monkeypatch.setattr(sys, "stdout", Reentrant())
    fastpredict.sparsecluster(X, 3, 2)
    monkeypatch.undo()
    assert inner and all("from inside one of its own calls" in e for e in inner)
    assert fastpredict.sparsecluster(X, 3, 2)[0].shape == (50,)  # and later calls run
