// Weighted sparse k-means with squared Euclidean distance.
#pragma once

#include <cstdint>

#include "types.h"

// Controls of one run_kmeans_with_controls call, for tests and benchmarks.
struct kmeans_controls {
    // Name of the dispatch path to run (see kmeans_layout.h); nullptr runs the
    // one chosen for this machine. A name that is unknown, or whose path this
    // machine cannot run, makes the call throw std::invalid_argument before
    // it draws or writes anything.
    const char* path = nullptr;
    // When not null: n doubles that receive each point's best distance of the
    // last assignment pass (1e15 where no cluster qualified); untouched when
    // no pass ran.
    double* last_best_distances = nullptr;
    // Written by the call: the name of the path that ran.
    const char* path_used = nullptr;
};

// Clusters the n columns of `data` into k clusters. Needs 1 <= k <= n,
// k*d below 2^31 and fewer than 2^31 stored entries; the caller checks.
// `weight` is n doubles or nullptr (unweighted). Draws from rand(), which the
// caller seeds: n draws for the initial assignment, then the draws of each
// iteration's empty-cluster repair. Writes the 0-based cluster of every point
// into `assignment` (n ints) and the final centers, column-major, into
// `centers` (d*k doubles). Prints "iter %d\n" and "Loss: %lf\n" per iteration
// through `print`. During the iterations `centers` holds the working centers
// in whatever layout the running path uses.
//
// A point for which no cluster qualifies in an assignment pass (every distance
// NaN or at least 1e15) keeps its cluster and adds nothing to the loss or the
// change measure.
//
// Every dispatch path gives the same bits in every output and printed line.
//
// Returns the loss of the last assignment pass, or NaN when maxiter <= 0 and
// no pass ran. Throws std::bad_alloc, with its scratch released, when scratch
// cannot be obtained.
double run_kmeans(const sparse_columns& data, int32_t k, int32_t maxiter, const double* weight,
                  int32_t* assignment, double* centers, print_fn print);

// run_kmeans with the controls above (nullptr: exactly run_kmeans).
double run_kmeans_with_controls(const sparse_columns& data, int32_t k, int32_t maxiter,
                                const double* weight, int32_t* assignment, double* centers,
                                print_fn print, kmeans_controls* controls);
