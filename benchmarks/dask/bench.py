"""fastpredict.dask.KMeans on a LocalCluster against fastpredict.KMeans in
one process, on tf-idf-like points read from shard files.

    bench.py --out DIR [--n N] [--d D] [--nnz E] [--shards S] [--k K]
             [--iterations I] [--workers W] [--threads T] [--repeats R]

Writes DIR/dask.md (the table, also printed) and DIR/dask.csv. Every fit
of the timing runs I iterations from one explicit start (k points of the
data); the quality runs compare the default k-means|| start with
fastpredict.KMeans's k-means++ (I iterations after each start).
"""
import argparse
import csv
import json
import os
import resource
import statistics
import subprocess
import sys
import time

import numpy as np
import scipy.sparse as sp


def make_shards(folder, n, d, nnz, shards, seed=1):
    """tf-idf-like rows: Zipf-distributed terms, log tf times idf, unit length."""
    os.makedirs(folder, exist_ok=True)
    paths = [os.path.join(folder, f"shard{s:03d}.npz") for s in range(shards)]
    stamp = os.path.join(folder, "made.json")
    want = dict(n=n, d=d, nnz=nnz, shards=shards, seed=seed)
    if os.path.exists(stamp) and json.load(open(stamp)) == want:
        return paths
    ranks = np.arange(1, d + 1, dtype=np.float64)
    p = 1.0 / ranks ** 1.1
    p /= p.sum()
    idf = np.log(1.0 / (p * nnz) + 1.0) + 1.0
    for s, path in enumerate(paths):
        rng = np.random.default_rng([seed, s])
        rows = n // shards + (1 if s < n % shards else 0)
        lengths = np.maximum(1, rng.poisson(nnz, rows))
        terms = rng.choice(d, size=int(lengths.sum()), p=p)
        rowid = np.repeat(np.arange(rows), lengths)
        X = sp.csr_matrix((np.ones(terms.size), (rowid, terms)), shape=(rows, d))
        X.sum_duplicates()
        X.data = (1.0 + np.log(X.data)) * idf[X.indices]
        norms = np.sqrt(np.asarray(X.multiply(X).sum(axis=1)).ravel())
        X = sp.csr_matrix(sp.diags(1.0 / norms) @ X)
        X.sort_indices()
        sp.save_npz(path, X, compressed=False)
    json.dump(want, open(stamp, "w"))
    return paths


def start_centers(paths, k):
    first = sp.load_npz(paths[0]).tocsr()
    return np.ascontiguousarray(first[:k].toarray())


def in_process(args):
    """One process: load every shard, fit with fastpredict.KMeans; print JSON."""
    import fastpredict
    paths = json.loads(args.paths)
    X = sp.vstack([sp.load_npz(p) for p in paths], format="csr")
    X.sort_indices()
    out = {}
    if args.init == "given":
        C = start_centers(paths, args.k)
        times = []
        for _ in range(args.repeats):
            t = time.perf_counter()
            km = fastpredict.KMeans(args.k, init=C, max_iter=args.iterations, tol=0.0,
                                    n_threads=args.threads).fit(X)
            times.append(time.perf_counter() - t)
        out.update(times=times, n_iter=km.n_iter_, inertia=km.inertia_)
    else:
        t = time.perf_counter()
        km = fastpredict.KMeans(args.k, init="k-means++", max_iter=args.iterations, tol=0.0,
                                random_state=0, n_threads=args.threads).fit(X)
        out.update(times=[time.perf_counter() - t], n_iter=km.n_iter_, inertia=km.inertia_)
    out["peak_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps(out))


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


def on_cluster(args, paths):
    from distributed import Client, LocalCluster
    import fastpredict.dask as fd

    rows = []
    with LocalCluster(n_workers=args.workers, threads_per_worker=args.threads_per_worker,
                      host="127.0.0.1", dashboard_address=None, memory_limit=0,
                      env={"FASTPREDICT_THREADS": "1"}) as cluster, Client(cluster) as client:
        X = fd.from_npz_files(paths)
        C = start_centers(paths, args.k)
        fd.KMeans(args.k, init=C, max_iter=1, tol=0.0).fit(X)  # warm the workers
        for r in range(args.repeats):
            client.get_task_stream()  # clears nothing; the window below selects
            begin = time.time()
            t = time.perf_counter()
            km = fd.KMeans(args.k, init=C, max_iter=args.iterations, tol=0.0).fit(X)
            wall = time.perf_counter() - t
            end = time.time()
            stream = client.get_task_stream(start=begin, stop=end)
            compute, transfer = split_stream(stream, begin, end)
            rows.append(dict(wall=wall, compute=compute, transfer=transfer, n_iter=km.n_iter_,
                             inertia=km.inertia_))
        peaks = client.run(lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)
        t = time.perf_counter()
        km = fd.KMeans(args.k, max_iter=args.iterations, tol=0.0, random_state=0).fit(X)
        quality = dict(time=time.perf_counter() - t, inertia=km.inertia_, n_iter=km.n_iter_)
    return rows, list(peaks.values()), quality


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default="bench-results")
    ap.add_argument("--n", type=int, default=400000)
    ap.add_argument("--d", type=int, default=20000)
    ap.add_argument("--nnz", type=int, default=50)
    ap.add_argument("--shards", type=int, default=40)
    ap.add_argument("--k", type=int, default=256)
    ap.add_argument("--iterations", type=int, default=10)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--threads-per-worker", type=int, default=3)
    ap.add_argument("--threads", type=int, default=12)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--in-process", action="store_true")
    ap.add_argument("--paths")
    ap.add_argument("--init", default="given")
    args = ap.parse_args()
    if args.in_process:
        return in_process(args)

    os.makedirs(args.out, exist_ok=True)
    paths = make_shards(os.path.join(args.out, "dask-data"), args.n, args.d, args.nnz,
                        args.shards)
    size = sum(os.path.getsize(p) for p in paths) / 2**20

    def child(init):
        cmd = [sys.executable, __file__, "--in-process", "--paths", json.dumps(paths),
               "--k", str(args.k), "--iterations", str(args.iterations), "--threads",
               str(args.threads), "--repeats", str(args.repeats), "--init", init]
        return json.loads(subprocess.run(cmd, check=True, capture_output=True,
                                         text=True).stdout.splitlines()[-1])

    one = child("given")
    plus = child("k-means++")
    rows, peaks, quality = on_cluster(args, paths)
    it = args.iterations
    wall = statistics.median(r["wall"] for r in rows) / it
    threads = args.workers * args.threads_per_worker
    compute = statistics.median(r["compute"] for r in rows) / it / threads
    transfer = statistics.median(r["transfer"] for r in rows) / it / args.workers
    local = statistics.median(one["times"]) / it
    same = rows[0]["inertia"] == one["inertia"]
    lines = [
        "# fastpredict.dask.KMeans against fastpredict.KMeans",
        "",
        f"n = {args.n}, d = {args.d}, about {args.nnz} entries a point, {args.shards} shard "
        f"files ({size:.0f} MiB), k = {args.k}, {it} iterations from k points of the data; "
        f"LocalCluster of {args.workers} workers x {args.threads_per_worker} threads "
        f"(FASTPREDICT_THREADS=1) against one process at {args.threads} threads. Medians of "
        f"{args.repeats} fits.",
        "",
        "| | seconds per iteration |",
        "|---|---|",
        f"| fastpredict.KMeans, one process | {local:.3f} |",
        f"| fastpredict.dask.KMeans, wall | {wall:.3f} |",
        f"| of which compute (task time / {threads} threads) | {compute:.3f} |",
        f"| of which transfer (transfer time / {args.workers} workers) | {transfer:.3f} |",
        f"| of which scheduling and waiting (the rest) | {max(0.0, wall - compute - transfer):.3f} |",
        "",
        f"Peak memory: in-process {one['peak_mib']:.0f} MiB; workers "
        + ", ".join(f"{p:.0f}" for p in peaks) + " MiB.",
        "",
        f"Inertia after {it} iterations: default k-means|| start {quality['inertia']:.6g} "
        f"(fit {quality['time']:.1f} s); fastpredict.KMeans k-means++ {plus['inertia']:.6g} "
        f"(fit {plus['times'][0]:.1f} s). The explicit start's inertia is "
        f"{'the same' if same else 'NOT the same'} on the cluster ({rows[0]['inertia']:.17g}) "
        f"and in one process ({one['inertia']:.17g}); {args.shards} chunks regroup the sums, "
        "so the last bits may differ.",
    ]
    text = "\n".join(lines) + "\n"
    print(text)
    with open(os.path.join(args.out, "dask.md"), "w") as f:
        f.write(text)
    with open(os.path.join(args.out, "dask.csv"), "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["what", "seconds_per_iteration", "peak_mib", "inertia"])
        w.writerow(["in_process", local, one["peak_mib"], one["inertia"]])
        for r in rows:
            w.writerow(["dask_wall", r["wall"] / it, max(peaks), r["inertia"]])
        w.writerow(["dask_kmeans||", quality["time"], "", quality["inertia"]])
        w.writerow(["in_process_kmeans++", plus["times"][0], plus["peak_mib"], plus["inertia"]])


if __name__ == "__main__":
    main()
