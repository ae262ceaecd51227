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
// nonnegative values of which at least k are above 0; start_centers d*k
// finite values, column-major; start_clusters n values from 0 to k-1.
//
// The runs follow kmeans_settings::strict, except those of sparsecluster's
// job (the start `partition` with kmeans_empty::repair and maxiter below
// INT32_MAX), which keep run_kmeans's rules and bits: a tie or a zero distance is no
// move, a cluster whose points weigh nothing is empty, a pass that fills an
// empty cluster is never the last, and a pass with moves that does not lower
// the loss ends the run, so every run ends. Data or weights whose squares or
// sums would overflow or underflow are scaled by a power of two inside the
// fit, exactly, and the results scaled back: the result does not depend on
// the scale of the data beyond that of its rounding.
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
    // For `partition` (the initial draws and those of kmeans_empty::repair):
    // the draws instead of the C library's rand, which is the process's and
    // cannot serve fits run side by side. nullptr: std::srand(seed), then
    // std::rand. A source that gives rand's numbers after srand(seed) gives
    // the same bits.
    const draw_source* partition_draws = nullptr;
    const double* weight = nullptr;
    kmeans_empty empty = kmeans_empty::singleton;
    bool cosine = false;          // spherical k-means: unit points, unit centers
    bool want_distances = false;  // fill kmeans_fit_result::distances
    // Count kmeans_fit_result::undecided (one more pass over the points
    // against every center).
    bool want_undecided = false;
    // With want_distances: nullptr, or room for n*k doubles that then take
    // the distances (the first n*kept, point fastest) instead of
    // kmeans_fit_result::distances, which stays empty. A caller that has its
    // output array at hand saves a copy of n*kept doubles.
    double* distances_out = nullptr;
    // nullptr, or room for d*k doubles that then take the centers (the first
    // d*kept, column-major) instead of kmeans_fit_result::centers, which
    // stays empty. The fit works in it from the first pass, so a caller that
    // hands its output array saves every copy of the d*k centers. It must
    // not overlap start_centers.
    double* centers_out = nullptr;
    kmeans_display display = kmeans_display::off;
};

// How a fit talks to its caller, on the calling thread only. Every member may
// be left empty: then nothing is printed and nothing stops the fit.
struct kmeans_context {
    print_sink print;  // every printed line (types.h)
    stop_poll stop;    // asked at the kernels' safe points (stop.h)
};

// The most losses a result keeps: those of the last passes of the run.
constexpr size_t kmeans_kept_losses = 1000;

// What a fit returns. `kept` is k, or with kmeans_empty::drop the number of
// clusters that have points; the clusters are renumbered 0..kept-1 in their
// order.
struct kmeans_fit_result {
    int32_t kept = 0;
    std::vector<int32_t> assignment;  // n clusters, from 0
    std::vector<double> centers;      // d*kept, column-major (without centers_out)
    std::vector<double> sums;         // kept weighted sums of squared distances
    std::vector<double> distances;    // n*kept (point fastest), when asked for
    std::vector<double> losses;       // the winning run's loss of its last passes
                                      // (at most kmeans_kept_losses)
    std::vector<double> totals;       // every replicate's total of sums
    int32_t iterations = 0;           // passes of the winning run
    bool converged = false;           // it ended by the change test, not by maxiter
    int32_t replicate = 0;            // the winner, from 0
    // Distinct columns among the kept centers: below `kept` when clusters
    // share a center, which happens when the points have fewer distinct
    // values than k. `kept` for sparsecluster's job.
    int32_t distinct = 0;
    // With want_undecided: the points whose nearest center the compared
    // distance cannot tell from the second nearest within its error bound
    // ((m + 4) 2^-53 (|x|^2 + 2|x||c| + |c|^2) for a point of m stored
    // entries); 0 otherwise.
    int32_t undecided = 0;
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
// `values`; the columns returned read those values and data's structure. A
// column whose length would overflow or underflow is first scaled by a
// power of two, so a column of any scale gets the unit column of its
// direction.
sparse_columns unit_columns(const sparse_columns& data, std::vector<double>& values);

// The position of the first value of the `count` that is Inf or NaN, -1
// when all are finite; on threads for long arrays. Throws nothing (without
// memory for its threads it scans on the calling thread).
int64_t first_nonfinite(const double* values, int64_t count);

// The repair draws of a fit whose start is not `partition`: the top 31 bits
// of the next number of the fit's generator, a kmeans_random (kmeans_seeding.h)
// that `context` points to.
int draw_from_generator(void* context);
