"""Tree routing as a numpy/scipy user would write it, level by level.

Two forms, timed over the benchmark data of make_data.py:
  numpy   every point's inner product with its node at this level, at once:
          the node's weights gathered at each stored row, multiplied by the
          stored values and summed per point with bincount;
  scipy   the points at each node multiplied with that node's column as a
          scipy.sparse product, node after node, level after level.
Both form the node norms in one pass over the matrix. Their sums need not
run in the kernel's order, so both the share of leaves equal to the kernel's
and whether the level values agree bit for bit are reported. Prints one
tab-separated line per form:
  impl <name> <seconds of each repetition...>
  agree <name> <fraction of points with the kernel's leaf> <bits: yes|no>
"""
import argparse
import os
import sys

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from benchkit import now_ms  # noqa: E402


def load(dir_, depth):
    n, d, nnz = (int(x) for x in open(os.path.join(dir_, "meta.txt")).read().split("\n")[1].split())
    jc = np.fromfile(os.path.join(dir_, "jc.u64"), dtype=np.uint64).astype(np.int64)
    ir = np.fromfile(os.path.join(dir_, "ir.u64"), dtype=np.uint64).astype(np.int64)
    pr = np.fromfile(os.path.join(dir_, "pr.f64"), dtype=np.float64)
    m = 2 ** depth - 1
    # Column-major (d+1) x m is row-major m x (d+1): row v is node v.
    H = np.fromfile(os.path.join(dir_, f"tree{depth}.f64"), dtype=np.float64).reshape(m, d + 1)
    return n, d, jc, ir, pr, H


def node_norms(H, d):
    norms = np.empty(H.shape[0])
    block = 256
    for start in range(0, H.shape[0], block):
        w = H[start:start + block, :d]
        norms[start:start + block] = np.einsum("ij,ij->i", w, w)
    return norms


def route_numpy(n, d, jc, ir, pr, k, H):
    norms = node_norms(H, d)
    owner = np.repeat(np.arange(n), np.diff(jc))
    s = np.bincount(owner, weights=pr * pr, minlength=n)
    p = np.zeros(n, dtype=np.int64)
    levels = np.empty((n, k))
    for l in range(k):
        v = (1 << l) - 1 + p
        dots = np.bincount(owner, weights=pr * H[v[owner], ir], minlength=n)
        nv = norms[v]
        live = nv != 0.0
        levels[:, l] = np.where(live, (nv + s) - (dots + dots), 0.0)
        p = 2 * p + (live & (dots > H[v, d]))
    return p, levels


def route_scipy(n, d, jc, ir, pr, k, H):
    norms = node_norms(H, d)
    XT = sp.csc_matrix((pr, ir, jc), shape=(d, n)).T.tocsr()  # one point per row
    s = np.asarray(XT.multiply(XT).sum(axis=1)).ravel()
    p = np.zeros(n, dtype=np.int64)
    levels = np.zeros((n, k))
    for l in range(k):
        v = (1 << l) - 1 + p
        order = np.argsort(v, kind="stable")
        starts = np.flatnonzero(np.r_[True, np.diff(v[order]) != 0])
        ends = np.r_[starts[1:], n]
        bits = np.zeros(n, dtype=np.int64)
        for a, b in zip(starts, ends):
            points = order[a:b]
            node = v[points[0]]
            if norms[node] == 0.0:
                continue
            dots = XT[points] @ H[node, :d]
            levels[points, l] = (norms[node] + s[points]) - (dots + dots)
            bits[points] = dots > H[node, d]
        p = 2 * p + bits
    return p, levels


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("data")
    ap.add_argument("depth", type=int)
    ap.add_argument("reps", type=int)
    ap.add_argument("--forms", nargs="+", default=["numpy", "scipy"])
    a = ap.parse_args()
    n, d, jc, ir, pr, H = load(a.data, a.depth)
    want = want_levels = None
    leaf_file = os.path.join(a.data, f"leaf{a.depth}.i32")
    levels_file = os.path.join(a.data, f"levels{a.depth}.f64")
    if os.path.exists(leaf_file) and os.path.exists(levels_file):
        want = np.fromfile(leaf_file, dtype=np.int32)
        want_levels = np.fromfile(levels_file, dtype=np.float64).reshape(n, a.depth)
    for name, fn in (("numpy", route_numpy), ("scipy", route_scipy)):
        if name not in a.forms:
            continue
        times = []
        for _ in range(a.reps):
            start = now_ms()
            leaf, levels = fn(n, d, jc, ir, pr, a.depth, H)
            times.append((now_ms() - start) / 1e3)
        print("impl\t" + name + "".join(f"\t{t:.6f}" for t in times), flush=True)
        if want is not None:
            same_bits = np.array_equal(levels.view(np.uint64), want_levels.view(np.uint64))
            print(f"agree\t{name}\t{np.mean(leaf == want):.6f}\t{'yes' if same_bits else 'no'}",
                  flush=True)


if __name__ == "__main__":
    main()
