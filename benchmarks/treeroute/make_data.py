"""Writes the tree-routing benchmark data as raw little-endian files.

Points: n tf-idf-like sparse columns of d features. Each point draws about
`entries` feature occurrences from a Zipf-like popularity (feature j has
weight 1/(j+1)); repeated draws of a feature raise its term frequency. The
value is (1 + log tf) * idf, and every column is scaled to unit length.
Stored rows increase within each column, as the host hands them over.

Trees: one (d+1) x (2^depth - 1) column-major matrix per depth, Gaussian
weights scaled by 1/sqrt(d) and Gaussian thresholds around 0, written a block
of columns at a time so the 2.6 GB matrix at depth 14 never sits in memory.

Files in the output folder: jc.u64 (n+1), ir.u64, pr.f64, tree<depth>.f64 and
meta.txt (n d nnz). Existing files with the same parameters are kept.
"""
import argparse
import os
import sys

import numpy as np


def make_points(n, d, entries, rng):
    popularity = 1.0 / np.arange(1, d + 1, dtype=np.float64)
    cdf = np.cumsum(popularity)
    cdf /= cdf[-1]
    counts = np.maximum(rng.poisson(entries * 1.25, size=n), 1)
    owner = np.repeat(np.arange(n, dtype=np.int64), counts)
    feature = np.searchsorted(cdf, rng.random(owner.size), side="right")
    np.minimum(feature, d - 1, out=feature)
    key = owner * d + feature
    key.sort()
    unique, tf = np.unique(key, return_counts=True)
    col = unique // d
    row = unique % d
    df = np.bincount(row, minlength=d).astype(np.float64)
    idf = np.log((n + 1.0) / (df + 1.0)) + 1.0
    val = (1.0 + np.log(tf)) * idf[row]
    jc = np.zeros(n + 1, dtype=np.uint64)
    jc[1:] = np.cumsum(np.bincount(col, minlength=n))
    norm = np.sqrt(np.add.reduceat(val * val, jc[:-1].astype(np.int64)))
    val /= np.repeat(norm, np.diff(jc).astype(np.int64))
    return jc, row.astype(np.uint64), val


def write_tree(path, d, depth, seed):
    m = 2 ** depth - 1
    rng = np.random.default_rng(seed)
    block = max(1, (1 << 24) // (d + 1))
    with open(path + ".part", "wb") as f:
        for start in range(0, m, block):
            cols = min(block, m - start)
            h = rng.standard_normal((cols, d + 1))
            h[:, :d] /= np.sqrt(d)
            h[:, d] *= 0.01
            h.tofile(f)
    os.replace(path + ".part", path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--n", type=int, default=100000)
    ap.add_argument("--d", type=int, default=20000)
    ap.add_argument("--entries", type=int, default=50)
    ap.add_argument("--depths", type=int, nargs="+", default=[10, 14])
    ap.add_argument("--seed", type=int, default=2026)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    meta_path = os.path.join(a.out, "meta.txt")
    params = f"{a.n} {a.d} {a.entries} {a.seed}"
    old = open(meta_path).read().split("\n")[0] if os.path.exists(meta_path) else ""
    if old != params:
        jc, ir, pr = make_points(a.n, a.d, a.entries, np.random.default_rng(a.seed))
        jc.tofile(os.path.join(a.out, "jc.u64"))
        ir.tofile(os.path.join(a.out, "ir.u64"))
        pr.tofile(os.path.join(a.out, "pr.f64"))
        for depth in range(1, 31):
            p = os.path.join(a.out, f"tree{depth}.f64")
            if os.path.exists(p):
                os.remove(p)
        with open(meta_path, "w") as f:
            f.write(f"{params}\n{a.n} {a.d} {int(jc[-1])}\n")
        print(f"points: n={a.n} d={a.d} stored={int(jc[-1])}", file=sys.stderr)
    for depth in a.depths:
        p = os.path.join(a.out, f"tree{depth}.f64")
        want = (a.d + 1) * (2 ** depth - 1) * 8
        if not os.path.exists(p) or os.path.getsize(p) != want:
            write_tree(p, a.d, depth, a.seed + depth)
            print(f"tree depth {depth}: {want / 1e9:.2f} GB", file=sys.stderr)


if __name__ == "__main__":
    main()
