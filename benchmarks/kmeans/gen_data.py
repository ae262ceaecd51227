"""Writes the benchmark data sets of the k-means benchmark.

Binary format, little-endian, readable by numpy, Octave's fread and C++:
  8 bytes   magic "SPCOLS1\\0"
  3 int64   d, n, nnz
  n+1 uint64  column starts jc
  nnz uint64  row indices ir (strictly increasing within each column)
  nnz double  values pr (never 0, so a host sparse matrix keeps every entry)
"""
import sys

import numpy as np

MAGIC = b"SPCOLS1\0"


def write(path, d, jc, ir, pr):
    n = len(jc) - 1
    with open(path, "wb") as f:
        f.write(MAGIC)
        np.array([d, n, len(ir)], dtype="<i8").tofile(f)
        np.asarray(jc, dtype="<u8").tofile(f)
        np.asarray(ir, dtype="<u8").tofile(f)
        np.asarray(pr, dtype="<f8").tofile(f)


def read(path):
    with open(path, "rb") as f:
        if f.read(8) != MAGIC:
            raise ValueError(f"{path}: not a sparse column file")
        d, n, nnz = (int(x) for x in np.fromfile(f, dtype="<i8", count=3))
        jc = np.fromfile(f, dtype="<u8", count=n + 1)
        ir = np.fromfile(f, dtype="<u8", count=nnz)
        pr = np.fromfile(f, dtype="<f8", count=nnz)
    return d, n, jc, ir, pr


def tfidf(n=100_000, d=20_000, mean_terms=50, zipf=1.05, seed=1):
    """tf-idf-like documents: terms drawn with Zipf-like popularity (rank r
    has weight 1/r^zipf, ranks scattered over the feature numbers), repeated
    terms counted as term frequency, sublinear tf times idf, each document
    scaled to unit length."""
    rng = np.random.default_rng(seed)
    popularity = 1.0 / np.arange(1, d + 1) ** zipf
    popularity /= popularity.sum()
    feature_of_rank = rng.permutation(d)
    # Draws per document such that about mean_terms distinct terms remain.
    draws = rng.integers(int(0.6 * mean_terms), int(2.2 * mean_terms), size=n)
    doc = np.repeat(np.arange(n, dtype=np.int64), draws)
    term = feature_of_rank[rng.choice(d, size=doc.size, p=popularity)]
    key, tf = np.unique(doc * d + term, return_counts=True)  # sorted by (doc, term)
    doc, term = key // d, key % d
    df = np.bincount(term, minlength=d)
    value = (1.0 + np.log(tf)) * np.log((1.0 + n) / (1.0 + df[term]))
    value += 1e-3  # idf can reach 0; keep every stored value nonzero
    norms = np.sqrt(np.bincount(doc, weights=value * value, minlength=n))
    value /= norms[doc]
    jc = np.zeros(n + 1, dtype=np.uint64)
    jc[1:] = np.cumsum(np.bincount(doc, minlength=n))
    return d, jc, term.astype(np.uint64), value


def dense(n=20_000, d=100, groups=64, seed=2):
    """Dense points around random group centers, every entry stored."""
    rng = np.random.default_rng(seed)
    centers = rng.normal(0.0, 1.0, size=(groups, d))
    x = centers[rng.integers(0, groups, size=n)] + rng.normal(0.0, 0.6, size=(n, d))
    x[x == 0.0] = 1e-12
    jc = np.arange(0, n * d + 1, d, dtype=np.uint64)
    ir = np.tile(np.arange(d, dtype=np.uint64), n)
    return d, jc, ir, x.reshape(-1)


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("tfidf", "dense"):
        sys.exit("usage: gen_data.py tfidf|dense OUTPUT")
    d, jc, ir, pr = tfidf() if sys.argv[1] == "tfidf" else dense()
    write(sys.argv[2], d, jc, ir, pr)
    n = len(jc) - 1
    print(f"{sys.argv[2]}: d={d} n={n} nnz={len(ir)} ({len(ir) / n:.1f} per point)")
