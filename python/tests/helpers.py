"""Helpers of the tests: exact comparisons and small sparse data sets."""
import numpy as np
import scipy.sparse as sp


def bits(a):
    """The bit patterns of a float64 array, for exact comparisons (NaN too)."""
    return np.ascontiguousarray(np.asarray(a, dtype=np.float64)).view(np.uint64)


def sparse_points(n, d, density, seed, clusters=0):
    """n points of d features as canonical CSR, no stored zeros; with
    clusters > 0, points near that many random centers."""
    rng = np.random.default_rng(seed)
    X = sp.random(n, d, density=density, random_state=rng, format="csr")
    if clusters:
        centers = rng.normal(0, 3, size=(clusters, d))
        X = X + sp.csr_matrix(centers[rng.integers(0, clusters, n)] * (X.toarray() != 0))
    X = sp.csr_matrix(X)
    X.eliminate_zeros()
    X.sort_indices()
    return X
