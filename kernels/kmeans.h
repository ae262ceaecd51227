// Weighted sparse k-means with squared Euclidean distance.
#pragma once

#include <cstdint>

#include "types.h"

// Clusters the n columns of `data` into k clusters. Needs 1 <= k <= n and
// k*d below 2^31; the caller checks. `weight` is n doubles or nullptr
// (unweighted). Draws from rand(), which the caller seeds. Writes the 0-based
// cluster of every point into `assignment` (n ints) and the final centers,
// column-major, into `centers` (d*k doubles). Prints "iter %d\n" and
// "Loss: %lf\n" per iteration through `print`. Returns the loss of the last
// assignment pass. Throws std::bad_alloc, with its scratch released, when
// scratch cannot be obtained.
double run_kmeans(const sparse_columns& data, int32_t k, int32_t maxiter, const double* weight,
                  int32_t* assignment, double* centers, print_fn print);
