// Weighted sparse k-means with squared Euclidean distance.
#pragma once

#include <cstdint>

#include "stop.h"
#include "types.h"

// The caller's source of random numbers: each call returns its next
// nonnegative int. The sparsecluster gateway hands std::rand, seeded with
// std::srand(0).
typedef int (*draw_fn)();

// Clusters the n columns of `data` into k clusters. Needs 1 <= k <= n,
// k*d below 2^31 and fewer than 2^31 stored entries; the caller checks.
// `weight` is n doubles or nullptr (unweighted). Calls `draw` and nothing
// else for randomness, in this order: n draws for the initial assignment
// (point i starts in cluster draw() % k), then the draws of each iteration's
// empty-cluster repair (draw() % n picks a point). Writes the 0-based cluster
// of every point into `assignment` (n ints) and the final centers,
// column-major, into `centers` (d*k doubles). Prints "iter %d\n" and
// "Loss: %lf\n" per iteration through `print`. During the iterations
// `centers` holds the working centers in whatever layout the running path
// uses.
//
// A cluster qualifies for a point when its distance is below +inf; NaN never
// qualifies. A point for which no cluster qualifies in an assignment pass
// (every distance NaN or +inf) keeps its cluster and adds nothing to the loss
// or the change measure.
//
// Runs the path of kmeans_paths.h that the active instruction-set level
// chooses (dispatch.h); every path gives the same bits in every output and
// printed line.
//
// Runs on up to active_thread_count() threads (threads.h), fewer on small
// inputs; the results, the printed lines and the draws are the same bits for
// every count. Only the calling thread calls draw, print and stop.
//
// `stop` (nullptr: never) is asked on the calling thread before every
// iteration and, in an iteration whose assignment pass is long, between its
// rounds of clusters (rounds fixed by the sizes alone: about 2^28
// multiply-adds, a multiple of 64 clusters). When it reports a stop the run
// throws kernel_interrupted (stop.h) with its scratch released; the outputs
// then hold unspecified values.
//
// Returns the loss of the last assignment pass, or NaN when maxiter <= 0 and
// no pass ran. Throws std::bad_alloc, with its scratch released, when scratch
// cannot be obtained.
double run_kmeans(const sparse_columns& data, int32_t k, int32_t maxiter, const double* weight,
                  int32_t* assignment, double* centers, draw_fn draw, print_fn print,
                  const stop_poll* stop);
