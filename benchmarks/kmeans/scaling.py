"""Thread scaling of the k-means kernel, with scikit-learn at its default
threads beside it.

    /usr/bin/python3 scaling.py --build BUILD_DIR --out RESULTS_DIR [--quick]

On the tf-idf data (gen_data.py) at k = 128 and k = 1024: our kernel (the
path chosen by default) at 1, 2, 4, 8 and all threads of the process
(kmeans_bench --threads N), each iteration timed from its "iter" line to the
next, the thread counts interleaved over several rounds so that a busy spell
of the machine does not fall on one count alone; and scikit-learn
KMeans(algorithm="lloyd", n_init=1, tol=0) from the same initial centers with
its default threads (no threadpool limit, no OMP_NUM_THREADS), timed by the
gaps between its verbose progress lines. Every thread count must give the
same assignment, centers and loss (digests), which is checked. Then, for each k,
the k-means++ seeding alone (seeding_bench, the same code as sparsekmeans's
default 'plus' start, seed 0) at all threads, against the time of 10 Lloyd
iterations at the same threads: a check line, since the seeding is meant to
take no longer than that.

Writes RESULTS_DIR/kmeans-scaling.md (the table, also printed), .csv and .png.
"""
import argparse
import contextlib
import json
import os
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import gen_data  # noqa: E402
from bench import StampedLines  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "common"))
import benchkit  # noqa: E402

# (k, kernel iterations per run, rounds, scikit-learn iterations)
FULL = [(128, 6, 3, 6), (1024, 3, 2, 3)]
QUICK = [(128, 3, 1, 3)]


def log(message):
    print(f"[kmeans-scaling] {message}", file=sys.stderr, flush=True)


def run_json(command):
    return json.loads(subprocess.run(command, check=True, capture_output=True,
                                     text=True).stdout)


def sklearn_iterations(data, k, init_file, iterations):
    """Seconds of each iteration of scikit-learn at its default threads."""
    import scipy.sparse as sp
    from sklearn.cluster import KMeans
    from threadpoolctl import threadpool_info

    d, n, jc, ir, pr = gen_data.read(data)
    X = sp.csc_matrix((pr, ir.astype(np.int64), jc.astype(np.int64)), shape=(d, n)).T.tocsr()
    init = np.fromfile(init_file, dtype="<f8").reshape(k, d)
    km = KMeans(n_clusters=k, algorithm="lloyd", n_init=1, init=init, tol=0,
                max_iter=iterations, verbose=1)
    lines = StampedLines()
    with contextlib.redirect_stdout(lines):
        km.fit(X)
    marks = [t for t, line in lines.stamps
             if line.startswith("Initialization complete") or line.startswith("Iteration")]
    threads = max((p.get("num_threads", 1) for p in threadpool_info()
                   if p.get("user_api") == "openmp"), default=1)
    return list(np.diff(marks)), threads


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    for variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ.pop(variable, None)
    os.environ.pop("FASTPREDICT_THREADS", None)

    out = benchkit.data_dir(args.out, "kmeans")
    harness = os.path.join(args.build, "benchmarks", "kmeans", "kmeans_bench")
    seeding = os.path.join(args.build, "benchmarks", "kmeans", "seeding_bench")
    data = os.path.join(out, "tfidf.bin")
    if not os.path.exists(data):
        log("generating tfidf data")
        gen_data.write(data, *gen_data.tfidf())
    all_threads = len(os.sched_getaffinity(0))
    counts = sorted({c for c in (1, 2, 4, 8, all_threads) if c <= all_threads})
    try:
        import sklearn  # noqa: F401
        import threadpoolctl  # noqa: F401
        have_sklearn = True
    except ImportError:
        have_sklearn = False
        log("scikit-learn or threadpoolctl missing: run scripts/setup.sh --bench")

    rows, checks, raw = [], [], []
    path = None
    for k, iterations, rounds, sk_iterations in (QUICK if args.quick else FULL):
        log(f"tfidf k={k}")
        init_file = os.path.join(out, f"init_tfidf_{k}.bin")
        run_json([harness, data, str(k), "0", "auto", "--centers-out", init_file])
        samples, digests = {c: [] for c in counts}, set()
        spins = {c: [] for c in counts}  # the ceiling's (one thread, c threads) seconds
        for r in range(rounds):
            for c in (counts if r % 2 == 0 else reversed(counts)):
                log(f"  {c} threads, round {r + 1} of {rounds}")
                with benchkit.timing_lock():
                    result = run_json([harness, data, str(k), str(iterations), "auto",
                                       "--threads", str(c)])
                raw.append({"who": "kernel", "k": k, **result})
                path = result["path"]
                samples[c].extend(result["iteration_seconds"])
                spins[c].append((result["ceiling_one_seconds"], result["ceiling_seconds"]))
                digests.add((result["assignment_digest"], result["centers_digest"],
                             result["loss"]))
        checks.append(f"k={k}: every thread count gives the same assignment, centers and loss: "
                      + ("ok" if len(digests) == 1 else f"MISMATCH ({len(digests)} results)"))
        for c in counts:
            rows.append({"k": k, "who": "our kernel", "threads": c, "values": samples[c],
                         "ceiling": c * float(np.median([a for a, _ in spins[c]]))
                         / float(np.median([b for _, b in spins[c]]))})
        if os.path.exists(seeding):
            log(f"  k-means++ seeding, {all_threads} threads")
            with benchkit.timing_lock():
                seeded = run_json([seeding, data, str(k), "--threads", str(all_threads),
                                   "--repeat", "3"])
            raw.append({"who": "seeding", "k": k, **seeded})
            lloyd = 10 * benchkit.summary(samples[all_threads])[0]
            checks.append(f"k={k}: k-means++ seeding at {all_threads} threads takes "
                          f"{seeded['median_seconds']:.3g} s, "
                          f"{seeded['median_seconds'] / lloyd:.2f} of 10 Lloyd iterations "
                          f"at the same threads ({lloyd:.3g} s; at most 1 is the aim)")
        if have_sklearn:
            log(f"  scikit-learn, {sk_iterations} iterations, default threads")
            with benchkit.timing_lock():
                timed, sk_threads = sklearn_iterations(data, k, init_file, sk_iterations)
            raw.append({"who": "scikit-learn", "k": k, "threads": sk_threads, "timed": timed})
            rows.append({"k": k, "who": "scikit-learn (lloyd)", "threads": sk_threads,
                         "values": timed})

    machine = benchkit.machine(threads=all_threads)
    body, csv_rows = [], []
    for r in rows:
        median, low, high = benchkit.summary(r["values"])
        r["stats"] = (median, low, high)
    for r in rows:
        median, low, high = r["stats"]
        one = [x for x in rows if x["k"] == r["k"] and x["who"] == "our kernel"
               and x["threads"] == 1]
        sk = [x for x in rows if x["k"] == r["k"] and x["who"].startswith("scikit")]
        up = one[0]["stats"][0] / median if one and r["who"] == "our kernel" else None
        top = r.get("ceiling")
        body.append([r["k"], r["who"], r["threads"], benchkit.fmt(median),
                     f"{benchkit.fmt(low)}–{benchkit.fmt(high)}", len(r["values"]),
                     f"{up:.2f}×" if up else "–", f"{top:.2f}×" if top else "–",
                     f"{up / top:.2f}" if up and top else "–",
                     f"{sk[0]['stats'][0] / median:.1f}×" if sk and r["who"] == "our kernel"
                     else "–"])
        role = "ours" if r["who"] == "our kernel" else "peer"
        csv_rows.append(benchkit.csv_row("kmeans-scaling", f"tfidf k={r['k']}",
                                         f"{r['who']}, {r['threads']} threads", role,
                                         path if role == "ours" else "", "s per iteration",
                                         samples=r["values"]))
    lines = benchkit.preamble(
        "k-means: thread scaling, seconds per iteration" + (" (quick run)" if args.quick else ""),
        machine, f"`{path}` (chosen by default)",
        "generated (gen_data.py, fixed seeds): tfidf = n 100,000, d 20,000, ~51 stored entries "
        "per point", [
            "Lower is better. Ratios are medians of this run: one thread / row, and "
            "scikit-learn at its default threads / row. The machine is shared with other "
            "work, so the medians of interleaved rounds are quoted; the IQR shows the noise.",
            "Ceiling: the machine's own for threads, timed after every run of ours (a loop of "
            "independent arithmetic in registers with no memory traffic, on one thread and on "
            "the run's threads, each the same work), the most a threaded pass reaches here in "
            "that spell; share: the kernel's speed-up over the ceiling's.",
            "Our kernel: kmeans_bench --threads N (FASTPREDICT_THREADS does the same for the "
            "module), each iteration from its \"iter\" line to the next. scikit-learn: "
            "KMeans(algorithm=\"lloyd\", n_init=1, tol=0) from the centers of our initial "
            "assignment, no thread limit, gaps between its verbose progress lines."])
    lines += benchkit.table(["k", "implementation", "threads", "s/iter (median)", "IQR",
                             "samples", "vs 1 thread", "ceiling speed-up", "share of ceiling",
                             "vs scikit-learn"], body)
    lines += ["", "Checks:", ""] + [f"- {c}" for c in checks]
    text = "\n".join(lines) + "\n"
    files = benchkit.outputs(args.out, "kmeans-scaling")
    with open(files["md"], "w") as f:
        f.write(text)
    benchkit.write_csv(files["csv"], csv_rows)
    with open(os.path.join(out, "scaling-raw.json"), "w") as f:
        json.dump(raw, f, indent=1)
    print(text)

    plt = benchkit.pyplot()
    if plt is None:
        return
    ks = list(dict.fromkeys(r["k"] for r in rows))
    fig, axes = plt.subplots(1, len(ks), figsize=(5.2 * len(ks), 4.6), squeeze=False)
    for ax, k in zip(axes[0], ks):
        groups = [f"{r['threads']} thr" if r["who"] == "our kernel"
                  else f"sklearn\n{r['threads']} thr" for r in rows if r["k"] == k]
        values, series = {}, ["fastpredict kernel", "scikit-learn KMeans (lloyd)"]
        for g, r in zip(groups, [r for r in rows if r["k"] == k]):
            values[(g, series[0] if r["who"] == "our kernel" else series[1])] = r["stats"]
        benchkit.grouped_bars(ax, groups, series, values,
                              {series[0]: benchkit.ROLE_COLORS["ours"],
                               series[1]: benchkit.PEER_COLORS[0]},
                              "seconds per iteration", "lower", value_size=7)
        ax.set_title(f"tf-idf, k = {k}", fontsize=9)
    fig.legend(*axes[0][0].get_legend_handles_labels(), loc="lower center", ncol=2, fontsize=8)
    benchkit.suptitle(fig, "k-means thread scaling: fastpredict kernel against scikit-learn",
                      machine, "generated tf-idf-like sparse points, both from the same centers")
    fig.tight_layout(rect=(0, 0.06, 1, 1))
    fig.savefig(files["png"], dpi=110)


if __name__ == "__main__":
    main()
