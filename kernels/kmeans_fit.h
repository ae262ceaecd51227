// The whole k-means job behind sparsekmeans, sparseassign and the Python
// package: the start, the replicates, the cosine scaling, the Lloyd runs,
// the per-cluster sums of distances, the relabelling after 'drop' and the
// distances of every point to every center. One function a job, over raw
// arrays, talking to its caller only through the context it is handed.
#pragma once

#include <cstdint>
#include <vector>

#include "kmeans.h"
#include "stop.h"
#include "types.h"

// Where a run starts.
enum class kmeans_start_kind {
    plus,       // k-means++ seeding (kmeanspp_points) from the fit's generator
    sample,     // k distinct points (sample_points) from the fit's generator
    partition,  // the random partition of run_kmeans: the C library's rand,
                // seeded with srand(seed)
    centers,    // the d*k centers in start_centers
    clusters,   // the n clusters in start_clusters
};

// What a fit prints through its context.
enum class kmeans_display {
    off,
    iter,   // run_kmeans's "iter %d" and "Loss: %lf" lines for every pass
    final,  // one line after the fit: passes, convergence, total
};

// The named choices of one fit. The caller has checked them (the m-file and
// the Python package give their users' messages); kmeans_fit assumes:
// 1 <= k <= n, k*d below 2^31; replicates >= 1, and 1 for the starts
// `centers` and `clusters`; maxiter >= 1 (INT32_MAX: no limit); seed below
// 2^32 for `partition`; every data value finite; weight nullptr or n finite
// nonnegative values not all 0; start_centers d*k finite values,
// column-major; start_clusters n values from 0 to k-1.
struct kmeans_fit_options {
    int32_t k = 1;
    kmeans_start_kind start = kmeans_start_kind::plus;
    const double* start_centers = nullptr;
    const int32_t* start_clusters = nullptr;
    int32_t replicates = 1;
    int32_t maxiter = 100;
    // Besides the change test, a run also ends (converged) with the pass
    // after an update whose centers moved, summed over the clusters, by a
    // squared Euclidean distance of at most this (scikit-learn's rule, its
    // tol already scaled by the data's variance); 0: the change test alone.
    // See kmeans_settings::shift_tolerance.
    double shift_tolerance = 0.0;
    uint64_t seed = 0;
    const double* weight = nullptr;
    kmeans_empty empty = kmeans_empty::singleton;
    bool cosine = false;          // spherical k-means: unit points, unit centers
    bool want_distances = false;  // fill kmeans_fit_result::distances
    // With want_distances: nullptr, or room for n*k doubles that then take
    // the distances (the first n*kept, point fastest) instead of
    // kmeans_fit_result::distances, which stays empty. A caller that has its
    // output array at hand saves a copy of n*kept doubles.
    double* distances_out = nullptr;
    kmeans_display display = kmeans_display::off;
};

// How a fit talks to its caller, on the calling thread only. Every member may
// be left empty: then nothing is printed and nothing stops the fit.
struct kmeans_context {
    print_sink print;  // every printed line (types.h)
    stop_poll stop;    // asked at the kernels' safe points (stop.h)
};

// What a fit returns. `kept` is k, or with kmeans_empty::drop the number of
// clusters that have points; the clusters are renumbered 0..kept-1 in their
// order.
struct kmeans_fit_result {
    int32_t kept = 0;
    std::vector<int32_t> assignment;  // n clusters, from 0
    std::vector<double> centers;      // d*kept, column-major
    std::vector<double> sums;         // kept weighted sums of squared distances
    std::vector<double> distances;    // n*kept (point fastest), when asked for
    std::vector<double> losses;       // the winning run's loss of every pass
    std::vector<double> totals;       // every replicate's total of sums
    int32_t iterations = 0;           // passes of the winning run
    bool converged = false;           // it ended by the change test
    int32_t replicate = 0;            // the winner, from 0
};

// Runs the fit. Throws kmeans_empty_cluster (kmeans_empty::error),
// kernel_interrupted (a stop) or std::bad_alloc, with its scratch released.
// The same bits for every thread count and instruction-set level.
void kmeans_fit(const sparse_columns& data, const kmeans_fit_options& options,
                const kmeans_context& context, kmeans_fit_result& result);

// The nearest of the k columns of `centers` (d*k finite values) for every
// point, as sparseassign gives it: `cluster` n values from 0 (0 where no
// center qualifies), `distance` the compared distance, never below 0. With
// `cosine`, points and centers are taken at unit length.
void kmeans_assign(const sparse_columns& data, int32_t k, const double* centers, bool cosine,
                   const kmeans_context& context, int32_t* cluster, double* distance);

// The points scaled to length 1, as a cosine fit takes them: the values of
// every column divided by its length (columns of length 0 stay) into
// `values`; the columns returned read those values and data's structure.
sparse_columns unit_columns(const sparse_columns& data, std::vector<double>& values);

// The repair draws of a fit whose start is not `partition`: the top 31 bits
// of the next number of the fit's generator, a kmeans_random (kmeans_seeding.h)
// that `context` points to.
int draw_from_generator(void* context);
