"""Points as the kernels take them.

The kernels read n points of d features as compressed columns (column i is
point i): column starts `jc` (n + 1 unsigned 64-bit), row indices `ir`
(unsigned 64-bit) and values `pr` (float64). A scipy CSR matrix of n rows
has exactly this layout when its indices are sorted without duplicates, so
its arrays are handed over as they are wherever the types allow. The k-means
kernels (KMeans, assign) also read a dense float64 array where it is, in C
or Fortran order or any other strides, with the same bits as its CSR copy
would give. What each input costs on top of the kernel's own work:

- CSR float64, canonical (sorted indices, no duplicates), int64 indices:
  nothing; the three arrays are read in place.
- the same with int32 indices (scipy's usual choice): the two index arrays
  are widened to 64 bits, 8 bytes a stored entry and 8 bytes a point.
- CSR that is not canonical: a sorted, summed copy first.
- CSC, COO and the other sparse formats: converted to CSR (a copy).
- a dense float64 array, for KMeans and assign: nothing; read in place.
  (A cosine fit or assignment takes one copy scaled to unit length, and a
  fit of values whose squares would overflow or underflow one copy scaled
  by a power of two.)
- a dense array for the other functions (sparsecluster, treeroute,
  treebuild): converted to CSR, zeros dropped (as the m-files' sparse()
  drops them); that costs a pass over the array and the CSR copy.
- any dtype other than float64: converted to float64 (a copy, in the
  array's order).

The caller's arrays are never written.
"""
import re

import numpy as np
import scipy.sparse as sp
from sklearn.utils import check_array

INT32_LIMIT = 2**31 - 1


class Columns:
    """n points of d features as the kernels' compressed columns."""

    __slots__ = ("jc", "ir", "pr", "n", "d", "csr")

    def __init__(self, csr):
        self.csr = csr
        self.n, self.d = csr.shape
        self.jc = _as_uint64(csr.indptr)
        self.ir = _as_uint64(csr.indices)
        self.pr = np.ascontiguousarray(csr.data, dtype=np.float64)

    def args(self):
        return self.jc, self.ir, self.pr, self.d


class Dense:
    """n points of d features as a dense float64 array (points as rows), read
    in place by the k-means kernels."""

    __slots__ = ("x", "n", "d")
    dense = True

    def __init__(self, x):
        self.x = x
        self.n, self.d = x.shape

    def args(self):
        return (self.x,)


Columns.dense = False


def _as_uint64(a):
    a = np.ascontiguousarray(a)
    if a.dtype == np.uint64:
        return a
    if a.dtype == np.int64:
        return a.view(np.uint64)  # negative values show as huge rows: refused
    return a.astype(np.uint64)


def named_check(name, **options):
    """check_array with these options, its message naming the argument
    (scikit-learn's messages mostly do; those of a failed conversion do not)."""
    value = options.pop("value")
    try:
        return check_array(value, input_name=name, **options)
    except (TypeError, ValueError) as e:
        if re.search(rf"\b{re.escape(name)}\b", str(e)):
            raise
        raise type(e)(f"{name}: {e}") from None


def check_structure(X, name="X"):
    """Refuses a sparse matrix whose index arrays do not describe its shape
    (scipy, scikit-learn and the kernels would read outside them): the row
    starts of CSR (column starts of CSC, block-row starts of BSR) from 0,
    never decreasing, within the stored entries, and every index within the
    shape; for COO, rows and columns within the shape. Reads the arrays
    only; other formats hold no such arrays."""
    if not sp.issparse(X):
        return
    fmt = X.format
    if fmt in ("csr", "csc", "bsr"):
        if fmt == "bsr":
            rows, columns = X.blocksize
            major, minor = X.shape[0] // rows, X.shape[1] // columns
        else:
            major, minor = X.shape if fmt == "csr" else X.shape[::-1]
        indptr, indices = np.asarray(X.indptr), np.asarray(X.indices)
        what = "row" if fmt != "csc" else "column"
        if indptr.ndim != 1 or indices.ndim != 1 or indptr.shape[0] != major + 1:
            raise ValueError(f"{name}: its {what} starts (indptr) must be {major + 1} numbers")
        if indptr[0] != 0 or np.any(indptr[1:] < indptr[:-1]):
            raise ValueError(f"{name}: its {what} starts (indptr) must start at 0 and never "
                             "decrease")
        stored = int(indptr[-1])
        if stored > indices.shape[0] or stored > np.asarray(X.data).shape[0]:
            raise ValueError(f"{name}: its {what} starts (indptr) do not fit its {stored} "
                             "stored entries")
        if stored and (indices[:stored].min() < 0 or indices[:stored].max() >= minor):
            raise ValueError(f"{name}: an index (indices) is not from 0 to {minor - 1}")
    elif fmt == "coo":
        row, col = np.asarray(X.row), np.asarray(X.col)
        if not row.shape == col.shape == np.asarray(X.data).shape or row.ndim != 1:
            raise ValueError(f"{name}: its row, col and data arrays must have one length")
        if row.size and (row.min() < 0 or row.max() >= X.shape[0] or col.min() < 0
                         or col.max() >= X.shape[1]):
            raise ValueError(f"{name}: a row or column (row, col) is outside its shape "
                             f"{X.shape}")


def check_points(X, name="X", *, min_samples=1, estimator=None):
    """X (n by d, points as rows) checked by scikit-learn's rules, as float64
    CSR or dense; every value finite."""
    check_structure(X, name)
    return named_check(
        name,
        value=X,
        accept_sparse="csr",
        accept_large_sparse=True,
        dtype=np.float64,
        force_all_finite=True,
        ensure_2d=True,
        ensure_min_samples=min_samples,
        ensure_min_features=0 if min_samples == 0 else 1,
        estimator=estimator,
    )


def to_columns(X, name="X"):
    """The checked X (from check_points) as kernel columns."""
    if sp.issparse(X):
        csr = X.tocsr() if X.format != "csr" else X
        if not csr.has_canonical_format:
            csr = csr.copy()
            csr.sum_duplicates()
    else:
        csr = sp.csr_matrix(np.asarray(X, dtype=np.float64))
    n, d = csr.shape
    if n > INT32_LIMIT or d > INT32_LIMIT or csr.nnz > INT32_LIMIT:
        raise ValueError(
            f"{name} must have fewer than 2^31 rows, columns and stored entries; "
            f"it has {n} by {d} with {csr.nnz} stored"
        )
    return Columns(csr)


def to_points(X, name="X"):
    """The checked X (from check_points) as the k-means kernels take it: a
    dense float64 array as it is (Dense), anything else as kernel columns."""
    if not sp.issparse(X):
        x = np.asarray(X)
        if x.dtype == np.float64 and x.ndim == 2:
            if x.shape[0] > INT32_LIMIT or x.shape[1] > INT32_LIMIT:
                raise ValueError(f"{name} must have fewer than 2^31 rows and columns; it has "
                                 f"{x.shape[0]} by {x.shape[1]}")
            return Dense(x)
    return to_columns(X, name)


def check_threads(n_threads, name="n_threads"):
    """None (the configured count: FASTPREDICT_THREADS, else the CPUs of the
    affinity mask) as 0, otherwise a positive whole number."""
    if n_threads is None:
        return 0
    if isinstance(n_threads, (bool, np.bool_)) or not isinstance(n_threads, (int, np.integer)):
        raise TypeError(f"{name} must be None or a positive int; got {n_threads!r}")
    if n_threads < 1:
        raise ValueError(f"{name} must be None or a positive int; got {n_threads!r}")
    return int(min(n_threads, 256))


def check_weights(weight, n, name="sample_weight"):
    """None, or n finite nonnegative float64 weights not all zero (a copy
    only when the input is not float64 already)."""
    if weight is None:
        return None
    w = check_array(
        weight, ensure_2d=False, dtype=np.float64, force_all_finite=True, input_name=name,
        ensure_min_samples=0,
    )
    if w.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional; got shape {w.shape}")
    if w.shape[0] != n:
        raise ValueError(f"{name}.shape == {w.shape}, expected ({n},)!")
    if np.any(w < 0):
        raise ValueError(f"{name} must be nonnegative; weight {int(np.argmax(w < 0))} is negative")
    if n > 0 and not np.any(w > 0):
        raise ValueError(f"{name} must not be all zero")
    return np.ascontiguousarray(w)


def is_real_number(value):
    return (
        isinstance(value, (int, float, np.integer, np.floating))
        and not isinstance(value, (bool, np.bool_))
    ) or (isinstance(value, np.ndarray) and value.shape == () and value.dtype.kind in "iuf")


def truncate_count(value, name):
    """A real number truncated toward zero (NaN and values beyond the signed
    32-bit range give None)."""
    if not is_real_number(value):
        raise TypeError(f"{name} must be a real number; got {value!r}")
    v = float(value)
    if not (v > -2147483649.0 and v < 2147483648.0):
        return None
    return int(v)
