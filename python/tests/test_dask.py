"""fastpredict.dask.KMeans: the same bits for every cluster, one chunk as
fastpredict.KMeans, a lost worker, files read by the workers, refusals."""
import os
import signal
import sys
import threading
import time

import numpy as np
import pytest
import scipy.sparse as sp

from helpers import bits, sparse_points

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

import fastpredict  # noqa: E402
from fastpredict.dask import KMeans, from_npz_files  # noqa: E402

K = 12


def local_cluster(workers, threads, **kwargs):
    return distributed.LocalCluster(
        n_workers=workers, threads_per_worker=threads, processes=True, host="127.0.0.1",
        dashboard_address=None, env={"FASTPREDICT_THREADS": "1"}, **kwargs)


@pytest.fixture(scope="module")
def data():
    """Points in uneven chunks, the last 500 points again (equal points),
    and a start whose clusters 2 and 3 are one point, so that cluster 3
    starts empty and the 'singleton' rule runs."""
    X = sparse_points(3000, 30, 0.2, 3, clusters=K)
    X = sp.csr_matrix(sp.vstack([X, X[:500]]))
    start = X[:K].toarray()
    start[3] = start[2]
    return X, da.from_array(X, chunks=(350, 30), asarray=False), start


@pytest.fixture(scope="module")
def weights(data):
    """Weights of the points, a tenth of them 0."""
    w = np.random.default_rng(4).uniform(0.5, 2.0, data[0].shape[0])
    w[::10] = 0.0
    return w


# The references run each task's kernel on one thread; the clusters on the
# n_threads given here.
FITS = {
    "given, singleton": dict(init="given", tol=0.0, max_iter=40),
    "random, weights, 3 threads": dict(init="random", tol=0.0, max_iter=40, weighted=True,
                                       n_threads=3),
    "given, repair": dict(init="given", tol=0.0, max_iter=15, empty_action="repair"),
    "k-means||, tol, weights": dict(init="k-means||", tol=1e-4, max_iter=40, weighted=True),
    "k-means++, drop, cosine": dict(init="k-means++", tol=0.0, max_iter=40, empty_action="drop",
                                    distance="cosine"),
}


def fit(name, X, start, weights, reference=False):
    params = dict(FITS[name])
    if params["init"] == "given":
        params["init"] = start
    if reference:
        params["n_threads"] = 1
    w = weights if params.pop("weighted", False) else None
    return KMeans(K, random_state=5, **params).fit(X, sample_weight=w)


def same_fit(a, b):
    assert bits(a.cluster_centers_).tolist() == bits(b.cluster_centers_).tolist()
    assert bits([a.inertia_]) == bits([b.inertia_])
    assert a.n_iter_ == b.n_iter_
    assert np.array_equal(np.asarray(a.labels_), np.asarray(b.labels_))


@pytest.fixture(scope="module")
def local_fits(data, weights):
    """The fits on Dask's local scheduler, the reference of the clusters."""
    X, Xd, start = data
    return {name: fit(name, Xd, start, weights, reference=True) for name in FITS}


def test_singleton_rule_runs(data):
    X, Xd, start = data
    with pytest.raises(fastpredict.EmptyClusterError) as in_process:
        fastpredict.KMeans(K, init=start, n_init=1, empty_action="error").fit(X)
    with pytest.raises(fastpredict.EmptyClusterError, match="cluster 4 started empty") as chunked:
        KMeans(K, init=start, empty_action="error").fit(Xd)
    assert str(chunked.value) == str(in_process.value)


@pytest.mark.parametrize("workers, threads", [(1, 2), (2, 1), (4, 2)])
def test_same_bits_on_any_cluster(data, weights, local_fits, workers, threads):
    X, Xd, start = data
    with local_cluster(workers, threads) as cluster, distributed.Client(cluster):
        for name in FITS:
            km = fit(name, Xd, start, weights)
            assert isinstance(km.labels_, da.Array)
            assert km.labels_.chunks == (Xd.chunks[0],)
            km.labels_ = km.labels_.compute()
            reference = local_fits[name]
            reference.labels_ = np.asarray(reference.labels_)
            same_fit(km, reference)
            assert np.array_equal(km.predict(Xd).compute(), reference.predict(Xd).compute())


@pytest.mark.parametrize("init", ["k-means++", "given"])
@pytest.mark.parametrize("distance, tol, empty, weighted", [
    ("sqeuclidean", 0.0, "singleton", False),
    ("sqeuclidean", 1e-4, "drop", False),
    ("cosine", 1e-4, "singleton", False),
    ("sqeuclidean", 1e-4, "singleton", True),
    ("sqeuclidean", 0.0, "repair", True),
])
@pytest.mark.parametrize("dense", [False, True])
def test_one_chunk_is_the_in_process_fit(data, weights, init, distance, tol, empty, weighted,
                                         dense):
    X, _, start = data
    whole = X.toarray() if dense else X
    w = weights if weighted else None
    params = dict(init=start if init == "given" else init, tol=tol, distance=distance,
                  empty_action=empty, random_state=7, max_iter=50)
    expected = fastpredict.KMeans(K, **params).fit(whole, sample_weight=w)
    got = KMeans(K, **params).fit(da.from_array(whole, chunks=whole.shape, asarray=False),
                                  sample_weight=None if w is None else da.from_array(w))
    got.labels_ = got.labels_.compute()
    same_fit(got, expected)
    assert got.converged_ == expected.converged_
    assert bits([got.score(da.from_array(whole, chunks=whole.shape, asarray=False))]) == \
        bits([expected.score(whole)])
    parts = da.from_array(whole, chunks=(1000, whole.shape[1]), asarray=False)
    assert np.array_equal(got.predict(parts).compute(), expected.predict(whole))
    assert bits(got.transform(parts).compute()).tolist() == bits(expected.transform(whole)).tolist()


@pytest.mark.parametrize("scale", [2.0**300, 2.0**-300])
def test_one_chunk_cosine_of_any_scale(data, scale):
    """Under cosine the points are unit columns, which the kernel forms at
    any scale: no refusal, fastpredict.KMeans's bits."""
    X = data[0] * scale
    params = dict(init="k-means++", tol=0.0, distance="cosine", random_state=7, max_iter=50)
    expected = fastpredict.KMeans(K, **params).fit(X)
    got = KMeans(K, **params).fit(da.from_array(X, chunks=X.shape, asarray=False))
    got.labels_ = got.labels_.compute()
    same_fit(got, expected)


def test_random_start_takes_points_of_positive_weight(data):
    """With exactly K points of weight 1 and the rest of weight 0, 'random'
    starts on those K, so each stays alone in its cluster and the centers
    are the points themselves; the start does not depend on the chunking."""
    X, Xd, _ = data
    w = np.zeros(X.shape[0])
    heavy = np.random.default_rng(2).choice(X.shape[0] - 500, K, replace=False)
    w[heavy] = 1.0
    fits = [KMeans(K, init="random", max_iter=1, tol=0.0, random_state=s).fit(
        da.from_array(X, chunks=(rows, 30), asarray=False), sample_weight=w)
        for s, rows in [(3, 350), (3, 1000), (4, 350)]]
    expected = sorted(map(tuple, X[heavy].toarray().tolist()))
    for km in fits:
        assert sorted(map(tuple, km.cluster_centers_.tolist())) == expected
    labels = [np.asarray(km.labels_.compute())[heavy] for km in fits]
    assert np.array_equal(labels[0], labels[1])
    assert not np.array_equal(labels[0], labels[2])


def test_callable_init(data):
    """A callable gets the Dask array, n_clusters and the random state, is
    called once a run, and its centers fit as given ones do."""
    X, Xd, start = data
    calls = []

    def init(array, k, random_state):
        calls.append((array, k, random_state))
        return start

    km = KMeans(K, init=init, n_init=2, tol=0.0, max_iter=40, random_state=5).fit(Xd)
    expected = KMeans(K, init=start, tol=0.0, max_iter=40, random_state=5).fit(Xd)
    assert len(calls) == 2 and calls[0][0] is Xd and calls[0][1] == K
    assert isinstance(calls[0][2], np.random.RandomState)
    km.labels_, expected.labels_ = km.labels_.compute(), expected.labels_.compute()
    same_fit(km, expected)


def test_worker_killed_mid_fit(data, weights, local_fits):
    X, Xd, start = data
    with local_cluster(2, 1) as cluster, distributed.Client(cluster) as client:
        pids = list(client.run(os.getpid).values())
        fitting = threading.Event()
        killed = []

        def kill():
            fitting.wait()
            time.sleep(1.0)
            os.kill(pids[0], signal.SIGKILL)
            killed.append(time.monotonic())

        killer = threading.Thread(target=kill, daemon=True)
        killer.start()
        fitting.set()
        km = fit("given, singleton", Xd, start, weights)
        ended = time.monotonic()
        killer.join(timeout=30)
        assert killed and killed[0] < ended, "the worker was not killed during the fit"
        km.labels_ = km.labels_.compute()
        reference = local_fits["given, singleton"]
        reference.labels_ = np.asarray(reference.labels_)
        same_fit(km, reference)


def test_files_larger_than_a_worker(tmp_path):
    """Shards read by the workers; every worker's memory_limit is below the
    size of the data."""
    rng = np.random.default_rng(11)
    paths, size = [], 0
    for s in range(12):
        shard = sp.random(60000, 2000, density=0.025, format="csr", random_state=rng)
        shard.data += 1.0 + (s % 3)
        size += shard.data.nbytes + shard.indices.nbytes + shard.indptr.nbytes
        paths.append(tmp_path / f"shard{s}.npz")
        sp.save_npz(paths[-1], shard, compressed=False)
        del shard
    limit = 400 * 2**20
    assert limit < size
    Xd = from_npz_files(paths)
    assert Xd.shape == (720000, 2000) and Xd.numblocks == (12, 1)
    with local_cluster(4, 1, memory_limit=limit) as cluster, distributed.Client(cluster):
        km = KMeans(4, init="k-means||", max_iter=3, random_state=1).fit(Xd)
        assert km.n_iter_ == 3 and np.isfinite(km.inertia_)
        assert km.labels_.shape == (720000,)


def test_blocks_take_no_kernel_lock(data):
    """predict, transform and score run their blocks without the module's
    kernel lock: here inside another kernel call of the process (from the
    print of a verbose fit, where a call that takes the lock is refused),
    with the same results as outside it."""
    import sys

    import dask
    X, Xd, start = data
    km = KMeans(K, init=start, max_iter=5).fit(Xd)
    inside = {}

    class Writer:
        def write(self, text):
            if not inside:
                with dask.config.set(scheduler="synchronous"):
                    inside["labels"] = km.predict(Xd).compute()
                    inside["distances"] = km.transform(Xd).compute()
                    inside["score"] = km.score(Xd)
            return len(text)

        def flush(self):
            pass

    saved, sys.stdout = sys.stdout, Writer()
    try:
        fastpredict.KMeans(K, init=start, n_init=1, max_iter=2, verbose=1).fit(X)
    finally:
        sys.stdout = saved
    assert np.array_equal(inside["labels"], km.predict(Xd).compute())
    assert bits(inside["distances"]).tolist() == bits(km.transform(Xd).compute()).tolist()
    assert bits([inside["score"]]) == bits([km.score(Xd)])


@pytest.mark.parametrize("make, params, message", [
    (lambda X: X.rechunk((350, 10)), {}, "chunked along rows only"),
    (lambda X: X, {"n_clusters": 4000}, "should be >= n_clusters"),
    (lambda X: X.map_blocks(lambda b: b.multiply(np.inf) if b.shape[0] == 350 else b,
                            dtype=np.float64), {}, "NaN or infinity"),
    (lambda X: da.from_delayed(
        __import__("dask").delayed(sp.csr_matrix)((300, 29)), shape=(300, 30),
        dtype=np.float64, meta=sp.csr_matrix((0, 0))), {}, "has 29 columns, not 30"),
    (lambda X: X * 2.0**120, {}, "X has values of magnitude beyond"),
    (lambda X: X * 2.0**-120, {}, "X has values of magnitude beyond"),
    (lambda X: X, {"sample_weight": np.full(3500, 2.0**-300)}, "sample_weight has values beyond"),
    (lambda X: X, {"sample_weight": np.repeat([1.0, 0.0], [K - 1, 3500 - K + 1])},
     "positive sample_weight=11 should be >= n_clusters"),
    (lambda X: X, {"sample_weight": np.tile([1.0, 0.0], 1750), "empty_action": "drop"},
     "'drop' with weights of 0"),
    (lambda X: X, {"init": np.full((K, 30), 2.0**200), "distance": "cosine"},
     "init has values of magnitude beyond"),
    (lambda X: X, {"init": lambda X, k, rs: np.zeros((K, 29))}, "The shape of the centers of init"),
    (lambda X: X, {"n_threads": 0}, "n_threads must be None or a positive int"),
])
def test_refused(data, make, params, message):
    _, Xd, _ = data
    params = dict(params)
    w = params.pop("sample_weight", None)
    with pytest.raises(ValueError, match=message):
        KMeans(**{"n_clusters": K, **params}).fit(make(Xd), sample_weight=w)


def test_ctrl_c_cancels_the_fit(data, weights, local_fits):
    X, Xd, start = data
    with local_cluster(2, 1) as cluster, distributed.Client(cluster) as client:
        # The signal comes as the third iteration begins, so it always finds
        # the fit running (a timer raced a fit that converged before it).
        class Interrupter:
            def write(self, text):
                if text.startswith("iter 2"):
                    os.kill(os.getpid(), signal.SIGINT)
                return len(text)

            def flush(self):
                pass

        saved, sys.stdout = sys.stdout, Interrupter()
        try:
            with pytest.raises(KeyboardInterrupt):
                KMeans(K, init=start, tol=0.0, max_iter=100000, random_state=5,
                       verbose=1).fit(Xd)
        finally:
            sys.stdout = saved
        deadline = time.monotonic() + 20
        while client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)) and \
                time.monotonic() < deadline:
            time.sleep(0.1)
        assert client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)) == 0
        km = fit("given, singleton", Xd, start, weights)
        km.labels_ = km.labels_.compute()
        reference = local_fits["given, singleton"]
        reference.labels_ = np.asarray(reference.labels_)
        same_fit(km, reference)
