"""fastpredict.KMeans: scikit-learn's KMeans on the toolkit's fit kernel."""
import numbers
import warnings

import numpy as np
import scipy.sparse as sp
from sklearn.base import (
    BaseEstimator,
    ClassNamePrefixFeaturesOutMixin,
    ClusterMixin,
    TransformerMixin,
)
from sklearn.utils import check_random_state
from sklearn.utils.sparsefuncs import mean_variance_axis
from sklearn.utils.validation import check_is_fitted

from . import _core
from ._data import check_structure, check_threads, check_weights, to_points
from ._functions import _warn_about_environment

EmptyClusterError = _core.EmptyClusterError

_INITS = {"k-means++": "plus", "random": "sample"}
_EMPTY_ACTIONS = ("singleton", "repair", "error", "drop")
_DISTANCES = ("sqeuclidean", "cosine")
MAX_INITS = 1_000_000  # as sparsekmeans' 'Replicates'


class KMeans(ClassNamePrefixFeaturesOutMixin, TransformerMixin, ClusterMixin, BaseEstimator):
    """K-Means clustering (Lloyd) on the fastpredict kernels.

    A drop-in for ``sklearn.cluster.KMeans`` (change the import line): the
    same parameters, methods and fitted attributes, sparse or dense input,
    one point per row. The fit is the kernel behind Octave's sparsekmeans,
    so ``KMeans(n_clusters=k, init=..., n_init=r, max_iter=m, tol=0,
    random_state=s)`` gives the bits of ``sparsekmeans(X, k, 'PointsAs',
    'rows', 'Start', ..., 'Replicates', r, 'MaxIter', m, 'Seed', s)``
    ('k-means++' is 'plus', 'random' is 'sample', an array is the centers,
    sample_weight is 'Weights', distance is 'Distance'), and every thread
    count and instruction-set level (FASTPREDICT_SIMD) gives the same bits.

    Parameters
    ----------
    n_clusters : int, default=8
    init : {'k-means++', 'random'}, array of shape (n_clusters, n_features)
        or callable, default='k-means++'. 'k-means++' draws each center as
        the best of 2 + floor(ln k) candidates; 'random' takes n_clusters
        distinct points; a callable is called as
        ``init(X, n_clusters, random_state)`` and returns the centers.
    n_init : int or 'auto', default=1
        Runs from that many starts, keeping the one of least inertia (the
        first on ties). The default is 1 (scikit-learn 1.2 runs 10); 'auto'
        is 1 for 'k-means++' and 10 otherwise, as in scikit-learn 1.4. Given
        centers run once (with a RuntimeWarning when n_init is not 1).
    max_iter : int, default=300
        Passes at most of one run.
    tol : float, default=1e-4
        A run also stops after an update that moved the centers, summed
        over the clusters, by a squared distance of at most tol times the
        mean of the per-feature variances of X (scikit-learn's rule). With
        tol=0 a run goes on until the points that changed cluster in a pass
        weigh less than 1e-10 of the total weight, as sparsekmeans does.
    verbose : int, default=0
        From 1 on, the lines "iter %d" and "Loss: %lf" of every pass go to
        sys.stdout.
    random_state : int, RandomState instance or None, default=None
        An int is the seed itself (sparsekmeans' 'Seed'); a RandomState or
        None gives a seed drawn from it.
    distance : {'sqeuclidean', 'cosine'}, default='sqeuclidean'
        'cosine': spherical k-means, the points taken at unit length and
        the centers renormalised after each update.
    empty_action : {'singleton', 'repair', 'error', 'drop'}, default='singleton'
        A cluster that loses its last point gets the point farthest from
        its center ('singleton'), a random point ('repair'), raises
        EmptyClusterError ('error'), or is dropped: then cluster_centers_
        has fewer rows and the labels count only the clusters kept.
    n_threads : int or None, default=None
        Threads of the fit and of predict/transform/score; None is
        FASTPREDICT_THREADS, else every CPU of the affinity mask.
    copy_x : bool, default=True
        Accepted for scikit-learn's sake: X is never written, whatever it is.
    algorithm : {'lloyd', 'elkan', 'auto', 'full'}, default='lloyd'
        Accepted for scikit-learn's sake: every one runs Lloyd's passes
        (scikit-learn's 'elkan' is an exact speed-up of the same passes).

    Attributes
    ----------
    cluster_centers_ : ndarray of shape (n_kept, n_features)
    labels_ : ndarray of shape (n_samples,), int32
    inertia_ : float, the total of the fit's per-cluster sums of weighted
        squared distances to the returned centers.
    n_iter_ : int, the passes of the winning run.
    converged_ : bool, whether it ended by its stopping rule, not max_iter.
    n_features_in_ : int
    feature_names_in_ : ndarray, when X has feature names.

    Input costs: a CSR float64 matrix with sorted indices is read in place
    (its int32 index arrays widened to 64 bits, 8 bytes an entry); other
    sparse formats and dense arrays are converted to CSR first (see
    fastpredict._data). Long calls release the GIL; Ctrl-C raises
    KeyboardInterrupt within about a second and leaves the estimator as it
    was before fit.

    >>> import numpy as np
    >>> from fastpredict import KMeans
    >>> X = np.array([[1, 2], [1, 4], [1, 0], [10, 2], [10, 4], [10, 0]])
    >>> km = KMeans(n_clusters=2, random_state=0).fit(X)
    >>> sorted(km.cluster_centers_.tolist())
    [[1.0, 2.0], [10.0, 2.0]]
    >>> bool(km.predict([[0, 0], [12, 3]])[0] != km.predict([[12, 3]])[0])
    True
    """

    def __init__(
        self,
        n_clusters=8,
        *,
        init="k-means++",
        n_init=1,
        max_iter=300,
        tol=1e-4,
        verbose=0,
        random_state=None,
        distance="sqeuclidean",
        empty_action="singleton",
        n_threads=None,
        copy_x=True,
        algorithm="lloyd",
    ):
        self.n_clusters = n_clusters
        self.init = init
        self.n_init = n_init
        self.max_iter = max_iter
        self.tol = tol
        self.verbose = verbose
        self.random_state = random_state
        self.distance = distance
        self.empty_action = empty_action
        self.n_threads = n_threads
        self.copy_x = copy_x
        self.algorithm = algorithm

    def _more_tags(self):
        # As for scikit-learn's own KMeans: a point of weight 0 still takes
        # part in the assignment, so a cluster can be left with points of
        # weight 0 alone (its center is then NaN, which no point is assigned
        # to), where removing those points would have kept the clusters
        # as they were.
        return {
            "_xfail_checks": {
                "check_sample_weights_invariance": (
                    "zero sample_weight is not equivalent to removing samples"
                ),
            },
        }

    # ---- checks -----------------------------------------------------------

    def _check_params(self, n_samples):
        k = self.n_clusters
        if isinstance(k, (bool, np.bool_)) or not isinstance(k, numbers.Integral):
            raise TypeError(f"n_clusters must be an int; got {k!r}")
        if k < 1:
            raise ValueError(f"n_clusters must be at least 1; got {k}")
        if n_samples < k:
            raise ValueError(f"n_samples={n_samples} should be >= n_clusters={k}.")
        m = self.max_iter
        if isinstance(m, (bool, np.bool_)) or not isinstance(m, numbers.Integral):
            raise TypeError(f"max_iter must be an int; got {m!r}")
        if m < 1:
            raise ValueError(f"max_iter must be at least 1; got {m}")
        tol = self.tol
        if isinstance(tol, (bool, np.bool_)) or not isinstance(tol, numbers.Real):
            raise TypeError(f"tol must be a float; got {tol!r}")
        if not tol >= 0 or not np.isfinite(tol):
            raise ValueError(f"tol must be a finite number >= 0; got {tol!r}")
        if self.distance not in _DISTANCES:
            raise ValueError(f"distance must be 'sqeuclidean' or 'cosine'; got {self.distance!r}")
        if self.empty_action not in _EMPTY_ACTIONS:
            raise ValueError("empty_action must be 'singleton', 'repair', 'error' or 'drop'; "
                             f"got {self.empty_action!r}")
        v = self.verbose
        if isinstance(v, (bool, np.bool_)):
            v = int(v)
        if not isinstance(v, numbers.Integral) or v < 0:
            raise ValueError(f"verbose must be an int >= 0; got {self.verbose!r}")
        threads = check_threads(self.n_threads, "n_threads")
        if self.algorithm not in ("lloyd", "elkan", "auto", "full"):
            raise ValueError("algorithm must be 'lloyd', 'elkan', 'auto' or 'full'; got "
                             f"{self.algorithm!r}")
        if not isinstance(self.copy_x, (bool, np.bool_)):
            raise TypeError(f"copy_x must be a bool; got {self.copy_x!r}")

        init = self.init
        if isinstance(init, str):
            if init not in _INITS:
                raise ValueError("init should be either 'k-means++', 'random', an array-like or "
                                 f"a callable; got {init!r}")
        elif not (callable(init) or hasattr(init, "__array__") or isinstance(init, (list, tuple))):
            raise TypeError("init should be either 'k-means++', 'random', an array-like or a "
                            f"callable; got {init!r}")
        n_init = self.n_init
        if isinstance(n_init, str):
            if n_init != "auto":
                raise ValueError(f"n_init must be 'auto' or an int >= 1; got {n_init!r}")
            n_init = 1 if isinstance(init, str) and init == "k-means++" else 10
        elif isinstance(n_init, (bool, np.bool_)) or not isinstance(n_init, numbers.Integral):
            raise TypeError(f"n_init must be 'auto' or an int >= 1; got {n_init!r}")
        elif not 1 <= n_init <= MAX_INITS:
            raise ValueError(f"n_init must be 'auto' or an int from 1 to {MAX_INITS}; got "
                             f"{n_init}")
        if not isinstance(init, str) and not callable(init) and n_init != 1:
            warnings.warn(
                "Explicit initial center position passed: performing only one init in "
                f"{self.__class__.__name__} instead of n_init={n_init}.",
                RuntimeWarning,
                stacklevel=3,
            )
            n_init = 1
        return int(k), int(n_init), int(min(m, 2**31 - 1)), float(tol), int(v), threads

    def _check_centers(self, centers, k, d, what):
        try:
            C = np.array(centers, dtype=np.float64, order="C", copy=True)
        except (TypeError, ValueError) as e:
            raise type(e)(f"{what} must be an array of numbers: {e}") from None
        if C.ndim != 2 or C.shape[0] != k:
            raise ValueError(f"The shape of the initial centers {C.shape} does not match the "
                             f"number of clusters {k}.")
        if C.shape[1] != d:
            raise ValueError(f"The shape of the initial centers {C.shape} does not match the "
                             f"number of features of the data {d}.")
        if not np.all(np.isfinite(C)):
            raise ValueError(f"{what} must hold finite values")
        return C

    @staticmethod
    def _tolerance(X, tol):
        """tol scaled by the mean of the per-feature variances of X."""
        if tol == 0:
            return 0.0
        if sp.issparse(X):
            variances = mean_variance_axis(X, axis=0)[1]
        else:
            variances = np.var(X, axis=0)
        return float(np.mean(variances) * tol)

    # ---- fit ------------------------------------------------------------------

    def fit(self, X, y=None, sample_weight=None):
        """Compute the k-means clustering of X (n_samples, n_features)."""
        self._fit(X, sample_weight, want_distances=False)
        return self

    def fit_predict(self, X, y=None, sample_weight=None):
        """fit(X), then the labels of X."""
        return self.fit(X, sample_weight=sample_weight).labels_

    def fit_transform(self, X, y=None, sample_weight=None):
        """fit(X), then the distances of X to every center (as transform)."""
        return np.sqrt(self._fit(X, sample_weight, want_distances=True))

    def _fit(self, X, sample_weight, want_distances):
        _warn_about_environment()
        # The attributes of _validate_data are the only ones set before the
        # fit succeeds; put back the previous ones should it fail.
        previous = {a: self.__dict__[a] for a in ("n_features_in_", "feature_names_in_")
                    if a in self.__dict__}
        try:
            check_structure(X)
            X = self._validate_data(
                X, accept_sparse="csr", accept_large_sparse=True, dtype=np.float64,
                force_all_finite=True, reset=True,
            )
            fitted = self._run_fit(X, sample_weight, want_distances)
        except BaseException:
            for a in ("n_features_in_", "feature_names_in_"):
                self.__dict__.pop(a, None)
            self.__dict__.update(previous)
            raise
        distances = fitted.pop("_distances")
        for name, value in fitted.items():
            setattr(self, name, value)
        return distances

    def _run_fit(self, X, sample_weight, want_distances):
        n, d = X.shape
        k, n_init, max_iter, tol, verbose, threads = self._check_params(n)
        w = check_weights(sample_weight, n, "sample_weight")
        if w is not None and np.count_nonzero(w > 0) < k:
            raise ValueError(f"n_samples with a positive sample_weight={np.count_nonzero(w > 0)} "
                             f"should be >= n_clusters={k}.")
        if k * d > 2**31 - 1:
            raise ValueError(f"the centers, n_clusters ({k}) times n_features ({d}), must have "
                             "fewer than 2^31 elements")
        try:
            random_state = check_random_state(self.random_state)
        except ValueError as e:
            raise ValueError(f"random_state: {e}") from None
        if isinstance(self.random_state, numbers.Integral) and not isinstance(
                self.random_state, (bool, np.bool_)):
            seed = int(self.random_state)
            if seed < 0:
                raise ValueError(f"random_state must be a nonnegative int; got {seed}")
        else:
            seed = int(random_state.randint(np.iinfo(np.int32).max))
        shift = self._tolerance(X, tol)
        columns = to_points(X)
        fit = _core.kmeans_fit_dense if columns.dense else _core.kmeans_fit
        display = "iter" if verbose >= 1 else "off"
        cosine = self.distance == "cosine"

        def run(start, centers, replicates):
            return fit(*columns.args(), k, start, centers, replicates, max_iter, shift, seed, w,
                       self.empty_action, cosine, want_distances, display, threads)

        init = self.init
        if isinstance(init, str):
            best = run(_INITS[init], None, n_init)
        elif callable(init):
            best = None
            for _ in range(n_init):
                centers = self._check_centers(init(X, k, random_state), k, d,
                                              "the centers of init")
                result = run("centers", centers, 1)
                if best is None or float(np.sum(result["sums"])) < float(np.sum(best["sums"])):
                    best = result
        else:
            best = run("centers", self._check_centers(init, k, d, "init"), 1)

        total = 0.0
        for s in best["sums"]:
            total += float(s)
        return {
            "cluster_centers_": best["centers"],
            "labels_": best["labels"],
            "inertia_": total,
            "n_iter_": int(best["iterations"]),
            "converged_": bool(best["converged"]),
            "_distances": best["distances"] if want_distances else None,
        }

    @property
    def _n_features_out(self):
        """Columns of transform: the clusters kept (get_feature_names_out)."""
        return self.cluster_centers_.shape[0]

    # ---- the fitted model -------------------------------------------------------

    def _check_test_data(self, X):
        check_is_fitted(self)
        check_structure(X)
        X = self._validate_data(
            X, accept_sparse="csr", accept_large_sparse=True, dtype=np.float64,
            force_all_finite=True, reset=False,
        )
        return to_points(X)

    def _threads(self):
        return check_threads(self.n_threads, "n_threads")

    def predict(self, X):
        """The index (from 0) of the nearest center for every row of X."""
        _warn_about_environment()
        columns = self._check_test_data(X)
        assign = _core.kmeans_assign_dense if columns.dense else _core.kmeans_assign
        labels, _ = assign(*columns.args(), self.cluster_centers_, self.distance == "cosine",
                           self._threads())
        return labels

    def transform(self, X):
        """The distance of every row of X to every center, (n_samples, n_kept):
        the square root of the squared distance the fit minimises, as
        scikit-learn gives the Euclidean distance. With distance='cosine'
        the rows are taken at unit length (the centers have it), so the
        values are sqrt(2 - 2 cos)."""
        _warn_about_environment()
        columns = self._check_test_data(X)
        distances = _core.distances_dense if columns.dense else _core.distances
        squared = distances(*columns.args(), self.cluster_centers_, self.distance == "cosine",
                            self._threads())
        return np.sqrt(squared)

    def score(self, X, y=None, sample_weight=None):
        """Minus the inertia of X against the centers: the sum of the
        weighted squared distances of every row to its nearest center."""
        _warn_about_environment()
        columns = self._check_test_data(X)
        w = check_weights(sample_weight, columns.n, "sample_weight")
        assign = _core.kmeans_assign_dense if columns.dense else _core.kmeans_assign
        _, distances = assign(*columns.args(), self.cluster_centers_, self.distance == "cosine",
                              self._threads())
        if w is not None:
            distances = distances * w
        total = 0.0
        for value in distances.tolist():
            total += value
        return -total
