"""fastpredict.dask: k-means of a Dask array on the toolkit's kernels.

``fastpredict.dask.KMeans`` fits a ``dask.array.Array`` of points as rows,
chunked along rows only, whose blocks are scipy.sparse matrices (CSR best)
or dense numpy arrays. It runs on the current ``distributed.Client`` when
there is one, else on Dask's local (threaded) scheduler.

Every Lloyd iteration runs the kernels' pass over each chunk as a task (the
assignment, the moves in point order, the chunk's per-cluster sums), then
adds the chunks' figures in a fixed tree over chunk order: chunk 2i with
2i+1, then the results pairwise upward, the last one of an odd level going
up as it is. The fit is therefore a function of the data, its chunking and
the parameters alone: never of the number of workers, their threads, where
a task ran, in which order tasks finished or whether one ran twice (a lost
worker's tasks are run again from their inputs). With the data in one chunk
it is ``fastpredict.KMeans``'s fit, bit for bit; what the chunks cannot form
as that fit does (values or weights beyond 2^+-100, which it scales by a
power of two, and the rest listed in ``KMeans``) is refused with ValueError
before the first iteration.

What moves per iteration: the centers (k by d) from the worker that forms
them to every worker that holds chunks (a copy task a worker), where the
first chunk task lays them out for the pass and the others reuse that
layout; the chunks' sums, sparse (the (cluster, feature) elements their
points touch) and dense once they fill up, up the tree, whose lower levels
run where the chunks are; and a few scalars and k counts to the client.
The chunks stay where they were loaded, in contiguous runs of chunk order
a worker; the labels stay beside them. `from_npz_files` builds the array
from files that the workers read themselves.

Each task's kernel runs on n_threads threads (None: FASTPREDICT_THREADS,
else every CPU of the worker's affinity mask), set for that call alone,
beside the worker's other tasks; the module's kernel lock is not taken.
"""
import math
import numbers
import operator
import threading
import uuid
import warnings
import weakref

import dask
import dask.array as da
import numpy as np
import scipy.sparse as sp
from dask.sizeof import sizeof
from sklearn.base import BaseEstimator, ClusterMixin, TransformerMixin
from sklearn.utils import check_random_state
from sklearn.utils.sparsefuncs import mean_variance_axis
from sklearn.utils.validation import check_is_fitted

from . import _core
from ._data import INT32_LIMIT, check_threads, to_columns
from ._kmeans import EmptyClusterError

__all__ = ["KMeans", "from_npz_files"]

_EMPTY_ACTIONS = ("singleton", "repair", "error", "drop")
_DISTANCES = ("sqeuclidean", "cosine")
_INITS = ("k-means||", "k-means++", "random")
# k-means||: oversampling rounds and, per round, the expected number of
# points drawn as a multiple of k.
_PARALLEL_ROUNDS = 5
_OVERSAMPLING = 2
# Values and weights whose largest magnitude lies beyond 2^+-_SCALE_LIMIT the
# fit kernel scales by a power of two; the chunks' pass does not.
_SCALE_LIMIT = 100
# 'k-means++' seeds on all the points up to this many (the bits of
# fastpredict.KMeans's k-means++ start), else on a sample of about so many.
_SAMPLE_SIZE = 10000


# ---- the data -------------------------------------------------------------------


def from_npz_files(paths, n_features=None):
    """A Dask array of points as rows from files of scipy.sparse.save_npz,
    one chunk a file in the given order, read by the tasks themselves.

    Only the shape of each file is read here (its small "shape" member), so
    the data never pass through the calling process. n_features, when
    given, is checked against every file's width."""
    paths = [str(p) for p in paths]
    if not paths:
        raise ValueError("from_npz_files needs at least one file")
    blocks = []
    for path in paths:
        with np.load(path, allow_pickle=False) as archive:
            if "shape" not in archive.files:
                raise ValueError(f"{path} is not a file of scipy.sparse.save_npz")
            rows, cols = (int(v) for v in archive["shape"])
        if n_features is None:
            n_features = cols
        if cols != n_features:
            raise ValueError(f"{path} has {cols} columns, not {n_features}")
        blocks.append(da.from_delayed(dask.delayed(_load_npz)(path), shape=(rows, cols),
                                      dtype=np.float64, meta=sp.csr_matrix((0, 0))))
    return da.concatenate(blocks, axis=0)


def _load_npz(path):
    return sp.load_npz(path).tocsr()


class _Chunk:
    """One chunk of points as the kernels read them: the compressed columns
    of a canonical float64 CSR matrix. The features are kept as int32 (d is
    below 2^31) and widened to the kernels' uint64 for each call only, which
    keeps a worker's chunks at 12 bytes an entry."""

    __slots__ = ("jc", "ir", "pr", "n", "d", "w")

    def __init__(self, csr, w=None):
        self.w = w  # the points' weights, or None
        self.n, self.d = csr.shape
        self.jc = csr.indptr.astype(np.uint64)
        self.ir = csr.indices.astype(np.int32, copy=False)
        self.pr = np.ascontiguousarray(csr.data, dtype=np.float64)

    def args(self):
        return self.jc, self.ir.astype(np.uint64), self.pr, self.d

    @property
    def csr(self):
        return self.rows(np.arange(self.n))

    def rows(self, local):
        """The points of the given local indices, in that order, as CSR
        (only their entries copied)."""
        local = np.asarray(local, dtype=np.int64)
        starts = self.jc[local].astype(np.int64)
        lengths = self.jc[local + 1].astype(np.int64) - starts
        indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
        entries = np.repeat(starts - indptr[:-1], lengths) + np.arange(indptr[-1])
        return sp.csr_matrix((self.pr[entries], self.ir[entries].astype(np.int64), indptr),
                             shape=(local.size, self.d))


@sizeof.register(_Chunk)
def _sizeof_chunk(chunk):
    # What the scheduler weighs when it places a task and what a worker
    # counts against its memory limit.
    return chunk.jc.nbytes + chunk.ir.nbytes + chunk.pr.nbytes + \
        (0 if chunk.w is None else chunk.w.nbytes)


def _beyond_scale(largest):
    """Whether values of this largest magnitude are ones the fit kernel
    scales by a power of two (its exponent beyond +-_SCALE_LIMIT)."""
    return largest > 0.0 and abs(math.frexp(largest)[1] - 1) > _SCALE_LIMIT


def _weights(wblock, rows):
    """The chunk's weights, what is wrong with them (or None), their sum in
    point order from 0.0, as the fit kernel forms the total weight, how many
    are above 0 and the largest."""
    w = np.ascontiguousarray(np.asarray(wblock, dtype=np.float64).ravel())
    if w.shape[0] != rows:
        return None, f"has {w.shape[0]} weights for {rows} points", 0.0, 0, 0.0
    if not np.all(np.isfinite(w)) or np.any(w < 0):
        return None, "has weights that are negative, NaN or infinite", 0.0, 0, 0.0
    total = 0.0
    for value in w.tolist():
        total += value
    return w, None, total, int(np.count_nonzero(w > 0)), float(np.max(w, initial=0.0))


def _prepare(block, wblock, cosine, want_stats):
    """The block as a _Chunk, and what the client checks: rows, width,
    whether every value is finite, the weights' problem and total, the
    points of positive weight, the largest magnitude of the values and of
    the weights, and (for tol) the per-feature count, means and variances as
    fastpredict.KMeans computes them."""
    if sp.issparse(block):
        csr = block.tocsr().astype(np.float64, copy=False)
        finite = bool(np.all(np.isfinite(csr.data)))
        stats = None
        if finite and want_stats:
            stats = (csr.shape[0],) + tuple(mean_variance_axis(csr, axis=0))
    else:
        dense = np.asarray(block, dtype=np.float64)
        if dense.ndim != 2:
            return None, ("bad", dense.ndim, False, 0, None, 0.0, 0, 0.0, 0.0), None
        finite = bool(np.all(np.isfinite(dense)))
        stats = None
        if finite and want_stats:
            stats = (dense.shape[0], np.mean(dense, axis=0), np.var(dense, axis=0))
        csr = sp.csr_matrix(dense)
    w, problem, total, positive, heaviest = \
        (None, None, float(csr.shape[0]), csr.shape[0], 0.0) if wblock is None else \
        _weights(wblock, csr.shape[0])
    largest = float(np.max(np.abs(csr.data), initial=0.0)) if finite else 0.0
    info = (csr.shape[0], csr.shape[1], finite, csr.nnz, problem, total, positive, largest,
            heaviest)
    if not finite or problem:
        return None, info, None
    if not csr.has_canonical_format:
        csr = csr.copy()
        csr.sum_duplicates()
    chunk = _Chunk(csr, w)
    if cosine:
        chunk.pr = _core.unit_values(*chunk.args())
    return chunk, info, stats


def _add_stats(a, b):
    """Count, means and variances of two sets of points from theirs."""
    na, ma, va = a
    nb, mb, vb = b
    n = na + nb
    delta = mb - ma
    mean = ma + delta * (nb / n)
    variance = (va * na + vb * nb + delta * delta * (na * nb / n)) / n
    return n, mean, variance


# ---- the tasks of an iteration ----------------------------------------------------


class _Pass:
    """A chunk's pass: its state for the next one (labels, best clusters,
    best distances) and its figures (sums k by d, weight sums, counts,
    change, loss), which the tree adds up."""

    __slots__ = ("state", "figures")

    def __init__(self, state, figures):
        self.state, self.figures = state, figures


@sizeof.register(_Pass)
def _sizeof_pass(result):
    return sizeof(result.state) + sizeof(result.figures)


def _sparse_sums(parts, k, d):
    """A chunk's sums as the kernels give them, (data, indices, indptr): a k
    by d CSR matrix of only the (cluster, feature) elements its points touch
    and whose sums are not zero. An element left out is +0.0, which the
    dense sum holds there (a sum from +0.0 is never -0.0), so adding sparse
    sums gives the dense sums' bits, and a chunk costs and moves its stored
    entries rather than k*d numbers."""
    return sp.csr_matrix(parts, shape=(k, d))


# The centers of the latest iterations laid out for the passes, one entry
# per token (an iteration's, or a k-means|| round's): every chunk task of a
# worker process reuses the layout the first of them made. A token names
# one set of centers, so an entry is right for any task that carries it,
# a task run again included.
_LAID_OUT = {}
_LAID_OUT_LOCK = threading.Lock()
_LAID_OUT_KEPT = 1


def _laid_out(centers, token, threads):
    with _LAID_OUT_LOCK:
        entry = _LAID_OUT.get(token)
        if entry is None:
            entry = _LAID_OUT[token] = [threading.Lock(), None]
            while len(_LAID_OUT) > _LAID_OUT_KEPT:
                del _LAID_OUT[next(iter(_LAID_OUT))]
    with entry[0]:  # the first task lays them out, the others wait for it
        if entry[1] is None:
            if sp.issparse(centers):  # k-means|| candidates travel as their rows
                centers = centers.toarray()
            entry[1] = _core.pass_centers(np.ascontiguousarray(centers, dtype=np.float64),
                                          threads)
        return entry[1]


def _pass(chunk, centers, state, token, threads):
    previous = np.full(chunk.n, -1, dtype=np.int32) if state is None else state[0]
    labels, best, distance, change, loss, counts, sums, weight_sums = _core.chunk_pass(
        *chunk.args(), _laid_out(centers, token, threads), chunk.w, previous, threads)
    return _Pass((labels, best, distance),
                 (_sparse_sums(sums, centers.shape[0], chunk.d), weight_sums, counts, change,
                  loss))


def _state(result):
    return result.state


def _figures(x):
    return x.figures if isinstance(x, _Pass) else x


def _add_sums(a, b):
    """Two partial sums (CSR or dense k by d) added element by element. A
    sum left sparse while it is smaller so, dense (8 bytes an element
    against CSR's 12 a stored one) once it has filled up: the same bits
    either way, an element missing from a sparse sum being +0.0, which
    adds nothing to a sum that is never -0.0."""
    if sp.issparse(a) and sp.issparse(b):
        total = a + b
        if total.nnz * 3 > total.shape[0] * total.shape[1] * 2:
            return total.toarray()
        return total
    if sp.issparse(a):
        a, b = b, a
    total = np.array(a, dtype=np.float64, copy=True)
    if sp.issparse(b):
        b = b.tocsr()
        rows = np.repeat(np.arange(b.shape[0], dtype=np.int64), np.diff(b.indptr))
        total.ravel()[rows * b.shape[1] + b.indices] += b.data
    else:
        total += b
    return total


def _add_figures(a, b):
    a, b = _figures(a), _figures(b)
    return (_add_sums(a[0], b[0]),) + tuple(x + y for x, y in zip(a[1:], b[1:]))


def _scalars(figures):
    figures = _figures(figures)
    return figures[2], figures[3], figures[4]


def _centers(figures, unit):
    figures = _figures(figures)
    sums = figures[0].toarray() if sp.issparse(figures[0]) else figures[0]
    return _core.centers_of_sums(np.ascontiguousarray(sums), figures[1], unit)


def _shift(centers, before):
    return _core.center_shift(centers, before)


def _far_points(chunk, state, count, offset):
    """For every cluster, the `count` points of the chunk farthest from
    their center (the first on ties) among those of positive weight the pass
    gave a cluster: global index, distance, cluster."""
    labels, best, distance = state
    qualified = np.flatnonzero((best >= 0) if chunk.w is None else (best >= 0) & (chunk.w > 0))
    order = qualified[np.lexsort((qualified, -distance[qualified], labels[qualified]))]
    clusters = labels[order]
    starts = np.searchsorted(clusters, clusters, side="left")
    keep = order[np.arange(order.size) - starts < count]
    return keep.astype(np.int64) + offset, distance[keep], labels[keep]


def _move(state, moves):
    labels = state[0].copy()
    best = state[1].copy()
    for local, cluster in moves:
        labels[local] = cluster
        best[local] = -1
    return labels, best, state[2]


def _moved_figures(chunk, state, k, threads):
    """The chunk's sums after the moves of the empty clusters (the other
    figures are spent by then: zeros)."""
    sums, weight_sums = _core.chunk_sums(*chunk.args(), k, chunk.w, state[0], threads)
    return _sparse_sums(sums, k, chunk.d), weight_sums, np.zeros(k, dtype=np.int64), 0.0, 0.0


def _cluster_sums(chunk, centers, state, threads):
    return _core.chunk_cluster_sums(*chunk.args(), centers, chunk.w, state[0], threads)


def _labels_at(chunk, state, local):
    """The clusters of the given points, -1 for a point of weight 0 (which
    no repair moves)."""
    labels = state[0][local]
    return labels if chunk.w is None else np.where(chunk.w[local] > 0, labels, -1)


def _labels(state, number):
    return state[0] if number is None else number[state[0]]


def _nearest_from(chunk, centers, state, first, token, threads):
    """The chunk's squared distance to its nearest k-means|| candidate so
    far and that candidate's number: the nearest of `centers` (numbered from
    `first`) where it is nearer than `state`'s (the earlier on ties). A
    distance is never below 0, a point no candidate qualifies for takes the
    first (as fastpredict's assignment gives them)."""
    labels, distance = _core.chunk_nearest(*chunk.args(), _laid_out(centers, token, threads),
                                           threads)
    np.maximum(distance, 0.0, out=distance)
    labels = np.maximum(labels, 0).astype(np.int64) + first
    if state is None:
        return distance, labels
    before, which = state
    closer = distance < before
    return np.where(closer, distance, before), np.where(closer, labels, which)


def _weighted(chunk, distance):
    return distance if chunk.w is None else chunk.w * distance


def _cost(chunk, state):
    return float(np.sum(_weighted(chunk, state[0])))


def _draw(chunk, state, seed, draw, c, factor, psi):
    """The chunk's points drawn in a k-means|| round, each with probability
    min(1, factor * weight * distance / psi): (rows, their local indices)."""
    u = np.random.default_rng([seed, 1, draw, c]).random(chunk.n)
    p = np.minimum(1.0, factor * _weighted(chunk, state[0]) / psi) if psi > 0 else \
        np.zeros(chunk.n)
    local = np.flatnonzero(u < p)
    return chunk.rows(local), local


def _sample(chunk, seed, c, fraction):
    """The rows of the k-means++ sample, and their weights (or None)."""
    if fraction >= 1.0:
        return chunk.csr, chunk.w
    u = np.random.default_rng([seed, 2, c]).random(chunk.n)
    local = np.flatnonzero(u < fraction)
    return chunk.rows(local), None if chunk.w is None else chunk.w[local]


def _take(chunk, local):
    return chunk.rows(local)


def _positive_rows(chunk, ranks):
    """The rows of the given ranks among the chunk's points of positive
    weight, in that order."""
    if chunk.w is None:
        return chunk.rows(ranks)
    return chunk.rows(np.flatnonzero(chunk.w > 0)[ranks])


def _counts_of(chunk, state, m):
    """The weight of the chunk's points nearest to each candidate."""
    return np.bincount(state[1], weights=chunk.w, minlength=m).astype(np.float64)


# predict, transform and score: a block's kernel call takes neither the
# module's kernel lock nor its process-wide thread count, so that a
# worker's threads run their blocks side by side.


def _predict_block(block, centers, cosine, threads):
    X = block if sp.issparse(block) else np.asarray(block, dtype=np.float64)
    labels, _ = _core.block_assign(*to_columns(X).args(), centers, cosine, threads)
    return labels


# ---- where the tasks run ------------------------------------------------------------


class _Distributed:
    """Tasks on the current distributed.Client. The futures the fit still
    holds are known (weakly), so that a Ctrl-C can cancel them all.

    Placement: the chunks go to the workers in contiguous runs of chunk
    order (`place`, _runs), each chunk's tasks are asked to run where the
    chunk is and each add of the tree on the worker that holds most of its
    chunks, so the tree's lower levels add on the worker that holds their
    chunks and only a few partial sums cross between workers. No placement
    changes a bit of the fit.

    During the fit the placement is strict: a loose one lets the scheduler
    move a chunk task to a worker that ran out of work, and the chunk (and
    later its state) with it. When a worker that holds chunks leaves, the
    tasks bound to it could never run, so `gather` raises _WorkersLost and
    the fit starts again from its start on the workers there are then (the
    same bits). Once the fit has ended its tasks are loosened (`loosen`), so
    that a lost worker's results the fit returns (labels_) are made again
    elsewhere."""

    def __init__(self, client):
        self.client = client
        self.made = weakref.WeakSet()
        self.homes = None
        self.keys = []  # of the placed tasks

    def place(self, m):
        """Every chunk's worker, the workers in address order (none when
        there are no workers yet)."""
        info = self.client.scheduler_info()["workers"]
        workers = sorted(info)
        if not workers:
            self.homes = None
            return
        self.homes = [workers[v] for v in _runs(m, len(workers))]

    def site(self, first, last):
        """The chunk (of first..last) whose worker holds most of them, the
        first on ties: where their sum is formed."""
        if self.homes is None:
            return first
        span = self.homes[first:last + 1]
        return first + max(range(len(span)), key=lambda c: (span.count(span[c]), -c))

    def one_home(self, first, last):
        """Whether the chunks first..last are all on one worker."""
        return self.homes is not None and len(set(self.homes[first:last + 1])) == 1

    def _where(self, at):
        if at is None or self.homes is None:
            return {}
        return dict(workers=[self.homes[at]], allow_other_workers=False)

    def submit(self, fn, *args, at=None):
        future = self.client.submit(fn, *args, pure=False, **self._where(at))
        self.made.add(future)
        if at is not None:
            self.keys.append(future.key)
        return future

    def spread(self, handle, m):
        """`handle` for each of the m chunks: a copy made on every worker
        that holds chunks, so that it moves to each worker once and its
        transfer holds up no chunk task (a chunk task waiting for its input
        to arrive could otherwise be moved to a worker that has it, and its
        chunk with it)."""
        if self.homes is None:
            return [handle] * m
        copies = {}
        for c, home in enumerate(self.homes):
            if home not in copies:
                copies[home] = self.submit(_same, handle, at=c)
        return [copies[home] for home in self.homes]

    def hold(self, value):
        """A future of `value` that can be made again: its task carries the
        value (scattered data would be lost with the last worker that holds
        a copy, and the scheduler keeps one copy of what it can)."""
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", message="Large object", category=UserWarning)
            return self.submit(_same, value)

    def part(self, handle, i, at=None):
        return self.submit(operator.getitem, handle, i, at=at)

    def compute(self, delayed_values):
        """One future a chunk, each computed (its block read or made too)
        where the chunk is placed."""
        futures = [self.client.compute(value, **self._where(c))
                   for c, value in enumerate(delayed_values)]
        self.made.update(futures)
        self.keys.extend(f.key for f in futures)
        return futures

    def gather(self, handles):
        """The values of the handles (a future, a list of futures and
        values); raises _WorkersLost when a worker that holds chunks has
        left meanwhile."""
        from distributed import Future, wait
        futures = [h for h in (handles if isinstance(handles, list) else [handles])
                   if isinstance(h, Future)]
        while True:
            try:
                wait(futures, timeout=_LOST_CHECK)
                break
            except TimeoutError:
                if self.homes is not None and \
                        not set(self.homes) <= set(self.client.scheduler_info()["workers"]):
                    raise _WorkersLost() from None
        return self.client.gather(handles)

    def loosen(self):
        """The fit's placed tasks, and what they derive from, made loose:
        they may run anywhere once their worker is gone."""
        keys, self.keys = self.keys, []
        if keys:
            try:
                self.client.run_on_scheduler(_loosen, keys)
            except Exception:  # a scheduler without fastpredict: they stay placed
                pass

    def as_array(self, handles, sizes, dtype):
        return da.concatenate([da.from_delayed(dask.delayed(_same)(h), shape=(s,), dtype=dtype)
                               for h, s in zip(handles, sizes)])

    def cancel(self):
        pending = list(self.made)
        if pending:
            self.client.cancel(pending, force=True)


def _same(x):
    return x


# Seconds a gather waits before it checks whether the chunks' workers are
# all there.
_LOST_CHECK = 2.0
# Fits started again after workers left before fit gives up.
_RESTARTS = 5


class _WorkersLost(Exception):
    """A worker that held chunks of the fit has left."""


def _loosen(keys, dask_scheduler=None):
    seen, stack = set(), [k for k in keys if k in dask_scheduler.tasks]
    while stack:
        ts = dask_scheduler.tasks[stack.pop()]
        if ts.key in seen:
            continue
        seen.add(ts.key)
        if ts.worker_restrictions:
            ts.loose_restrictions = True
        stack.extend(dep.key for dep in ts.dependencies if dep.key not in seen)


class _Local:
    """Tasks run in this process, a stage of chunk tasks at a time on
    Dask's local threaded scheduler."""

    def submit(self, fn, *args, at=None):
        return fn(*args)

    def place(self, m):
        pass

    def site(self, first, last):
        return first

    def one_home(self, first, last):
        return False

    def loosen(self):
        pass

    def part(self, handle, i, at=None):
        return handle[i]

    def compute(self, delayed_values):
        return list(dask.compute(*delayed_values, scheduler="threads"))

    def gather(self, handles):
        return handles

    def as_array(self, handles, sizes, dtype):
        return da.concatenate([da.from_array(np.asarray(h, dtype=dtype), chunks=(s,))
                               for h, s in zip(handles, sizes)])

    def hold(self, value):
        return value

    def spread(self, handle, m):
        return [handle] * m

    def cancel(self):
        pass


def _runner():
    try:
        from distributed import default_client
        return _Distributed(default_client())
    except (ImportError, ValueError):
        return _Local()


def _runs(m, workers):
    """The worker (from 0) of each of m chunks: contiguous runs in chunk
    order, none longer than the balanced share (an uneven split has the
    scheduler move chunk tasks, and their chunks, to the workers that run
    out of work first), each run ending where the sum tree's subtrees end
    as far as that allows (the end of most trailing zero bits, then the
    nearest to a balanced share), so that fewer of the tree's adds take
    partial sums from two workers."""
    if m <= workers:
        return list(range(m))
    most = -(-m // workers)
    ends, start = [], 0
    for v in range(workers - 1):
        left = workers - v - 1
        low, high = max(start + 1, m - left * most), min(start + most, m - left)
        balanced = (v + 1) * m / workers
        start = max(range(low, high + 1), key=lambda e: (e & -e, -abs(e - balanced), -e))
        ends.append(start)
    ends.append(m)
    homes, v = [], 0
    for c in range(m):
        while c >= ends[v]:
            v += 1
        homes.append(v)
    return homes


def _map(runner, fn, *columns):
    """fn over the chunks, one task each where its chunk is; in-process a
    stage at a time."""
    if isinstance(runner, _Local):
        return runner.compute([dask.delayed(fn, pure=False)(*args) for args in zip(*columns)])
    return [runner.submit(fn, *args, at=c) for c, args in enumerate(zip(*columns))]


def _tree(runner, items, add):
    """items (one a chunk) added in a fixed tree over their order: 2i with
    2i+1, upward, the last one of an odd level going up as it is. A subtree
    whose chunks are all on one worker (the largest such) is one task
    there, its adds in the tree's order; every other add runs where most of
    its chunks are. Grouping the adds into tasks changes no bit."""
    items = list(items)
    # A node is a chunk's index or a pair of nodes; its span, its chunks.
    nodes = list(range(len(items)))
    spans = [(c, c) for c in range(len(items))]
    done = {}  # node -> its handle, once submitted
    while len(nodes) > 1:
        pairs = range(0, len(nodes) - 1, 2)
        level = [(nodes[i], nodes[i + 1]) for i in pairs]
        places = [(spans[i][0], spans[i + 1][1]) for i in pairs]
        if len(nodes) % 2:
            level.append(nodes[-1])
            places.append(spans[-1])
        for node, (first, last) in zip(level, places):
            if isinstance(node, tuple) and not runner.one_home(first, last):
                done[node] = runner.submit(add, *(_handle(runner, items, done, part, add)
                                                  for part in node),
                                           at=runner.site(first, last))
        nodes, spans = level, places
    return _handle(runner, items, done, nodes[0], add)


def _handle(runner, items, done, node, add):
    """The handle of a node of _tree: submitted already, a chunk's item, or
    a subtree on one worker made one task there."""
    if node in done:
        return done[node]
    if not isinstance(node, tuple):
        return items[node]
    leaves = _leaves(node)
    done[node] = runner.submit(_fold, add, node, leaves[0], *(items[c] for c in leaves),
                               at=leaves[0])
    return done[node]


def _leaves(node):
    if isinstance(node, tuple):
        return _leaves(node[0]) + _leaves(node[1])
    return [node]


def _fold(add, node, first, *values):
    """The sum of a subtree of _tree (node: chunk indices from `first` in
    nested pairs) over its chunks' values, in the tree's order."""
    if isinstance(node, tuple):
        left = len(_leaves(node[0]))
        return add(_fold(add, node[0], first, *values[:left]),
                   _fold(add, node[1], first + left, *values[left:]))
    return values[node - first]


# ---- the estimator ------------------------------------------------------------------


class KMeans(TransformerMixin, ClusterMixin, BaseEstimator):
    """K-Means (Lloyd) of a Dask array on the fastpredict kernels.

    The parameters, methods and attributes of fastpredict.KMeans, with these
    differences: init is 'k-means||' (the default), 'k-means++', 'random',
    an array or a callable; sample_weight, when given, is an array or a Dask
    array of n weights; n_threads is the thread count of every task's kernel
    call (None: FASTPREDICT_THREADS, else every CPU of the worker's affinity
    mask; see the module's text), which changes no bit of the fit.
    labels_, predict(X) and transform(X) are Dask arrays chunked like X's
    rows; cluster_centers_, inertia_, n_iter_ and converged_ are as in
    fastpredict.KMeans.

    init='k-means||' is scalable k-means++ (Bahmani et al. 2012): one point
    drawn uniformly, then 5 rounds each drawing every point with
    probability 2k times its squared distance to the points drawn so far
    over the sum of those distances, the candidates weighted by the points
    nearest to them and reduced to k by the kernels' k-means++ seeding.
    'k-means++' is the kernels' seeding on all the points when there are at
    most 10000 (then fastpredict.KMeans's start), else on a sample of about
    10000. 'random' takes n_clusters distinct points of positive weight,
    drawn uniformly. A callable is called as ``init(X, n_clusters,
    random_state)`` (X the Dask array, random_state as sklearn's
    check_random_state makes it) and returns the centers, once a run of
    n_init. Every start but a callable's is a function of random_state and
    the chunking.

    tol scales by the mean per-feature variance of X as in fastpredict.KMeans,
    the chunks' means and variances combined in the same tree.

    The passes follow fastpredict.KMeans's rules (a point moves only to a
    strictly nearer cluster, a cluster whose points weigh 0 is empty, a pass
    that fills an empty cluster is never the last, no weight moved or a pass
    with moves that does not lower the loss ends the run). fit raises
    ValueError, before the first iteration, for what it cannot form as
    fastpredict.KMeans does: values of X (with distance='sqeuclidean') or
    weights whose largest magnitude lies beyond 2^+-100, which
    fastpredict.KMeans scales by a power of two; with distance='cosine',
    init centers of such magnitude; and empty_action='drop' with weights of
    0. It also refuses fewer points of positive weight than n_clusters.
    """

    def __init__(self, n_clusters=8, *, init="k-means||", n_init=1, max_iter=300, tol=1e-4,
                 verbose=0, random_state=None, distance="sqeuclidean",
                 empty_action="singleton", n_threads=None):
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

    # ---- checks ---------------------------------------------------------------------

    def _check_params(self):
        k = self.n_clusters
        if isinstance(k, (bool, np.bool_)) or not isinstance(k, numbers.Integral):
            raise TypeError(f"n_clusters must be an int; got {k!r}")
        if k < 1:
            raise ValueError(f"n_clusters must be at least 1; got {k}")
        m = self.max_iter
        if isinstance(m, (bool, np.bool_)) or not isinstance(m, numbers.Integral) or m < 1:
            raise ValueError(f"max_iter must be an int >= 1; got {m!r}")
        tol = self.tol
        if isinstance(tol, (bool, np.bool_)) or not isinstance(tol, numbers.Real) or \
                not tol >= 0 or not np.isfinite(tol):
            raise ValueError(f"tol must be a finite number >= 0; got {tol!r}")
        if self.distance not in _DISTANCES:
            raise ValueError(f"distance must be 'sqeuclidean' or 'cosine'; got {self.distance!r}")
        if self.empty_action not in _EMPTY_ACTIONS:
            raise ValueError("empty_action must be 'singleton', 'repair', 'error' or 'drop'; "
                             f"got {self.empty_action!r}")
        init = self.init
        if isinstance(init, str):
            if init not in _INITS:
                raise ValueError("init should be 'k-means||', 'k-means++', 'random', an array or "
                                 f"a callable; got {init!r}")
        elif not (callable(init) or hasattr(init, "__array__") or isinstance(init, (list, tuple))):
            raise TypeError("init should be 'k-means||', 'k-means++', 'random', an array or a "
                            f"callable; got {init!r}")
        n_init = self.n_init
        if isinstance(n_init, str) and n_init == "auto":
            n_init = 1
        if isinstance(n_init, (bool, np.bool_)) or not isinstance(n_init, numbers.Integral) or \
                n_init < 1:
            raise ValueError(f"n_init must be 'auto' or an int >= 1; got {self.n_init!r}")
        if not isinstance(init, str) and not callable(init):
            n_init = 1
        threads = check_threads(self.n_threads, "n_threads")
        return int(k), int(n_init), int(min(m, INT32_LIMIT)), float(tol), threads

    def _seed(self):
        rs = self.random_state
        if isinstance(rs, numbers.Integral) and not isinstance(rs, (bool, np.bool_)):
            if rs < 0:
                raise ValueError(f"random_state must be a nonnegative int; got {rs}")
            return int(rs)
        return int(check_random_state(rs).randint(np.iinfo(np.int32).max))

    def _check_start(self, start, k, d, what):
        start = np.array(start, dtype=np.float64, order="C", copy=True)
        if start.ndim != 2 or start.shape != (k, d):
            raise ValueError(f"The shape of {what} {start.shape} does not match the number of "
                             f"clusters {k} and features {d}.")
        if not np.all(np.isfinite(start)):
            raise ValueError(f"{what} must hold finite values")
        if self.distance == "cosine" and _beyond_scale(float(np.max(np.abs(start), initial=0.0))):
            raise ValueError(f"{what} has values of magnitude beyond 2^+-{_SCALE_LIMIT}, which "
                             "fastpredict.dask does not take with distance='cosine'")
        return start

    @staticmethod
    def _check_array(X, d=None):
        if not isinstance(X, da.Array):
            raise TypeError(f"X must be a dask.array.Array; got {type(X).__name__}")
        if X.ndim != 2:
            raise ValueError(f"X must be two-dimensional; got {X.ndim} dimensions")
        if X.numblocks[1] != 1:
            raise ValueError("X must be chunked along rows only (one chunk of columns); it has "
                             f"{X.numblocks[1]} chunks of columns: use X.rechunk({{1: -1}})")
        if d is not None and X.shape[1] != d:
            raise ValueError(f"X has {X.shape[1]} features, but KMeans is expecting {d} "
                             "features as input")
        return X

    # ---- fit ----------------------------------------------------------------------

    def fit(self, X, y=None, sample_weight=None):
        """Compute the k-means clustering of the Dask array X."""
        k, n_init, max_iter, tol, threads = self._check_params()
        X = self._check_array(X)
        weight = self._check_weight(sample_weight, X)
        n_declared, d = X.shape
        if not np.isnan(n_declared) and k > n_declared:
            raise ValueError(f"n_samples={n_declared} should be >= n_clusters={k}.")
        if k * d > INT32_LIMIT:
            raise ValueError(f"the centers, n_clusters ({k}) times n_features ({d}), must have "
                             "fewer than 2^31 elements")
        start = None
        if not isinstance(self.init, str) and not callable(self.init):
            start = self._check_start(self.init, k, d, "init")
        seed = self._seed()
        cosine = self.distance == "cosine"
        for attempt in range(_RESTARTS + 1):
            runner = _runner()
            try:
                fitted = self._fit(runner, X, weight, k, n_init, max_iter, tol, start, seed,
                                   cosine, threads)
                break
            except _WorkersLost:
                runner.cancel()
                if attempt == _RESTARTS:
                    raise RuntimeError(f"fastpredict.dask.KMeans: workers that held chunks left "
                                       f"{_RESTARTS + 1} times during the fit") from None
            except BaseException:
                runner.cancel()
                raise
        runner.loosen()
        for name, value in fitted.items():
            setattr(self, name, value)
        return self

    def fit_predict(self, X, y=None, sample_weight=None):
        return self.fit(X, sample_weight=sample_weight).labels_

    @staticmethod
    def _check_weight(sample_weight, X):
        """None, or the weights as a Dask array chunked like X's rows."""
        if sample_weight is None:
            return None
        if any(np.isnan(c) for c in X.chunks[0]):
            raise ValueError("sample_weight needs X's chunk sizes (X.compute_chunk_sizes())")
        if not isinstance(sample_weight, da.Array):
            sample_weight = np.asarray(sample_weight, dtype=np.float64)
        if sample_weight.ndim != 1 or sample_weight.shape[0] != X.shape[0]:
            raise ValueError(f"sample_weight.shape == {sample_weight.shape}, expected "
                             f"({X.shape[0]},)!")
        if isinstance(sample_weight, da.Array):
            return sample_weight.astype(np.float64).rechunk((X.chunks[0],))
        return da.from_array(sample_weight, chunks=(X.chunks[0],))

    def _fit(self, runner, X, weight, k, n_init, max_iter, tol, start, seed, cosine, threads):
        blocks = list(X.to_delayed().ravel())
        wblocks = [None] * len(blocks) if weight is None else list(weight.to_delayed().ravel())
        runner.place(len(blocks))
        prepared = runner.compute(
            [dask.delayed(_prepare, pure=False)(b, w, cosine, tol > 0)
             for b, w in zip(blocks, wblocks)])
        chunks = [runner.part(p, 0, at=c) for c, p in enumerate(prepared)]
        infos = runner.gather([runner.part(p, 1, at=c) for c, p in enumerate(prepared)])
        d = X.shape[1]
        sizes = []
        for c, info in enumerate(infos):
            if info[0] == "bad":
                raise ValueError(f"chunk {c} of X is not two-dimensional")
            rows, width, finite = info[0], info[1], info[2]
            if width != d:
                raise ValueError(f"chunk {c} of X has {width} columns, not {d}: every chunk "
                                 "must have the width of X")
            if not finite:
                raise ValueError(f"Input X contains NaN or infinity (chunk {c})")
            if info[4]:
                raise ValueError(f"sample_weight: chunk {c} {info[4]}")
            sizes.append(rows)
        n = sum(sizes)
        if n < k:
            raise ValueError(f"n_samples={n} should be >= n_clusters={k}.")
        positive = sum(info[6] for info in infos)
        if positive < k:
            raise ValueError(f"n_samples with a positive sample_weight={positive} "
                             f"should be >= n_clusters={k}.")
        if positive < n and self.empty_action == "drop":
            raise ValueError("empty_action='drop' with weights of 0 is not supported by "
                             "fastpredict.dask (fastpredict.KMeans fits such data)")
        if not cosine and _beyond_scale(max(info[7] for info in infos)):
            raise ValueError(f"X has values of magnitude beyond 2^+-{_SCALE_LIMIT}, which "
                             "fastpredict.dask does not fit (scale X by a power of two, or use "
                             "fastpredict.KMeans)")
        if _beyond_scale(max(info[8] for info in infos)):
            raise ValueError(f"sample_weight has values beyond 2^+-{_SCALE_LIMIT}, which "
                             "fastpredict.dask does not fit (scale the weights by a power of "
                             "two, or use fastpredict.KMeans)")
        offsets = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
        # The total weight as the chunks' totals added in the tree's order.
        total_weight = float(n) if weight is None else \
            _tree(_Local(), [info[5] for info in infos], operator.add)
        if not total_weight > 0:
            raise ValueError("sample_weight must not be all zero")
        shift_tolerance = 0.0
        if tol > 0:
            stats = runner.gather(_tree(runner, [runner.part(p, 2, at=c)
                                                 for c, p in enumerate(prepared)],
                                        _add_stats))
            shift_tolerance = float(np.mean(stats[2]) * tol)
        ctx = _FitContext(runner, chunks, sizes, offsets, n, d, k, cosine, total_weight,
                          threads)
        ctx.positive = positive
        ctx.positive_offsets = np.concatenate([[0], np.cumsum([info[6] for info in infos])])

        best = None
        random_state = check_random_state(self.random_state) if callable(self.init) else None
        for run in range(n_init):
            run_seed = seed if run == 0 else int(
                np.random.default_rng([seed, 3, run]).integers(np.iinfo(np.int32).max))
            # The generator of the 'repair' draws goes on from the start's, as
            # in the fit kernel.
            if start is not None or callable(self.init):
                centers, generator = start, run_seed
                if centers is None:
                    centers = self._check_start(self.init(X, k, random_state), k, d,
                                                "the centers of init")
                if cosine:
                    centers = _core.centers_of_sums(centers, np.ones(k), True)
            elif self.init == "random":
                centers, generator = ctx.random_start(run_seed), run_seed
            elif self.init == "k-means++":
                centers, generator = ctx.plus_start(run_seed)
            else:
                centers, generator = ctx.parallel_start(run_seed)
            result = ctx.lloyd(centers, max_iter, shift_tolerance, self.empty_action,
                               self.verbose, generator)
            if best is None or result["_total"] < best["_total"]:
                best = result
        best.pop("_total")
        best["n_features_in_"] = d
        return best

    # ---- the fitted model ---------------------------------------------------------------

    def predict(self, X):
        """The index (from 0) of the nearest center of every row of X, as a
        Dask array chunked like X's rows."""
        check_is_fitted(self)
        X = self._check_array(X, self.n_features_in_)
        return X.map_blocks(_predict_block, self.cluster_centers_, self.distance == "cosine",
                            check_threads(self.n_threads, "n_threads"),
                            dtype=np.int32, drop_axis=1, meta=np.empty((0,), dtype=np.int32))

    def transform(self, X):
        """The distance of every row of X to every center, as
        fastpredict.KMeans.transform gives it: a Dask array of
        (n_samples, n_kept), chunked like X's rows."""
        check_is_fitted(self)
        X = self._check_array(X, self.n_features_in_)
        k = self.cluster_centers_.shape[0]
        return X.map_blocks(_transform_block, self.cluster_centers_, self.distance == "cosine",
                            check_threads(self.n_threads, "n_threads"),
                            dtype=np.float64, chunks=(X.chunks[0], (k,)),
                            meta=np.empty((0, 0), dtype=np.float64))

    def fit_transform(self, X, y=None, sample_weight=None):
        return self.fit(X, sample_weight=sample_weight).transform(X)

    def score(self, X, y=None):
        """Minus the inertia of X against the centers (computed now)."""
        check_is_fitted(self)
        X = self._check_array(X, self.n_features_in_)
        cosine = self.distance == "cosine"
        parts = X.map_blocks(_score_block, self.cluster_centers_, cosine,
                             check_threads(self.n_threads, "n_threads"), dtype=np.float64,
                             drop_axis=1, chunks=((1,) * X.numblocks[0],),
                             meta=np.empty((0,), dtype=np.float64))
        values = parts.compute()
        total = 0.0
        for value in values.tolist():
            total += value
        return -total


def _transform_block(block, centers, cosine, threads):
    X = block if sp.issparse(block) else np.asarray(block, dtype=np.float64)
    return np.sqrt(_core.block_distances(*to_columns(X).args(), centers, cosine, threads))


def _score_block(block, centers, cosine, threads):
    X = block if sp.issparse(block) else np.asarray(block, dtype=np.float64)
    _, distances = _core.block_assign(*to_columns(X).args(), centers, cosine, threads)
    total = 0.0
    for value in distances.tolist():
        total += value
    return np.array([total])


class _FitContext:
    """The chunks of one fit and the stages over them."""

    def __init__(self, runner, chunks, sizes, offsets, n, d, k, cosine, total_weight, threads):
        self.runner, self.chunks, self.sizes, self.offsets = runner, chunks, sizes, offsets
        self.n, self.d, self.k, self.cosine = n, d, k, cosine
        self.total_weight = total_weight
        self.threads = threads  # of each task's kernel call (0: the configured count)

    def _rows(self, picks):
        """The rows of the given global indices, in that order, as CSR."""
        picks = np.asarray(picks, dtype=np.int64)
        owner = np.searchsorted(self.offsets, picks, side="right") - 1
        handles, order = [], []
        for c in np.unique(owner):
            mine = np.flatnonzero(owner == c)
            handles.append(self.runner.submit(_take, self.chunks[c], picks[mine] - self.offsets[c],
                                              at=c))
            order.append(mine)
        parts = self.runner.gather(handles)
        rows = sp.vstack(parts, format="csr")
        inverse = np.empty(picks.size, dtype=np.int64)
        inverse[np.concatenate(order)] = np.arange(picks.size)
        return rows[inverse]

    def _seeded_centers(self, points, seed, weight=None):
        points = sp.csr_matrix(points)
        points.sort_indices()
        jc = points.indptr.astype(np.uint64)
        ir = points.indices.astype(np.uint64)
        chosen, state = _core.seeding(jc, ir,
                                      np.ascontiguousarray(points.data, dtype=np.float64),
                                      self.d, self.k, weight, seed)
        return np.ascontiguousarray(points[chosen].toarray()), state

    def random_start(self, seed):
        """k distinct points of positive weight drawn uniformly: ranks among
        the points of positive weight in point order, found in the chunks."""
        ranks = np.random.default_rng([seed, 5]).choice(self.positive, self.k, replace=False)
        owner = np.searchsorted(self.positive_offsets, ranks, side="right") - 1
        handles, order = [], []
        for c in np.unique(owner):
            mine = np.flatnonzero(owner == c)
            handles.append(self.runner.submit(_positive_rows, self.chunks[c],
                                              ranks[mine] - self.positive_offsets[c], at=c))
            order.append(mine)
        rows = sp.vstack(self.runner.gather(handles), format="csr")
        inverse = np.empty(self.k, dtype=np.int64)
        inverse[np.concatenate(order)] = np.arange(self.k)
        return np.ascontiguousarray(rows[inverse].toarray())

    def plus_start(self, seed):
        fraction = 1.0 if self.n <= _SAMPLE_SIZE else _SAMPLE_SIZE / self.n
        parts = self.runner.gather(_map(self.runner, _sample, self.chunks,
                                        [seed] * len(self.chunks), range(len(self.chunks)),
                                        [fraction] * len(self.chunks)))
        sample = sp.vstack([rows for rows, _ in parts], format="csr")
        weight = None
        if parts[0][1] is not None:
            weight = np.concatenate([w for _, w in parts])
        if sample.shape[0] < self.k or (weight is not None and not np.any(weight > 0)):
            sample = sp.vstack([sample, self._rows(np.arange(self.k))], format="csr")
            if weight is not None:
                weight = np.concatenate([weight, np.ones(self.k)])
        return self._seeded_centers(sample, seed, weight)

    def parallel_start(self, seed):
        runner, m, k = self.runner, len(self.chunks), self.k
        rng = np.random.default_rng([seed, 0])
        candidates = [self._rows([int(rng.integers(self.n))])]
        count = 1
        first = runner.hold(candidates[0])
        threads = [self.threads] * m
        states = _map(runner, _nearest_from, self.chunks, runner.spread(first, m), [None] * m,
                      [0] * m, [uuid.uuid4().hex] * m, threads)
        for draw in range(_PARALLEL_ROUNDS):
            psi = runner.gather(_tree(runner, _map(runner, _cost, self.chunks, states),
                                      operator.add))
            drawn = runner.gather(_map(runner, _draw, self.chunks, states, [seed] * m,
                                       [draw] * m, range(m), [_OVERSAMPLING * k] * m,
                                       [psi] * m))
            new = [rows for rows, _ in drawn if rows.shape[0] > 0]
            if not new:
                continue
            new = sp.vstack(new, format="csr")
            rows = runner.hold(new)  # once to the workers, not once a chunk
            states = _map(runner, _nearest_from, self.chunks, runner.spread(rows, m), states,
                          [count] * m, [uuid.uuid4().hex] * m, threads)
            candidates.append(new)
            count += new.shape[0]
        points = sp.vstack(candidates, format="csr")
        weight = runner.gather(_tree(runner, _map(runner, _counts_of, self.chunks, states,
                                                  [count] * m), operator.add))
        if not np.any(weight > 0):
            weight = np.ones(count)
        if count < k:
            extra = np.random.default_rng([seed, 4]).choice(self.n, k - count, replace=False)
            points = sp.vstack([points, self._rows(extra)], format="csr")
            weight = np.concatenate([weight, np.ones(k - count)])
        return self._seeded_centers(points, seed, weight)

    def lloyd(self, start, max_iter, shift_tolerance, empty_action, verbose, generator):
        runner, chunks, m, k = self.runner, self.chunks, len(self.chunks), self.k
        unit = self.cosine
        threads = [self.threads] * m
        total_weight = self.total_weight
        shift_test = shift_tolerance > 0.0 and max_iter > 1
        # The start is held until the fit ends: every later task derives
        # from it, and a task lost with a worker is run again from its inputs.
        centers = start_handle = runner.hold(start)
        previous = None
        states = [None] * m
        root = None
        n_iter = 0
        converged = False
        counts = None
        previous_loss = float("nan")
        for it in range(max_iter):
            if verbose:
                print(f"iter {it}")
            if it > 0:
                centers = runner.submit(_centers, root, unit)
            shift = runner.submit(_shift, centers, previous) if shift_test and it > 0 else None
            # The token names this iteration's centers: a worker lays them
            # out for its first chunk's pass and reuses that for the others.
            out = _map(runner, _pass, chunks, runner.spread(centers, m), states,
                       [uuid.uuid4().hex] * m, threads)
            states = [runner.submit(_state, o, at=c) for c, o in enumerate(out)]
            root = _tree(runner, out, _add_figures)
            # A cluster had points before the pass when the last pass left
            # it some of positive weight (the first pass starts from none).
            had_points = np.zeros(k, dtype=bool) if counts is None else counts > 0
            (counts, change, loss), shift = runner.gather(
                [runner.submit(_scalars, root), shift])
            counts = np.array(counts, dtype=np.int64)
            settled = shift is not None and shift <= shift_tolerance
            empty = np.flatnonzero(counts == 0)
            if empty.size and empty_action == "error":
                j = int(empty[0])
                if had_points[j]:
                    raise EmptyClusterError(f"cluster {j + 1} lost its last point in pass "
                                            f"{it + 1}")
                raise EmptyClusterError(f"cluster {j + 1} started empty and got no point in "
                                        f"pass {it + 1}")
            repaired = False
            if empty.size and empty_action in ("singleton", "repair"):
                if empty_action == "singleton":
                    moved = self._singletons(states, counts, empty)
                else:
                    moved, generator = self._repairs(states, counts, empty, generator)
                repaired = bool(moved)
                leaves = list(out)
                for c, moves in moved.items():
                    states[c] = runner.submit(_move, states[c], moves, at=c)
                    leaves[c] = runner.submit(_moved_figures, chunks[c], states[c], k,
                                              self.threads, at=c)
                root = _tree(runner, leaves, _add_figures)
            del out
            n_iter = it + 1
            if verbose:
                print(f"Loss: {loss:f}")
            # The fit kernel's strict rules: no weight moved is converged, a
            # pass with moves that does not lower the loss ends the run, and
            # a pass that filled an empty cluster is never the last.
            stalled = it > 0 and change > 0.0 and not loss < previous_loss
            previous_loss = loss
            if not repaired and (total_weight * 1e-10 > change or settled or change == 0.0 or
                                 stalled):
                converged = True
                break
            previous = centers

        final = runner.submit(_centers, root, unit)
        cluster_sums = _tree(runner, _map(runner, _cluster_sums, chunks, runner.spread(final, m),
                                          states, threads), operator.add)
        final, cluster_sums = runner.gather([final, cluster_sums])
        del start_handle
        keep = np.ones(k, dtype=bool) if empty_action != "drop" else counts > 0
        number = None
        if not keep.all():
            number = np.cumsum(keep).astype(np.int32) - 1
        labels = _map(runner, _labels, states, [number] * m)
        total = 0.0
        inertia = 0.0
        for s in cluster_sums[keep].tolist():
            inertia += s
            if s == s:
                total += s
        return {
            "cluster_centers_": np.ascontiguousarray(final[keep]),
            "labels_": runner.as_array(labels, self.sizes, np.int32),
            "inertia_": inertia,
            "n_iter_": n_iter,
            "converged_": converged,
            "_total": total,
        }

    def _repairs(self, states, counts, empty, generator, batch=64):
        """The fit kernel's 'repair' rule over the chunks: each empty cluster
        in turn takes the first drawn point (a draw modulo n) whose cluster
        has two or more. The draws' points are looked up a batch at a time.
        Returns the moves by chunk and the generator's state after them."""
        runner, n = self.runner, self.n
        counts = counts.copy()
        label = {}
        moved = {}
        values, after = _core.repair_draws(generator, batch)
        used = 0
        for j in empty.tolist():
            while True:
                if used == values.size:
                    generator, used = after, 0
                    values, after = _core.repair_draws(generator, batch)
                p = int(values[used] % n)
                used += 1
                if p not in label:
                    self._look_up(states, values[used - 1:] % n, label)
                if label[p] < 0 or counts[label[p]] < 2:
                    continue
                counts[label[p]] -= 1
                counts[j] += 1
                label[p] = j
                c = int(np.searchsorted(self.offsets, p, side="right") - 1)
                moved.setdefault(c, []).append((int(p - self.offsets[c]), j))
                break
        _, generator = _core.repair_draws(generator, used)
        return moved, generator

    def _look_up(self, states, picks, label):
        """The clusters of the given points (global indices) into `label`."""
        picks = np.unique(np.asarray([p for p in picks.tolist() if p not in label],
                                     dtype=np.int64))
        owner = np.searchsorted(self.offsets, picks, side="right") - 1
        handles, groups = [], []
        for c in np.unique(owner):
            mine = picks[owner == c]
            handles.append(self.runner.submit(_labels_at, self.chunks[c], states[c],
                                              mine - self.offsets[c], at=c))
            groups.append(mine)
        for mine, got in zip(groups, self.runner.gather(handles)):
            label.update(zip(mine.tolist(), got.tolist()))

    def _singletons(self, states, counts, empty):
        """The fit kernel's 'singleton' rule over the chunks: each empty
        cluster in turn takes the point farthest from its center, of a
        cluster of two or more, the first on ties. Returns the moves by
        chunk: {chunk: [(local index, cluster)]}."""
        runner, m = self.runner, len(self.chunks)
        parts = runner.gather(_map(runner, _far_points, self.chunks, states,
                                   [int(empty.size)] * m, self.offsets[:-1].tolist()))
        index = np.concatenate([p[0] for p in parts])
        distance = np.concatenate([p[1] for p in parts])
        cluster = np.concatenate([p[2] for p in parts])
        order = np.lexsort((index, -distance))
        index, cluster = index[order], cluster[order]
        taken = np.zeros(index.size, dtype=bool)
        counts = counts.copy()
        moved = {}
        for j in empty.tolist():
            for t in range(index.size):
                if not taken[t] and counts[cluster[t]] >= 2:
                    taken[t] = True
                    counts[cluster[t]] -= 1
                    counts[j] += 1
                    c = int(np.searchsorted(self.offsets, index[t], side="right") - 1)
                    moved.setdefault(c, []).append((int(index[t] - self.offsets[c]), j))
                    break
        return moved
