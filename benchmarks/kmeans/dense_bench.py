"""Dense k-means: fastpredict.KMeans on a full numpy array, read in place,
against scikit-learn's KMeans, both from the same explicit start.

    /usr/bin/python3 dense_bench.py --build BUILD_DIR --out RESULTS_DIR [--quick] [--reps R]

Writes RESULTS_DIR/kmeans-dense.md (the table, also printed) and
RESULTS_DIR/kmeans-dense.csv; the data go to RESULTS_DIR/kmeans-dense-data/.
The package is built into BUILD_DIR/python/venv (scripts/python_package.sh)
first; scikit-learn is Debian's (python3-sklearn), which that venv sees.

Every fit runs in a process of its own, which reads the data, then times
the fit alone (perf_counter) and takes the peak resident memory the fit
adds above the data (the high-water mark reset once the data are in). The
implementations take turns, case by case and repetition by repetition;
the figures are medians. Both run at their default threads:
fastpredict's configured count, scikit-learn's OpenMP threads.

- scikit-learn: KMeans(algorithm="lloyd", n_init=1, init=<the start>,
  tol=0, max_iter=M) on the C-order array.
- fastpredict: KMeans(n_clusters=k, n_init=1, init=<the start>, tol=0,
  max_iter=M) on the same array (C order), on its Fortran-order copy, and
  on its CSR copy (made before the timing: the kernel on compressed
  columns, as every full matrix reached it before).

With BENCH_LOCK=FILE in the environment each timed fit holds an exclusive
lock on FILE (flock).
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "common"))
import benchkit  # noqa: E402

# (n, d, k, groups, max_iter)
FULL = [(20_000, 100, 64, 64, 30), (500_000, 64, 100, 100, 10)]
QUICK = [(20_000, 100, 64, 64, 10), (100_000, 64, 100, 100, 5)]
IMPLS = [
    ("scikit-learn", "sklearn", "C", "peer"),
    ("fastpredict, C order", "fastpredict", "C", "ours"),
    ("fastpredict, Fortran order", "fastpredict", "F", "ours"),
    ("fastpredict, CSR copy", "fastpredict", "csr", "reference"),
]


def make_data(path, n, d, groups, seed=7):
    """Gaussian groups around random centers, float64, C order."""
    if os.path.exists(path):
        return
    rng = np.random.default_rng(seed)
    centers = rng.normal(scale=4.0, size=(groups, d))
    X = centers[rng.integers(groups, size=n)] + rng.normal(size=(n, d))
    np.save(path, np.ascontiguousarray(X))


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def one_fit(impl, layout, data, k, max_iter, start_path):
    """The child: one fit, printed as one JSON line."""
    X = np.load(data)
    start = np.load(start_path)
    if layout == "F":
        X = np.asfortranarray(X)
    elif layout == "csr":
        import scipy.sparse as sp
        X = sp.csr_matrix(X)
    params = dict(n_clusters=k, n_init=1, init=start, tol=0, max_iter=max_iter)
    if impl == "fastpredict":
        import fastpredict
        km = fastpredict.KMeans(**params)
    else:
        from sklearn.cluster import KMeans
        km = KMeans(algorithm="lloyd", **params)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    rss = status_kb("VmRSS")
    t0 = time.perf_counter()
    km.fit(X)
    seconds = time.perf_counter() - t0
    peak = status_kb("VmHWM")
    print(json.dumps({"seconds": seconds, "iterations": int(km.n_iter_),
                      "inertia": float(km.inertia_), "peak_above_mb": (peak - rss) / 1024.0,
                      "labels": np.asarray(km.labels_).tolist()[:50000]}))


def run_child(python, args):
    with benchkit.timing_lock():
        done = subprocess.run([python, os.path.abspath(__file__), "--fit", *map(str, args)],
                              check=True, capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--fit":
        impl, layout, data, k, max_iter, start = sys.argv[2:8]
        one_fit(impl, layout, data, int(k), int(max_iter), start)
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--reps", type=int, default=5)
    a = ap.parse_args()
    root = os.path.abspath(os.path.join(HERE, "..", ".."))
    python = subprocess.run([os.path.join(root, "scripts", "python_package.sh"), a.build],
                            check=True, capture_output=True, text=True).stdout.strip()
    paths = benchkit.outputs(a.out, "kmeans-dense")
    data_dir = benchkit.data_dir(a.out, "kmeans-dense")
    threads = int(subprocess.run([python, "-c", "import fastpredict; "
                                  "print(fastpredict.info()['threads'])"],
                                 check=True, capture_output=True, text=True).stdout.split()[-1])
    m = benchkit.machine(threads)
    rows, csv_rows = [], []
    for n, d, k, groups, max_iter in (QUICK if a.quick else FULL):
        case = f"{n} x {d}, k = {k}"
        data = os.path.join(data_dir, f"blobs-{n}x{d}.npy")
        make_data(data, n, d, groups)
        start = os.path.join(data_dir, f"start-{n}x{d}-k{k}.npy")
        if not os.path.exists(start):
            X = np.load(data, mmap_mode="r")
            pick = np.random.default_rng(3).choice(n, size=k, replace=False)
            np.save(start, np.array(X[np.sort(pick)]))
        budget_mb = (2 * k * d * 8 + 16 * n) / 2**20
        samples = {name: [] for name, *_ in IMPLS}
        for _ in range(a.reps):
            for name, impl, layout, _role in IMPLS:
                samples[name].append(run_child(python, [impl, layout, data, k, max_iter, start]))
        peer = benchkit.summary([s["seconds"] for s in samples["scikit-learn"]])[0]
        peer_labels = np.array(samples["scikit-learn"][0]["labels"])
        for name, impl, layout, role in IMPLS:
            runs = samples[name]
            secs = benchkit.summary([r["seconds"] for r in runs])
            peak = benchkit.summary([r["peak_above_mb"] for r in runs])
            iters = sorted({r["iterations"] for r in runs})
            same = float(np.mean(np.array(runs[0]["labels"]) == peer_labels))
            rows.append([case, name, "%.1f ms" % (secs[0] * 1e3), "%.2fx" % (peer / secs[0]),
                         "/".join(map(str, iters)), "%.1f" % peak[0], "%.1f" % budget_mb,
                         "%.4f" % same, "%.6g" % runs[0]["inertia"]])
            csv_rows.append(benchkit.csv_row("kmeans-dense", case, name, role, "", "s",
                                             [r["seconds"] for r in runs]))
            csv_rows.append(benchkit.csv_row("kmeans-dense", case, name + " peak above input",
                                             role, "", "MB", [r["peak_above_mb"] for r in runs]))
    header = ["case", "implementation", "fit (median)", "speed vs scikit-learn", "iterations",
              "peak above input (MB)", "budget 2kd*8+16n (MB)", "labels as scikit-learn's",
              "inertia"]
    lines = benchkit.preamble(
        "Dense k-means: fastpredict.KMeans against scikit-learn", m, "the configured SIMD level",
        f"Gaussian groups, float64, generated into {data_dir}",
        notes=[f"{a.reps} runs of each fit, one process each, implementations taking turns",
               "scikit-learn at its default OpenMP threads"],
        threads_text="fastpredict; scikit-learn at its own default")
    lines += benchkit.table(header, rows)
    text = "\n".join(lines) + "\n"
    with open(paths["md"], "w") as f:
        f.write(text)
    benchkit.write_csv(paths["csv"], csv_rows)
    print(text)


if __name__ == "__main__":
    main()
