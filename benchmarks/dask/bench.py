"""fastpredict.dask.KMeans on a LocalCluster against fastpredict.KMeans in
one process, on tf-idf-like points read from shard files.

    bench.py --out DIR --step STEP [--n N] [--d D] [--nnz E] [--shards S]
             [--k K] [--iterations I] [--workers W] [--threads-per-worker T]
             [--threads T] [--repeats R]

The steps, run one after the other (run.sh holds the benchmark lock over
each timed one; none runs beside another, so that memory and CPUs are the
one step's):

    data      writes the shard files (DIR/dask-data), one process a shard
    one       fastpredict.KMeans in this process: R timing fits, and with
              --quality k-means++ with I iterations  -> DIR/dask-one.json
    cluster   fastpredict.dask.KMeans on a new LocalCluster: R timing fits,
              and with --quality the default k-means|| start with I
              iterations                             -> DIR/dask-cluster.json
    report    DIR/dask.md (also printed) and DIR/dask.csv from the two

`one` and `cluster` add a round to their file (--round 0 starts it anew):
run.sh runs them by turns, so that both sides see the machine's load
alike, and the report takes the medians over all rounds.

A timing fit runs from one explicit start (k points of the data, tol=0);
the time of an iteration is the median wall time of fits of I + 1
iterations less that of fits of 1 iteration, over I: what a fit costs
besides its iterations (reading and preparing the data, the final sums and
labels) cancels out.
"""
import argparse
import csv
import json
import multiprocessing
import os
import resource
import statistics
import sys
import time

import numpy as np
import scipy.sparse as sp


def shard_paths(folder, shards):
    return [os.path.join(folder, f"shard{s:03d}.npz") for s in range(shards)]


def make_shard(job):
    """Shard s: tf-idf-like rows, Zipf-distributed terms, 1 + log tf times
    idf, rows at unit length; vectorised, one process a shard."""
    path, s, rows, d, nnz, seed = job
    rng = np.random.default_rng([seed, s])
    ranks = np.arange(1, d + 1, dtype=np.float64)
    p = 1.0 / ranks ** 1.1
    p /= p.sum()
    idf = np.log(1.0 / (p * nnz) + 1.0) + 1.0
    lengths = np.maximum(1, rng.poisson(nnz, rows))
    cdf = np.cumsum(p)
    terms = np.minimum(np.searchsorted(cdf, rng.random(int(lengths.sum())) * cdf[-1]), d - 1)
    rowid = np.repeat(np.arange(rows), lengths)
    X = sp.csr_matrix((np.ones(terms.size), (rowid, terms)), shape=(rows, d))
    X.sum_duplicates()
    X.data = (1.0 + np.log(X.data)) * idf[X.indices]
    norms = np.sqrt(np.add.reduceat(X.data * X.data, X.indptr[:-1]))
    X.data /= np.repeat(norms, np.diff(X.indptr))
    X.sort_indices()
    sp.save_npz(path, X, compressed=False)


def make_shards(folder, n, d, nnz, shards, seed=1):
    os.makedirs(folder, exist_ok=True)
    paths = shard_paths(folder, shards)
    stamp = os.path.join(folder, "made.json")
    want = dict(n=n, d=d, nnz=nnz, shards=shards, seed=seed, generator=2)
    if os.path.exists(stamp) and json.load(open(stamp)) == want:
        return paths
    jobs = [(path, s, n // shards + (1 if s < n % shards else 0), d, nnz, seed)
            for s, path in enumerate(paths)]
    with multiprocessing.Pool(min(8, shards)) as pool:
        pool.map(make_shard, jobs)
    json.dump(want, open(stamp, "w"))
    return paths


def start_centers(paths, k):
    first = sp.load_npz(paths[0]).tocsr()
    return np.ascontiguousarray(first[:k].toarray())


def load_all(paths):
    """All shards as one CSR matrix, filled in place (no second copy)."""
    shapes, stored = [], 0
    for p in paths:
        with np.load(p) as f:
            shapes.append(tuple(int(v) for v in f["shape"]))
            stored += int(f["indptr"][-1])
    n, d = sum(r for r, _ in shapes), shapes[0][1]
    indptr = np.zeros(n + 1, dtype=np.int64)
    indices = np.empty(stored, dtype=np.int32)
    data = np.empty(stored, dtype=np.float64)
    row = entry = 0
    for p in paths:
        part = sp.load_npz(p).tocsr()
        m, e = part.shape[0], part.nnz
        indptr[row + 1:row + m + 1] = part.indptr[1:] + entry
        indices[entry:entry + e] = part.indices
        data[entry:entry + e] = part.data
        row, entry = row + m, entry + e
        del part
    return sp.csr_matrix((data, indices, indptr), shape=(n, d))


class IterationClock:
    """Stands in for sys.stdout during a verbose fit and keeps the time of
    every "iter N" line: both fits print one as an iteration begins, so the
    gaps between them are the iterations' own times, without what a fit
    costs before its first and after its last."""

    def __init__(self):
        self.starts = []  # (perf_counter, time.time) of each iteration

    def write(self, text):
        if text.startswith("iter "):
            self.starts.append((time.perf_counter(), time.time()))
        return len(text)

    def flush(self):
        pass


def timed_fit(fit):
    """fit() with its iterations clocked: (wall seconds, the result, the
    iterations' starts)."""
    clock = IterationClock()
    saved = sys.stdout
    sys.stdout = clock
    try:
        t = time.perf_counter()
        result = fit()
        wall = time.perf_counter() - t
    finally:
        sys.stdout = saved
    return wall, result, clock.starts


def iteration_gaps(starts):
    """The seconds of iterations 1 .. last-1 (iteration 0 forms what the
    later ones reuse; the last one's end is the fit's closing work)."""
    return [b[0] - a[0] for a, b in zip(starts[1:], starts[2:])]


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def one_process(args):
    """In this process: the timing fits of fastpredict.KMeans, then k-means++."""
    import fastpredict
    paths = shard_paths(os.path.join(args.out, "dask-data"), args.shards)
    X = load_all(paths)
    C = start_centers(paths, args.k)
    out = previous_round(args, "dask-one.json")
    for _ in range(args.repeats):
        for name, iterations in (("short", 1), ("long", args.iterations + 1)):
            wall, km, starts = timed_fit(
                lambda: fastpredict.KMeans(args.k, init=C, max_iter=iterations, tol=0.0,
                                           verbose=1, n_threads=args.threads).fit(X))
            out[name].append(wall)
            out[name + "_iter"] = km.n_iter_
            if name == "long":
                out.setdefault("gaps", []).extend(iteration_gaps(starts))
        out["inertia"] = km.inertia_
    out["peak_mib"] = max(out.get("peak_mib", 0.0), peak_mib())
    if args.quality:
        t = time.perf_counter()
        km = fastpredict.KMeans(args.k, init="k-means++", max_iter=args.iterations, tol=0.0,
                                random_state=0, n_threads=args.threads).fit(X)
        out["plus"] = dict(time=time.perf_counter() - t, inertia=km.inertia_, n_iter=km.n_iter_)
    return out


def previous_round(args, name):
    path = os.path.join(args.out, name)
    if args.round > 0 and os.path.exists(path):
        return json.load(open(path))
    return {"short": [], "long": []}


def split_stream(stream, begin, end):
    """Compute and transfer seconds of the tasks that ran in [begin, end)."""
    compute = transfer = 0.0
    for task in stream:
        for part in task["startstops"]:
            if part["start"] < begin or part["stop"] > end:
                continue
            if part["action"] == "compute":
                compute += part["stop"] - part["start"]
            elif part["action"] == "transfer":
                transfer += part["stop"] - part["start"]
    return compute, transfer


def on_cluster(args):
    from distributed import Client, LocalCluster
    import fastpredict.dask as fd

    paths = shard_paths(os.path.join(args.out, "dask-data"), args.shards)
    out = previous_round(args, "dask-cluster.json")
    with LocalCluster(n_workers=args.workers, threads_per_worker=args.threads_per_worker,
                      host="127.0.0.1", dashboard_address=None, memory_limit=0,
                      env={"FASTPREDICT_THREADS": "1"}) as cluster, Client(cluster) as client:
        X = fd.from_npz_files(paths)
        C = start_centers(paths, args.k)
        client.get_task_stream()  # starts the scheduler's record of the tasks
        fd.KMeans(args.k, init=C, max_iter=1, tol=0.0).fit(X)  # warm the workers
        for _ in range(args.repeats):
            for name, iterations in (("short", 1), ("long", args.iterations + 1)):
                begin = time.time()
                wall, km, starts = timed_fit(
                    lambda: fd.KMeans(args.k, init=C, max_iter=iterations, tol=0.0, verbose=1,
                                      n_threads=args.kernel_threads or None).fit(X))
                end = time.time()
                stream = client.get_task_stream(start=begin, stop=end)
                compute, transfer = split_stream(stream, begin, end)
                out[name].append(dict(wall=wall, compute=compute, transfer=transfer))
                out[name + "_iter"] = km.n_iter_
                if name == "long":
                    # The iterations' own times and, over the same span,
                    # their tasks' compute and transfer.
                    gaps = iteration_gaps(starts)
                    first, last = starts[1][1], starts[-1][1]
                    c, x = split_stream(stream, first, last)
                    out.setdefault("gaps", []).extend(gaps)
                    out.setdefault("spans", []).append(
                        dict(wall=last - first, compute=c, transfer=x, iterations=len(gaps)))
            out["inertia"] = km.inertia_
        peaks = list(client.run(peak_mib).values())
        out["peaks"] = [max(a, b) for a, b in zip(out.get("peaks", peaks), peaks)]
        if args.quality:
            t = time.perf_counter()
            km = fd.KMeans(args.k, max_iter=args.iterations, tol=0.0, random_state=0,
                           n_threads=args.kernel_threads or None).fit(X)
            out["parallel"] = dict(time=time.perf_counter() - t, inertia=km.inertia_,
                                   n_iter=km.n_iter_)
    return out


def report(args):
    one = json.load(open(os.path.join(args.out, "dask-one.json")))
    many = json.load(open(os.path.join(args.out, "dask-cluster.json")))
    it = args.iterations
    threads = args.workers * args.threads_per_worker
    med = statistics.median

    def per_iteration(field, scale=1.0):
        return (med(r[field] for r in many["long"]) - med(r[field] for r in many["short"])) / \
            it / scale

    local = (med(one["long"]) - med(one["short"])) / it
    wall = per_iteration("wall")
    compute = per_iteration("compute", threads)
    transfer = per_iteration("transfer", args.workers)
    size = sum(os.path.getsize(p)
               for p in shard_paths(os.path.join(args.out, "dask-data"), args.shards)) / 2**20
    same = many["inertia"] == one["inertia"]
    worst = max(many["peaks"])
    # The iterations' own times: the gaps between their starts.
    local_gap = med(one["gaps"]) if one.get("gaps") else float("nan")
    wall_gap = med(many["gaps"]) if many.get("gaps") else float("nan")
    spans = many.get("spans", [])
    span_iterations = sum(x["iterations"] for x in spans) or 1
    span_wall = sum(x["wall"] for x in spans) / span_iterations
    span_compute = sum(x["compute"] for x in spans) / span_iterations / threads
    span_transfer = sum(x["transfer"] for x in spans) / span_iterations / args.workers
    lines = [
        "# fastpredict.dask.KMeans against fastpredict.KMeans",
        "",
        f"n = {args.n}, d = {args.d}, about {args.nnz} entries a point, {args.shards} shard "
        f"files ({size:.0f} MiB), k = {args.k}; LocalCluster of {args.workers} workers x "
        f"{args.threads_per_worker} threads (FASTPREDICT_THREADS=1, each task's kernel on "
        f"n_threads={args.kernel_threads or 1}) against one process at "
        f"{args.threads} threads, from k points of the data (tol=0), the two sides run by "
        f"turns, {len(many['long'])} fits of each kind.",
        "",
        "| seconds per iteration | one process | cluster | ratio |",
        "|---|---|---|---|",
        f"| median of the iterations' own times (gaps between their starts, iterations 1 to "
        f"{it - 1}) | {local_gap:.3f} | {wall_gap:.3f} | {wall_gap / local_gap:.2f}x |",
        f"| fits of {it + 1} iterations less fits of 1, medians, over {it} | {local:.3f} | "
        f"{wall:.3f} | {wall / local:.2f}x |",
        "",
        f"The cluster's iterations 1 to {it - 1}, all fits, split by its task stream: wall "
        f"{span_wall:.3f} s an iteration, of which compute (task time / {threads} threads) "
        f"{span_compute:.3f}, transfer (transfer time / {args.workers} workers) "
        f"{span_transfer:.3f}, scheduling and waiting (the rest) "
        f"{max(0.0, span_wall - span_compute - span_transfer):.3f}. By the fits' "
        f"difference: compute {compute:.3f}, transfer {transfer:.3f}, the rest "
        f"{max(0.0, wall - compute - transfer):.3f}.",
        "",
        f"Peak memory: in-process {one['peak_mib']:.0f} MiB; workers "
        + ", ".join(f"{p:.0f}" for p in many["peaks"])
        + f" MiB (the largest {worst / one['peak_mib']:.2f} of the in-process peak).",
        "",
        f"The explicit start's inertia after {it + 1} iterations is "
        f"{'the same' if same else 'NOT the same'} on the cluster ({many['inertia']:.17g}) "
        f"and in one process ({one['inertia']:.17g}); {args.shards} chunks regroup the sums, "
        "so the last bits may differ.",
    ]
    if "parallel" in many and "plus" in one:
        lines += [
            "",
            f"Inertia after {it} iterations: default k-means|| start "
            f"{many['parallel']['inertia']:.6g} (fit {many['parallel']['time']:.1f} s); "
            f"fastpredict.KMeans k-means++ {one['plus']['inertia']:.6g} (fit "
            f"{one['plus']['time']:.1f} s): "
            f"{(many['parallel']['inertia'] / one['plus']['inertia'] - 1) * 100:+.2f}%.",
        ]
    text = "\n".join(lines) + "\n"
    print(text)
    with open(os.path.join(args.out, "dask.md"), "w") as f:
        f.write(text)
    with open(os.path.join(args.out, "dask.csv"), "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["what", "seconds_per_iteration", "compute", "transfer", "peak_mib",
                    "inertia"])
        w.writerow(["in_process", local_gap, "", "", one["peak_mib"], one["inertia"]])
        w.writerow(["dask", wall_gap, span_compute, span_transfer, worst, many["inertia"]])
        w.writerow(["in_process_difference", local, "", "", "", ""])
        w.writerow(["dask_difference", wall, compute, transfer, "", ""])
        if "parallel" in many and "plus" in one:
            w.writerow(["dask_kmeans||", "", "", "", "", many["parallel"]["inertia"]])
            w.writerow(["in_process_kmeans++", "", "", "", "", one["plus"]["inertia"]])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default="bench-results")
    ap.add_argument("--step", required=True, choices=["data", "one", "cluster", "report"])
    ap.add_argument("--n", type=int, default=400000)
    ap.add_argument("--d", type=int, default=20000)
    ap.add_argument("--nnz", type=int, default=50)
    ap.add_argument("--shards", type=int, default=40)
    ap.add_argument("--k", type=int, default=256)
    ap.add_argument("--iterations", type=int, default=10)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--threads-per-worker", type=int, default=3)
    ap.add_argument("--threads", type=int, default=12)
    ap.add_argument("--kernel-threads", type=int, default=3,
                    help="n_threads of fastpredict.dask.KMeans (0: FASTPREDICT_THREADS=1)")
    ap.add_argument("--repeats", type=int, default=1, help="timing fits of each kind a round")
    ap.add_argument("--round", type=int, default=0)
    ap.add_argument("--quality", action="store_true")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    if args.step == "data":
        make_shards(os.path.join(args.out, "dask-data"), args.n, args.d, args.nnz, args.shards)
    elif args.step == "one":
        json.dump(one_process(args), open(os.path.join(args.out, "dask-one.json"), "w"))
    elif args.step == "cluster":
        json.dump(on_cluster(args), open(os.path.join(args.out, "dask-cluster.json"), "w"))
    else:
        report(args)


if __name__ == "__main__":
    main()
