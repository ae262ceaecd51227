"""fastpredict: k-means, hyperplane trees and timed scoring for large sparse data.

The Python face of the fastpredict toolkit, on the same kernels as its
Octave modules and with the same bits. Points are rows (n_samples by
n_features), as in scikit-learn.

- KMeans: a drop-in for sklearn.cluster.KMeans (the fit behind sparsekmeans).
- sparsecluster, treeroute, prediction: the modules of those names.
- assign, treebuild: sparseassign and treebuild.
- info(): the version, instruction-set level, kernel paths and thread count.

FASTPREDICT_SIMD lowers the instruction-set level, FASTPREDICT_THREADS sets
the thread count (n_threads= overrides it for one call); neither changes a
bit of any result.
"""
from . import _core
from ._functions import assign, info, prediction, sparsecluster, treebuild, treeroute
from ._kmeans import EmptyClusterError, KMeans

__version__ = _core.__version__

__all__ = [
    "KMeans",
    "EmptyClusterError",
    "assign",
    "info",
    "prediction",
    "sparsecluster",
    "treebuild",
    "treeroute",
    "__version__",
]
