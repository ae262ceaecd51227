"""One whole k-means fit in a process of its own, for front.py: the data
read first, then the fit timed, and the peak memory the fit adds above the
data (the resident-set high-water mark, reset once the data are in).

    PYTHON python_fit.py IMPL DATA POINTS K SEED SETTINGS LABELS_OUT

IMPL is "fastpredict" (fastpredict.KMeans, run with the package's venv
python) or "sklearn" (sklearn.cluster.KMeans, algorithm="lloyd"); SETTINGS
"default" (n_init=1, scikit-learn's max_iter and tol) or "sparsekmeans"
(max_iter=100, tol=0: the settings sparsekmeans(X, K, 'Seed', SEED) runs
with). Prints one JSON line: seconds, iterations, inertia, rss_mb (after
reading), peak_above_mb, threads.
"""
import json
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import front  # noqa: E402


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def main():
    impl, data, points, k, seed, settings, labels_out = sys.argv[1:8]
    X = front.read_csr(data, int(points))
    k, seed = int(k), int(seed)
    params = dict(n_clusters=k, n_init=1, random_state=seed)
    if settings == "sparsekmeans":
        params.update(max_iter=100, tol=0)
    if impl == "fastpredict":
        import fastpredict
        km = fastpredict.KMeans(**params)
        threads = fastpredict.info()["threads"]
    else:
        from sklearn.cluster import KMeans
        from threadpoolctl import threadpool_info
        km = KMeans(algorithm="lloyd", **params)
        threads = max((p.get("num_threads", 1) for p in threadpool_info()
                       if p.get("user_api") == "openmp"), default=1)
    # The high-water mark from here on: what the fit adds above the data.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    rss = status_kb("VmRSS")
    start = time.perf_counter()
    km.fit(X)
    seconds = time.perf_counter() - start
    peak = status_kb("VmHWM")
    np.asarray(km.labels_, dtype="<i4").tofile(labels_out)
    print(json.dumps({"seconds": seconds, "iterations": int(km.n_iter_),
                      "inertia": float(km.inertia_), "rss_mb": rss / 1024.0,
                      "peak_above_mb": (peak - rss) / 1024.0, "threads": threads}))


if __name__ == "__main__":
    main()
