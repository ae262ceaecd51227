// Weighted sparse k-means with squared Euclidean distance.
#pragma once

#include <cstdint>

#include "types.h"

// Clusters the n columns of `data` into k clusters. Needs 1 <= k <= n,
// k*d below 2^31 and fewer than 2^31 stored entries; the caller checks.
// `weight` is n doubles or nullptr (unweighted). Draws from rand(), which the
// caller seeds: n draws for the initial assignment, then the draws of each
// iteration's empty-cluster repair. Writes the 0-based cluster of every point
// into `assignment` (n ints) and the final centers, column-major, into
// `centers` (d*k doubles). Prints "iter %d\n" and "Loss: %lf\n" per iteration
// through `print`.
//
// A point for which no cluster qualifies in an assignment pass (every distance
// NaN or at least 1e15) keeps its cluster and adds nothing to the loss or the
// change measure.
//
// Returns the loss of the last assignment pass, or NaN when maxiter <= 0 and
// no pass ran. Throws std::bad_alloc, with its scratch released, when scratch
// cannot be obtained.
double run_kmeans(const sparse_columns& data, int32_t k, int32_t maxiter, const double* weight,
                  int32_t* assignment, double* centers, print_fn print);
