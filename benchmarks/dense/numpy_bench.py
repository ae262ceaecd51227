"""numpy's peers of our dense kernels, timed the way dense_scoring_bench
times ours, printing the same CSV lines.

  numpy_bench.py scoring [--quick]     X @ w on the same sizes, one BLAS thread
  numpy_bench.py loadtxt FILE SAMPLES  numpy.loadtxt of a test data file
  numpy_bench.py info                  which BLAS numpy runs, as comment lines
"""
import os
import resource
import sys

import numpy as np
from threadpoolctl import threadpool_info, threadpool_limits

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from benchkit import now_ms, quantile  # noqa: E402


def info():
    for lib in threadpool_info():
        print("# numpy blas: %s %s, architecture %s, %s threads available"
              % (lib.get("internal_api"), lib.get("version"), lib.get("architecture"),
                 lib.get("num_threads")))
    print("# numpy %s" % np.__version__)


def scoring(quick):
    sizes = [256 << 10, 16 << 20, (64 << 20) if quick else (800 << 20)]
    dims = [1, 3, 10, 100, 1000]
    rng = np.random.default_rng(1)
    largest = rng.standard_normal(max(sizes) // 8)
    w_all = rng.standard_normal(1000)
    with threadpool_limits(limits=1, user_api="blas"):
        for size in sizes:
            for d in dims:
                n = size // 8 // d
                x = largest[: n * d].reshape(n, d)
                w = w_all[:d].copy()
                out = np.empty(n)
                passes = max(1, (64 << 20) // size)
                samples = 9 if size >= (256 << 20) else 21
                np.dot(x, w, out=out)
                times = []
                for _ in range(samples):
                    t0 = now_ms()
                    for _ in range(passes):
                        np.dot(x, w, out=out)
                    times.append((now_ms() - t0) / passes)
                med = quantile(times, 0.5)
                print("scoring,numpy-dot,%d,%d,%d,%d,%d,%.6f,%.6f,%.6f,%.3f"
                      % (n * d * 8, n, d, samples, passes, med, quantile(times, 0.25),
                         quantile(times, 0.75), n * d * 8 / (med * 1e6)), flush=True)


def loadtxt(path, samples):
    size = os.path.getsize(path)
    times = []
    for _ in range(samples):
        t0 = now_ms()
        data = np.loadtxt(path, skiprows=1)
        times.append(now_ms() - t0)
        del data
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    med = quantile(times, 0.5)
    print("loader,numpy-loadtxt,%s,%d,%d,%.3f,%.3f,%.3f,%.2f,%.1f"
          % (os.path.basename(path), size, samples, med, quantile(times, 0.25),
             quantile(times, 0.75), size / (med * 1e3), peak), flush=True)


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "info":
        info()
    elif len(sys.argv) >= 2 and sys.argv[1] == "scoring":
        scoring("--quick" in sys.argv[2:])
    elif len(sys.argv) == 4 and sys.argv[1] == "loadtxt":
        loadtxt(sys.argv[2], int(sys.argv[3]))
    else:
        sys.exit(__doc__)
