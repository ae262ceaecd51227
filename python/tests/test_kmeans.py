"""fastpredict.KMeans as a scikit-learn estimator."""
import pickle
import warnings

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.exceptions import SkipTestWarning
from sklearn.utils.estimator_checks import check_estimator, check_sample_weights_invariance

import fastpredict
from fastpredict import KMeans
from helpers import bits, sparse_points


def test_check_estimator_passes_whole():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        check_estimator(KMeans())
    skipped = {str(w.message) for w in caught if issubclass(w.category, SkipTestWarning)}
    # The one check marked as not applying (as for scikit-learn's KMeans): a
    # point of weight 0 is still assigned, so it is not the same as no point.
    assert skipped <= {"Skipping check_sample_weights_invariance for KMeans: zero "
                       "sample_weight is not equivalent to removing samples"}
    # Its other half, weights of 1 against none, does apply.
    check_sample_weights_invariance("KMeans", KMeans(), kind="ones")


@pytest.fixture(scope="module")
def X():
    return sparse_points(400, 30, 0.2, 8, clusters=5)


def fitted(X, **params):
    params.setdefault("n_clusters", 5)
    params.setdefault("random_state", 0)
    return KMeans(**params).fit(X)


def same_fit(a, b):
    np.testing.assert_array_equal(a.labels_, b.labels_)
    np.testing.assert_array_equal(bits(a.cluster_centers_), bits(b.cluster_centers_))
    assert bits(a.inertia_) == bits(b.inertia_)
    assert a.n_iter_ == b.n_iter_


def as_int32_csr(X):
    return sp.csr_matrix(X)  # scipy's choice for small matrices: int32 indices


def as_int64_csr(X):
    Y = sp.csr_matrix(X, copy=True)
    Y.indices = Y.indices.astype(np.int64)
    Y.indptr = Y.indptr.astype(np.int64)
    return Y


def unsorted_with_duplicates(X):
    # Each row's entries reversed, the last one split in two halves.
    coo = X.tocoo()
    order = np.lexsort((-coo.col, coo.row))
    rows, cols, vals = coo.row[order], coo.col[order], coo.data[order]
    rows = np.concatenate([rows, rows[:1]])
    cols = np.concatenate([cols, cols[:1]])
    vals = np.concatenate([vals, vals[:1] / 2])
    vals[0] /= 2
    Y = sp.csr_matrix((vals, cols, np.searchsorted(rows, np.arange(X.shape[0] + 1))),
                      shape=X.shape)
    Y.has_sorted_indices = False
    return Y


INPUTS = {
    "csr-int32": as_int32_csr,
    "csr-int64": as_int64_csr,
    "csc": lambda X: X.tocsc(),
    "coo": lambda X: X.tocoo(),
    "dense": lambda X: X.toarray(),
    "dense-fortran": lambda X: np.asfortranarray(X.toarray()),
    "float32-dense": lambda X: X.toarray().astype(np.float32).astype(np.float64),
    "list": lambda X: X.toarray().tolist(),
}


@pytest.mark.parametrize("form", list(INPUTS))
def test_every_input_form_gives_the_csr_bits(X, form):
    Y = INPUTS[form](X)
    same_fit(fitted(Y), fitted(X) if form != "float32-dense" else fitted(sp.csr_matrix(Y)))


def test_unsorted_duplicate_entries_are_summed_first(X):
    Y = unsorted_with_duplicates(X)
    before = (Y.data.copy(), Y.indices.copy(), Y.indptr.copy())
    Z = Y.copy()
    Z.sum_duplicates()
    same_fit(fitted(Y), fitted(Z))
    # The caller's arrays are as they were.
    for a, b in zip(before, (Y.data, Y.indices, Y.indptr)):
        np.testing.assert_array_equal(a, b)


def test_csr_float64_int64_is_read_in_place(X, monkeypatch):
    # No conversion of the arrays on the way to the kernel: it is handed the
    # caller's buffers.
    Y = as_int64_csr(X)
    seen = {}
    real = fastpredict._core.kmeans_fit

    def spy(jc, ir, pr, *rest):
        seen.update(jc=jc, ir=ir, pr=pr)
        return real(jc, ir, pr, *rest)

    monkeypatch.setattr(fastpredict._core, "kmeans_fit", spy)
    KMeans(3, random_state=0).fit(Y)
    assert np.shares_memory(seen["pr"], Y.data)
    assert np.shares_memory(seen["ir"], Y.indices)
    assert np.shares_memory(seen["jc"], Y.indptr)


@pytest.mark.parametrize("order", ["C", "F"])
def test_dense_float64_is_read_in_place(X, order, monkeypatch):
    # A full float64 array reaches the fit, the assignment and the distances
    # as it is, in either order: no CSR copy, no transpose.
    Y = np.asarray(X.toarray(), order=order)
    seen = []

    def spying(name):
        real = getattr(fastpredict._core, name)

        def spy(x, *rest):
            seen.append((name, np.shares_memory(x, Y)))
            return real(x, *rest)
        monkeypatch.setattr(fastpredict._core, name, spy)

    for name in ("kmeans_fit_dense", "kmeans_assign_dense", "distances_dense"):
        spying(name)
    km = KMeans(3, random_state=0).fit(Y)
    km.predict(Y)
    km.transform(Y)
    fastpredict.assign(Y, km.cluster_centers_)
    assert seen == [("kmeans_fit_dense", True), ("kmeans_assign_dense", True),
                    ("distances_dense", True), ("kmeans_assign_dense", True)]


def with_negative_zeros(X):
    Y = X.toarray()
    Y[(Y == 0) & (np.arange(Y.size).reshape(Y.shape) % 3 == 0)] = -0.0
    Y[7] = 0.0  # a point with no direction
    return Y


DENSE_LAYOUTS = {
    "C": lambda Y: np.ascontiguousarray(Y),
    "F": np.asfortranarray,
    "strided": lambda Y: np.repeat(Y, 2, axis=1)[:, ::2],
}


@pytest.mark.parametrize("layout", list(DENSE_LAYOUTS))
@pytest.mark.parametrize("params", [
    dict(), dict(init="random", n_init=3), dict(distance="cosine"), dict(tol=1e-2),
    dict(empty_action="drop", n_clusters=40, init="random"), dict(n_clusters=1),
    dict(empty_action="repair", n_clusters=12), dict(weighted=True),
])
def test_dense_gives_the_bits_of_its_csr(X, layout, params):
    params = dict(params)
    Y = with_negative_zeros(X)
    w = (np.arange(Y.shape[0]) % 4).astype(float) if params.pop("weighted", False) else None
    dense = KMeans(random_state=0, **{"n_clusters": 5, **params})
    sparse = KMeans(random_state=0, **{"n_clusters": 5, **params})
    Z = DENSE_LAYOUTS[layout](Y)
    dense.fit(Z, sample_weight=w)
    sparse.fit(sp.csr_matrix(Y), sample_weight=w)
    same_fit(dense, sparse)
    S = sp.csr_matrix(Y)
    np.testing.assert_array_equal(bits(dense.transform(Z)), bits(sparse.transform(S)))
    np.testing.assert_array_equal(dense.predict(Z), sparse.predict(S))
    assert bits(dense.score(Z)) == bits(sparse.score(S))
    for cosine in ("sqeuclidean", "cosine"):
        a = fastpredict.assign(Z, sparse.cluster_centers_, cosine)
        b = fastpredict.assign(S, sparse.cluster_centers_, cosine)
        np.testing.assert_array_equal(a[0], b[0])
        np.testing.assert_array_equal(bits(a[1]), bits(b[1]))


@pytest.mark.parametrize("n_threads", [1, 2, 7, None])
@pytest.mark.parametrize("params", [
    dict(), dict(init="random", n_init=3), dict(distance="cosine"), dict(tol=1e-2),
    dict(empty_action="drop", n_clusters=40, init="random"),
])
def test_thread_count_changes_no_bit(X, params, n_threads):
    same_fit(fitted(X, n_threads=n_threads, **params), fitted(X, n_threads=1, **params))


def test_methods_agree_with_the_fit(X):
    km = fitted(X, tol=0)
    np.testing.assert_array_equal(km.predict(X), km.labels_)
    D = km.transform(X)
    assert D.shape == (X.shape[0], 5)
    np.testing.assert_array_equal(np.argmin(D, axis=1), km.labels_)
    # fit_transform takes the fit's own distances: the bits of transform.
    np.testing.assert_array_equal(bits(KMeans(5, random_state=0, tol=0).fit_transform(X)),
                                  bits(D))
    np.testing.assert_allclose(km.score(X), -km.inertia_, rtol=1e-12)
    np.testing.assert_array_equal(KMeans(5, random_state=0, tol=0).fit_predict(X), km.labels_)


def test_cosine_transform_is_the_fit_distance(X):
    km = KMeans(4, random_state=1, distance="cosine", tol=0)
    D = km.fit_transform(X)
    np.testing.assert_array_equal(bits(km.transform(X)), bits(D))
    # Between unit vectors: at most 2.
    assert np.all(D <= 2.0 + 1e-12)


def test_tolerance_is_scaled_by_the_variance(X):
    # Scaling the data scales the variances: the same passes run.
    loose = [fitted(s * X, tol=0.5, max_iter=300).n_iter_ for s in (1.0, 1000.0)]
    assert loose[0] == loose[1]
    strict = fitted(X, tol=0)
    assert loose[0] < strict.n_iter_ and strict.converged_


def test_max_iter_bounds_the_passes(X):
    km = fitted(X, max_iter=2, tol=0, n_clusters=12, init="random")
    assert km.n_iter_ == 2 and not km.converged_


def test_drop_renumbers_the_kept_clusters():
    X = sp.csr_matrix(sp.vstack([sparse_points(30, 6, 0.5, 9, clusters=2)] * 3))
    km = KMeans(40, init="random", random_state=2, empty_action="drop", tol=0).fit(X)
    kept = km.cluster_centers_.shape[0]
    assert kept < 40
    np.testing.assert_array_equal(np.unique(km.labels_), np.arange(kept))
    assert km.transform(X).shape == (X.shape[0], kept)


def test_empty_action_error_raises():
    X = sp.csr_matrix(sp.vstack([sparse_points(30, 6, 0.5, 9, clusters=2)] * 3))
    with pytest.raises(fastpredict.EmptyClusterError, match=r"cluster \d+ (lost its last point|started empty)"):
        KMeans(40, init="random", random_state=2, empty_action="error").fit(X)


def test_init_forms(X):
    centers = X[:5].toarray()
    a = fitted(X, init=centers)
    b = fitted(X, init=lambda data, k, random_state: centers)
    same_fit(a, b)
    with pytest.warns(RuntimeWarning, match="performing only one init"):
        same_fit(fitted(X, init=centers, n_init=4), a)
    # A callable with several inits keeps the best.
    calls = []

    def init(data, k, random_state):
        calls.append(1)
        return data[random_state.choice(data.shape[0], k, replace=False)].toarray()

    best = fitted(X, init=init, n_init=3)
    assert len(calls) == 3
    assert best.inertia_ <= fitted(X, init=init, n_init=1).inertia_


def test_random_state_forms(X):
    same_fit(fitted(X, random_state=5), fitted(X, random_state=5))
    a = fitted(X, random_state=np.random.RandomState(3))
    b = fitted(X, random_state=np.random.RandomState(3))
    same_fit(a, b)


def test_sample_weight_counts_like_repeated_points(X):
    # Whole weights against repeated rows: the same centers (the seeding
    # differs, so both start from the same centers).
    w = np.arange(X.shape[0]) % 3 + 1.0
    Y = sp.csr_matrix(sp.vstack([X[i] for i in range(X.shape[0]) for _ in range(int(w[i]))]))
    start = X[:5].toarray()
    a = KMeans(5, init=start, tol=0).fit(X, sample_weight=w)
    b = KMeans(5, init=start, tol=0).fit(Y)
    np.testing.assert_allclose(a.cluster_centers_, b.cluster_centers_, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(a.inertia_, b.inertia_, rtol=1e-10)


def test_scikit_learn_only_parameters_change_nothing(X):
    same_fit(fitted(X, algorithm="elkan", copy_x=False), fitted(X))
    km = fitted(X)
    assert km.get_feature_names_out().tolist() == [f"kmeans{j}" for j in range(5)]


def test_pickle_round_trip(X):
    km = fitted(X)
    again = pickle.loads(pickle.dumps(km))
    np.testing.assert_array_equal(again.predict(X), km.predict(X))
    np.testing.assert_array_equal(bits(again.cluster_centers_), bits(km.cluster_centers_))


BAD_PARAMS = [
    (dict(n_clusters=0), ValueError, "n_clusters"),
    (dict(n_clusters=2.5), TypeError, "n_clusters"),
    (dict(n_clusters=1000), ValueError, "n_samples=400 should be >= n_clusters=1000"),
    (dict(max_iter=0), ValueError, "max_iter"),
    (dict(tol=-1.0), ValueError, "tol"),
    (dict(tol="x"), TypeError, "tol"),
    (dict(n_init=0), ValueError, "n_init"),
    (dict(n_init="many"), ValueError, "n_init"),
    (dict(init="kmeans"), ValueError, "init"),
    (dict(init=np.zeros((4, 30)), n_clusters=5), ValueError,
     "does not match the number of clusters"),
    (dict(init=np.zeros((5, 3)), n_clusters=5), ValueError, "number of features"),
    (dict(init=np.full((5, 30), np.nan), n_clusters=5), ValueError, "finite"),
    (dict(distance="l1"), ValueError, "distance"),
    (dict(empty_action="ignore"), ValueError, "empty_action"),
    (dict(n_threads=0), ValueError, "n_threads"),
    (dict(n_threads=1.5), TypeError, "n_threads"),
    (dict(random_state=-1), ValueError, "random_state: Seed must be between 0 and 2"),
    (dict(n_init=2**40), ValueError, "n_init"),
    (dict(init=lambda X, k, random_state: "x", n_clusters=5), ValueError, "centers of init"),
    (dict(verbose=-1), ValueError, "verbose"),
    (dict(algorithm="fast"), ValueError, "algorithm"),
    (dict(copy_x="yes"), TypeError, "copy_x"),
]


@pytest.mark.parametrize("params,error,message", BAD_PARAMS)
def test_bad_parameters_name_themselves(X, params, error, message):
    km = KMeans(**params)
    with pytest.raises(error, match=message):
        km.fit(X)
    assert not hasattr(km, "cluster_centers_") and not hasattr(km, "n_features_in_")


BAD_WEIGHTS = [
    (np.ones(3), "sample_weight.shape"),
    (-np.ones(400), "nonnegative"),
    (np.zeros(400), "all zero"),
    (np.full(400, np.nan), "NaN"),
    (np.r_[1.0, 1.0, np.zeros(398)], "positive sample_weight=2"),
]


@pytest.mark.parametrize("weight,message", BAD_WEIGHTS)
def test_bad_weights_name_themselves(X, weight, message):
    with pytest.raises(ValueError, match=message):
        KMeans(3).fit(X, sample_weight=weight)


def test_failed_refit_keeps_the_previous_model(X):
    km = fitted(X)
    before = {k: v for k, v in vars(km).items() if k.endswith("_")}
    with pytest.raises(ValueError):
        km.fit(np.ones((4, 7)))  # fewer points than clusters, other width
    after = {k: v for k, v in vars(km).items() if k.endswith("_")}
    assert before.keys() == after.keys()
    for k in before:
        assert before[k] is after[k]


def damaged(form, part, index, value):
    def damage(X):
        Y = {"csr": as_int64_csr, "csc": lambda X: X.tocsc(), "coo": lambda X: X.tocoo()}[form](X)
        a = getattr(Y, part)
        a[index] = value(a) if callable(value) else value
        return Y
    return damage


DAMAGED = [
    (damaged("csr", "indices", 0, -1), "index"),
    (damaged("csr", "indices", 0, 30), "index"),
    (damaged("csr", "indptr", 5, lambda a: a[4] - 1), "decrease"),
    (damaged("csr", "indptr", -1, lambda a: a[-1] + 10), "do not fit"),
    (damaged("csr", "indptr", 0, 1), "start at 0"),
    (damaged("csc", "indices", 3, 10**6), "index"),
    (damaged("csc", "indptr", -1, lambda a: a[-1] + 10), "do not fit"),
    (damaged("coo", "row", 0, 400), "outside its shape"),
    (damaged("coo", "col", 0, -3), "outside its shape"),
]


@pytest.mark.parametrize("damage,message", DAMAGED)
def test_a_damaged_sparse_matrix_is_refused(X, damage, message):
    # scipy and scikit-learn would read outside the arrays: refused first,
    # for fitting and for the fitted model alike.
    Y = damage(X)
    with pytest.raises(ValueError, match=message):
        KMeans(3).fit(Y)
    km = KMeans(3).fit(X)
    for method in (km.predict, km.transform, km.score):
        with pytest.raises(ValueError, match=message):
            method(Y)
    with pytest.raises(ValueError, match=message):
        fastpredict.sparsecluster(Y, 3, 2)


def test_the_callers_arrays_are_not_written(X):
    Y = as_int64_csr(X)
    Y.data.flags.writeable = False
    Y.indices.flags.writeable = False
    Y.indptr.flags.writeable = False
    w = np.ones(X.shape[0])
    w.flags.writeable = False
    km = KMeans(5, random_state=0, distance="cosine").fit(Y, sample_weight=w)
    km.predict(Y)
    km.transform(Y)
    km.score(Y, sample_weight=w)
    np.testing.assert_array_equal(Y.toarray(), X.toarray())


def test_verbose_prints_every_pass(X, capsys):
    km = fitted(X, verbose=1, tol=0)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0::2] == [f"iter {t}" for t in range(km.n_iter_)]
    assert all(line.startswith("Loss: ") for line in lines[1::2])
    fitted(X, verbose=0)
    assert capsys.readouterr().out == ""


def test_concurrent_fits_keep_their_own_thread_counts(X):
    # The kernels' thread count is process-wide: every call holds it for its
    # own run only, so fits on several Python threads give the bits they
    # give alone, and no count outlives its call.
    import threading

    configured = fastpredict.info()["threads"]
    params = [dict(n_threads=t, random_state=s, init=i)
              for t, s, i in [(1, 0, "k-means++"), (7, 1, "random"), (2, 2, "k-means++"),
                              (None, 3, "random")]]
    alone = [fitted(X, **p) for p in params]
    together = [None] * len(params)

    def fit(i):
        together[i] = fitted(X, **params[i])

    workers = [threading.Thread(target=fit, args=(i,)) for i in range(len(params))]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    for a, b in zip(alone, together):
        same_fit(a, b)
    assert fastpredict.info()["threads"] == configured
