"""The toolkit's modules and m-file functions, points as rows.

Each function gives the bits its module gives for the transposed data:
``sparsecluster(X, k, m)`` is Octave's ``sparsecluster(X.', k, m)`` with
labels from 0. What a module prints goes through ``sys.stdout``; where a
module prints its usage text (or treeroute's "dimension wrong" line) and
returns empty outputs, the function raises ValueError with that text.
"""
import sys
import warnings

import numpy as np
import scipy.sparse as sp

from . import _core
from ._data import (
    check_points,
    check_threads,
    check_weights,
    is_real_number,
    named_check,
    to_columns,
    to_points,
    truncate_count,
)

_MISSING = object()
INT32_MIN = -(2**31)


def _warn_about_environment():
    """FASTPREDICT_SIMD or FASTPREDICT_THREADS set to something the kernels
    ignore: one RuntimeWarning each, as the modules warn."""
    for problem in _core.environment_problems():
        warnings.warn(problem, RuntimeWarning, stacklevel=3)


def info():
    """What runs here: the version, the instruction-set level the processor
    offers and the one in use, the path of each kernel, the thread count.

    The fields of Octave's ``fastpredict_info()``.

    >>> import fastpredict
    >>> sorted(fastpredict.info())
    ['kernels', 'simd_active', 'simd_detected', 'threads', 'version']
    >>> sorted(fastpredict.info()['kernels'])
    ['kmeans', 'scoring', 'treeroute']
    """
    _warn_about_environment()
    return _core.info()


def sparsecluster(X=_MISSING, k=_MISSING, maxiter=_MISSING, weight=None, *extra,
                  n_threads=None):
    """k-means of the rows of X from a random partition, as the sparsecluster module.

    labels, centers, loss = sparsecluster(X, k, maxiter, weight=None)

    Parameters
    ----------
    X : (n, d) sparse matrix or array, one point per row, finite values.
        CSR float64 with sorted indices is read in place (see fastpredict).
    k : number of clusters, truncated toward zero; from 1 to n.
    maxiter : iterations at most, truncated toward zero (0 or less: none).
    weight : None or n finite nonnegative weights, not all zero.
    n_threads : None (FASTPREDICT_THREADS, else every CPU of the affinity
        mask) or a positive int; every count gives the same bits.

    Returns
    -------
    labels : (n,) int32, the cluster of every point, from 0.
    centers : (k, d) float64, one center per row.
    loss : the loss of the last pass (NaN when no pass ran).

    The module's lines, "iter %d" and "Loss: %lf" for every iteration, go to
    sys.stdout. The start is the C library's rand() seeded with 0 on every
    call, as the module does, so the bits are those of Octave's
    ``sparsecluster(X.', k, maxiter)``.

    >>> import numpy as np, scipy.sparse as sp, fastpredict
    >>> X = sp.csr_matrix(np.array([[1, 0], [1.2, 0.1], [8, 5], [8.1, 5.2]]))
    >>> labels, centers, loss = fastpredict.sparsecluster(X, 2, 10)  # doctest: +ELLIPSIS
    iter 0
    Loss: ...
    >>> centers.shape
    (2, 2)
    """
    if X is _MISSING or k is _MISSING or maxiter is _MISSING or extra:
        raise ValueError(_core.usage_text("sparsecluster"))
    _warn_about_environment()
    X = check_points(X, "X")
    n = X.shape[0]
    kk = truncate_count(k, "k")
    if kk is None or not (1 <= kk <= n):
        raise ValueError(f"k must be from 1 to the number of points of X ({n}); got {k!r}")
    m = truncate_count(maxiter, "maxiter")
    if m is None:
        raise ValueError(f"maxiter must be a finite number from {INT32_MIN} to {2**31 - 1}; "
                         f"got {maxiter!r}")
    if kk * X.shape[1] > 2**31 - 1:
        raise ValueError(f"the centers, k ({kk}) times the features of X ({X.shape[1]}), must "
                         "have fewer than 2^31 elements")
    w = check_weights(weight, n, "weight")
    threads = check_threads(n_threads)
    columns = to_columns(X)
    return _core.sparsecluster(*columns.args(), kk, m, w, threads)


def _depth_value(depth):
    """treeroute's depth: truncated toward zero; NaN, an infinity or a value
    beyond the signed 32-bit range gives -2^31."""
    if not is_real_number(depth):
        raise TypeError(f"depth must be a real number; got {depth!r}")
    d = truncate_count(depth, "depth")
    return INT32_MIN if d is None else d


def treeroute(X=_MISSING, depth=_MISSING, hyperplanes=_MISSING, *extra, n_threads=None):
    """The leaf of a hyperplane tree every row of X reaches, as the treeroute module.

    leaf, innerproducts = treeroute(X, depth, hyperplanes)

    Parameters
    ----------
    X : (n, d) sparse matrix or array, one point per row, finite values.
    depth : the depth of the complete tree, truncated toward zero; 0 to 30.
    hyperplanes : (2^depth - 1, d + 1) array, one node per row, breadth
        first (node v has the children 2v + 1 and 2v + 2, from 0): the
        node's d weights, then its threshold. A point goes to the second
        child when its inner product with the weights is above the
        threshold. (The module's (d+1)-by-(2^depth-1) matrix, transposed,
        which is the same memory.)
    n_threads : None (FASTPREDICT_THREADS, else every CPU of the affinity
        mask) or a positive int; every count gives the same bits.

    Returns
    -------
    leaf : (n,) int32, the leaf of every point, from 0.
    innerproducts : (n, depth) float64, the squared distance of the point
        to the weights of the node it passes at each level.

    A hyperplanes array of the wrong shape raises ValueError with the
    module's "dimension wrong" line and its usage text.

    >>> import numpy as np, scipy.sparse as sp, fastpredict
    >>> X = sp.csr_matrix(np.array([[1., 2], [-1, 3], [0, 0], [0, -2]]))
    >>> H = np.array([[1, 0, 0.5], [0, 1, 0], [0, 0, -1]])
    >>> leaf, ip = fastpredict.treeroute(X, 2, H)
    >>> leaf.tolist(), ip.T.tolist()
    ([2, 1, 0, 0], [[4.0, 13.0, 1.0, 5.0], [0.0, 5.0, 1.0, 9.0]])
    """
    if X is _MISSING or depth is _MISSING or hyperplanes is _MISSING or extra:
        raise ValueError(_core.usage_text("treeroute"))
    _warn_about_environment()
    X = check_points(X, "X", min_samples=0)
    n, d = X.shape
    k = _depth_value(depth)
    H = named_check("hyperplanes", value=hyperplanes, dtype=np.float64, force_all_finite=False,
                    ensure_min_samples=0, ensure_min_features=0, order="C")
    want = -1 if k < 0 else (2**31 - 1 if k >= 31 else 2**k - 1)
    if not (H.shape[1] == d + 1 and 0 <= k <= 30 and H.shape[0] == want):
        line = (f"dimension wrong dd: {_low32(H.shape[1])} d: {d + 1},,,,,   "
                f"kk {_low32(H.shape[0])} ncluster-1 {want}!!\n")
        raise ValueError(line + _core.usage_text("treeroute"))
    if (d + 1) * want > 2**31 - 1:
        raise ValueError(f"hyperplanes ({want} by {d + 1}) must have fewer than 2^31 elements")
    if k * n > 2**31 - 1:
        raise ValueError(f"innerproducts, depth ({k}) by the points of X ({n}), must have fewer "
                         "than 2^31 elements")
    threads = check_threads(n_threads)
    columns = to_columns(X)
    return _core.treeroute(*columns.args(), k, H, threads)


def _low32(size):
    """The low 32 bits of a size as a signed integer, as the module prints it."""
    v = size & 0xFFFFFFFF
    return v - 2**32 if v >= 2**31 else v


def prediction(X=_MISSING, w=_MISSING, numiter=_MISSING):
    """Times dense linear scoring of the rows of X, as the Prediction module.

    mean_ms, times, scores = prediction(X, w, numiter)

    Parameters
    ----------
    X : (n, d) float64 array, one point per row (a C-contiguous array is
        read in place; another layout is copied first). Other dtypes and
        sparse matrices raise TypeError, as the module refuses them.
    w : at least d float64 weights; the first d are used.
    numiter : the number of timed experiments, truncated toward zero (NaN
        or beyond the signed 32-bit range: -2^31, no experiment).

    Returns
    -------
    mean_ms : the mean time of an experiment, in milliseconds (the sum
        divided by the requested count: NaN for 0, -0.0 below 0).
    times : (max(numiter, 0),) the time of every experiment.
    scores : (n,) the scores of the last experiment (zeros when none ran).

    Prints "Prediction Time: %f mili seconds, exp: %d" for every experiment
    and then "Mean Prediction Time is: %f mili seconds and std dev is: %f".

    >>> import numpy as np, fastpredict
    >>> mean, times, scores = fastpredict.prediction(np.eye(3), np.array([1., 2, 3]), 2)
    ... # doctest: +ELLIPSIS
    Prediction Time: ... mili seconds, exp: 0
    Prediction Time: ... mili seconds, exp: 1
    Mean Prediction Time is: ... mili seconds and std dev is: ...
    >>> scores.tolist()
    [1.0, 2.0, 3.0]
    """
    if X is _MISSING or w is _MISSING or numiter is _MISSING:
        raise TypeError("prediction expects 3 arguments: prediction(X, w, numiter)")
    _warn_about_environment()
    if sp.issparse(X):
        raise TypeError("X must be a dense float64 array; got a sparse matrix")
    x = np.asarray(X)
    if x.dtype != np.float64:
        raise TypeError(f"X must be a float64 array; got dtype {x.dtype}")
    if x.ndim != 2:
        raise ValueError(f"X must be two-dimensional (points as rows); got {x.ndim} dimensions")
    n, d = x.shape
    if n > 2**31 - 1 or (n != 0 and d > 2**31 // n):
        raise ValueError(f"X must have at most 2^31 - 1 rows and 2^31 elements; got {n} by {d}")
    if sp.issparse(w):
        raise TypeError("w must be a dense float64 array; got a sparse matrix")
    weights = np.asarray(w)
    if weights.dtype != np.float64:
        raise TypeError(f"w must be a float64 array; got dtype {weights.dtype}")
    weights = np.ascontiguousarray(weights).reshape(-1)
    if weights.size < d:
        raise ValueError(f"w must hold at least {d} weights, one per column of X; "
                         f"got {weights.size}")
    count = truncate_count(numiter, "numiter")
    count = INT32_MIN if count is None else count
    x = np.ascontiguousarray(x)
    mean, _, times, scores, closing = _core.prediction(x, weights, count)
    if sys.stdout is not None:
        sys.stdout.write(closing)
    return mean, times, scores


def _check_distance(distance):
    if distance not in ("sqeuclidean", "cosine"):
        raise ValueError(f"distance must be 'sqeuclidean' or 'cosine'; got {distance!r}")
    return distance == "cosine"


def _check_centers(centers, d, name="centers"):
    C = named_check(name, value=centers, dtype=np.float64, force_all_finite=True, order="C",
                    ensure_min_features=0)
    if C.shape[1] != d:
        raise ValueError(f"{name} must hold centers of {d} features, as the points have; "
                         f"got shape {C.shape}")
    if C.shape[0] * d > 2**31 - 1:
        raise ValueError(f"{name} must have fewer than 2^31 elements")
    return C


def assign(X, centers, distance="sqeuclidean", *, n_threads=None):
    """The nearest center of every row of X, as sparseassign.

    labels, distances = assign(X, centers, distance='sqeuclidean')

    The assignment pass of the k-means kernel: the distance
    |x|^2 - 2x'c + |c|^2 (given as 0 where it rounds below 0) and the first
    of equal centers. With distance='cosine' the points and the centers are
    taken at unit length first.

    Parameters
    ----------
    X : (n, d) sparse matrix or array, one point per row, finite values.
    centers : (k, d) array, one center per row, finite values.
    distance : 'sqeuclidean' or 'cosine'.
    n_threads : None (FASTPREDICT_THREADS, else every CPU of the affinity
        mask) or a positive int; every count gives the same bits.

    Returns
    -------
    labels : (n,) int32, from 0.
    distances : (n,) float64.

    >>> import numpy as np, fastpredict
    >>> fastpredict.assign(np.array([[7.5, 5], [1.1, 0]]), np.array([[1., 0], [8, 5]]))[0]
    array([1, 0], dtype=int32)
    """
    _warn_about_environment()
    cosine = _check_distance(distance)
    threads = check_threads(n_threads)
    X = check_points(X, "X", min_samples=0)
    C = _check_centers(centers, X.shape[1])
    points = to_points(X)
    kernel = _core.kmeans_assign_dense if points.dense else _core.kmeans_assign
    return kernel(*points.args(), C, cosine, threads)


_TREE_STARTS = ("plus", "sample", "partition")


def treebuild(X, depth, *, maxiter=100, seed=0, start="plus", weight=None, n_threads=None):
    """The hyperplane tree that treeroute routes through, by 2-means at every node.

    hyperplanes, leaf = treebuild(X, depth, maxiter=100, seed=0, start='plus', weight=None)

    As functions/treebuild.m: top-down, each node's points are split by a
    2-means fit (the fit kernel, as sparsekmeans runs it: the given start,
    maxiter, seed and weights, one replicate, empty clusters refilled by
    the farthest point) into centers c1 and c2; the node's weights are
    c2 - c1 and its threshold (|c2|^2 - |c1|^2) / 2, so that treeroute sends
    a point to the second child exactly when it is nearer to c2. The points
    go on down the side their inner product with the weights (summed over
    their stored entries in order) sends them. A node with fewer than two
    points (or no point of positive weight) gets all-zero weights, and its
    points go to its first child.

    It runs the kernel that functions/treebuild.m runs, so the hyperplanes
    and leaves are the m-file's, bit for bit: the nodes of a level side by
    side on the call's threads, the same bits for every thread count.

    Parameters
    ----------
    X : (n, d) sparse matrix or array, one point per row, finite values.
    depth : whole number from 0 to 30; the tree has 2^depth leaves.
    maxiter, seed, start, weight : of every node's 2-means; start is
        'plus', 'sample' or 'partition'.

    Returns
    -------
    hyperplanes : (2^depth - 1, d + 1) float64, as treeroute takes them.
    leaf : (n,) int32, the leaf (from 0) the building sent every point to.

    >>> import numpy as np, fastpredict
    >>> X = np.array([[1, 0], [1.2, .1], [.9, .2], [8, 5], [8.1, 5.2], [7.9, 4.9], [1, 9], [8, -3]])
    >>> H, leaf = fastpredict.treebuild(X, 2)
    >>> bool((fastpredict.treeroute(X, 2, H)[0] == leaf).all())
    True
    """
    _warn_about_environment()
    X = check_points(X, "X", min_samples=0)
    n, d = X.shape
    if not is_real_number(depth) or not (0 <= depth <= 30) or depth != int(depth):
        raise ValueError(f"depth must be a whole number from 0 to 30; got {depth!r}")
    depth = int(depth)
    if start not in _TREE_STARTS:
        raise ValueError(f"start must be 'plus', 'sample' or 'partition'; got {start!r}")
    if not is_real_number(maxiter) or not maxiter >= 1 or maxiter != int(maxiter):
        raise ValueError(f"maxiter must be a whole number from 1; got {maxiter!r}")
    maxiter = min(int(maxiter), 2**31 - 1)
    limit = 2**32 - 1 if start == "partition" else 2**53
    if not is_real_number(seed) or not (0 <= seed <= limit) or seed != int(seed):
        raise ValueError(f"seed must be a whole number from 0 to {limit}; got {seed!r}")
    seed = int(seed)
    w = check_weights(weight, n, "weight")
    threads = check_threads(n_threads)
    nodes = 2**depth - 1
    if (d + 1) * nodes > 2**31 - 1:
        raise ValueError(f"the tree ({nodes} nodes of {d + 1}) must have fewer than 2^31 "
                         "elements")
    columns = to_columns(X)
    return _core.treebuild(*columns.args(), depth, start, maxiter, seed,
                           None if w is None else np.ascontiguousarray(w), threads)
