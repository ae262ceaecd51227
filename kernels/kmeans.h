// Weighted sparse k-means with squared Euclidean distance.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#include "stop.h"
#include "types.h"

// The caller's source of random numbers: each call of draw(context) returns
// its next nonnegative int. The sparsecluster gateway hands std::rand,
// seeded with std::srand(0).
struct draw_source {
    int (*draw)(void* context);
    void* context;
};

inline int draw_next(const draw_source& source) { return source.draw(source.context); }

// The C library's rand(), whose state is the process's (std::srand seeds it).
inline int draw_from_c_rand(void*) { return std::rand(); }
inline draw_source c_rand_source() { return draw_source{&draw_from_c_rand, nullptr}; }

// Clusters the n columns of `data` into k clusters. Needs 1 <= k <= n,
// k*d below 2^31 and fewer than 2^31 stored entries; the caller checks.
// `weight` is n doubles or nullptr (unweighted). Calls `draw` and nothing
// else for randomness, in this order: n draws for the initial assignment
// (point i starts in cluster draw_next(draw) % k), then the draws of each
// iteration's empty-cluster repair (draw_next(draw) % n picks a point).
// Writes the 0-based cluster of every point into `assignment` (n ints) and
// the final centers, column-major, into `centers` (d*k doubles). Prints
// "iter %d\n" and "Loss: %lf\n" per iteration through `print`
// (sink_printf: nothing for an empty sink). During the iterations `centers`
// holds the working centers in whatever layout the running path uses.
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
                  int32_t* assignment, double* centers, const draw_source& draw,
                  const print_sink& print, const stop_poll* stop);

// What a cluster without points leads to in run_kmeans_with.
enum class kmeans_empty {
    repair,     // run_kmeans's rule: a random point (draw_next(draw) % n) of a cluster of
                // two or more
    singleton,  // the point farthest from its center in the pass, of a cluster of two or
                // more, the first on ties
    error,      // throws kmeans_empty_cluster
    drop,       // stays empty: its center is NaN, which no point's distance qualifies for
};

struct kmeans_empty_cluster : std::exception {
    // `had_points`: the cluster had points before the pass (it lost its
    // last one); otherwise it started empty, and the text says so.
    kmeans_empty_cluster(int32_t pass, int32_t cluster, bool had_points = true)
        : pass(pass), cluster(cluster), had_points(had_points) {
        if (had_points)
            std::snprintf(text, sizeof text, "cluster %d lost its last point in pass %d", cluster,
                          pass);
        else
            std::snprintf(text, sizeof text, "cluster %d started empty and got no point in pass %d",
                          cluster, pass);
    }
    const char* what() const noexcept override { return text; }
    int32_t pass, cluster;  // both from 1
    bool had_points;
    char text[80];
};

// What run_kmeans_with derives from the data alone (the points' squared
// lengths, the entries in row order, the row flags) and its per-point
// scratch, kept between runs: a caller that runs several on the same data
// (replicates) hands each the same one, and it is built once. A run on
// other data (other arrays or sizes) builds it afresh. One run at a time.
class kmeans_run_scratch {
public:
    kmeans_run_scratch();
    ~kmeans_run_scratch();
    kmeans_run_scratch(const kmeans_run_scratch&) = delete;
    kmeans_run_scratch& operator=(const kmeans_run_scratch&) = delete;
    struct held;
    std::unique_ptr<held> parts;
};

// The choices of run_kmeans_with; the defaults are run_kmeans.
struct kmeans_settings {
    // Where the run starts (at most one of the two; neither: n draws as in
    // run_kmeans). start_centers: d*k doubles, column-major, not `centers`;
    // the first pass assigns the points to them (maxiter >= 1).
    // start_assignment: n clusters from 0 to k-1.
    const double* start_centers = nullptr;
    const int32_t* start_assignment = nullptr;
    kmeans_empty empty = kmeans_empty::repair;
    // Every center divided by its length after each update (the final one
    // too): with points of unit length, spherical k-means.
    bool unit_centers = false;
    // Above 0: the run also ends, converged, with the pass after an update
    // (not the first of the run, which has no centers before it) whose
    // centers moved by a summed squared distance of at most this: for each
    // cluster the sum over r of (new_r - old_r)^2, those sums added in
    // cluster order. 0: no such test.
    double shift_tolerance = 0.0;
    // The front end's rules, which run_kmeans does not follow (kmeans_fit
    // turns them on):
    // - a point moves only to a cluster strictly nearer than its own by the
    //   compared distance, distances below 0 taken as 0: a tie, a zero
    //   distance or a point with no direction is no move;
    // - a cluster whose points weigh nothing is empty (the `empty` rule
    //   applies); a donor is a cluster of two or more points of positive
    //   weight, and only such a point is moved (needs k points of positive
    //   weight);
    // - a pass that gave an empty cluster a point, or that leaves points of
    //   weight 0 in a cluster without weight (`drop`), is never the last;
    // - the change test holds when no weight moved, whatever the scale of
    //   the weights;
    // - a pass with moves whose loss is not below the previous pass's ends
    //   the run, converged: in exact arithmetic every such pass lowers the
    //   loss, so what is left is rounding, not progress, and a run that
    //   would cycle between equal-looking assignments ends;
    // - with error, a cluster that had no point before the pass says so.
    bool strict = false;
    // Above 0: pass_losses keeps only the losses of the last this many
    // passes, so a long run's storage stays bounded.
    size_t kept_losses = 0;
    // The printed "Loss:" lines show the loss times 2^this, undoing an exact
    // scaling of the data or the weights.
    int32_t printed_loss_exponent = 0;
    // When not nullptr: the loss of every pass, the passes run, and whether
    // the run ended by the change test rather than at maxiter.
    std::vector<double>* pass_losses = nullptr;
    int32_t* iterations = nullptr;
    bool* converged = nullptr;
    // nullptr, or the scratch kept between runs (kmeans_run_scratch).
    kmeans_run_scratch* scratch = nullptr;
};

// run_kmeans with the choices of `settings`, on the same paths, threads and
// pieces; with the default settings it is run_kmeans, bit for bit.
double run_kmeans_with(const sparse_columns& data, int32_t k, int32_t maxiter, const double* weight,
                       int32_t* assignment, double* centers, const draw_source& draw,
                       const print_sink& print, const stop_poll* stop,
                       const kmeans_settings& settings);

// One assignment pass of run_kmeans against the given centers (d*k doubles,
// column-major, all finite): the 0-based nearest cluster of every point, by
// the same formula, tie rule and path, into `cluster` (-1 where no cluster
// qualifies) and the compared distance |x|^2 - 2x'c + |c|^2 into `distance`.
void assign_nearest(const sparse_columns& data, int32_t k, const double* centers, int32_t* cluster,
                    double* distance, const stop_poll* stop);

// ---- Pieces of the Lloyd loop of run_kmeans_with, for callers that hold the
// points in parts (kmeans_chunk.h) and must form every figure the same way.

// The update's sums: for each cluster the (weighted) sum of its members'
// coordinates, point by point in point order from 0.0, into `sums` (d*k,
// column-major), and the sum of their weights (1 each without `weight`) into
// `weight_sums` (k), in the same order.
void cluster_member_sums(const sparse_columns& data, int32_t k, const double* weight,
                         const int32_t* assignment, double* sums, double* weight_sums);

// The update's centers from those sums: every coordinate of center j divided
// by weight_sums[j] in place (0/0 = NaN for a cluster of weight 0).
void centers_from_sums(int32_t d, int32_t k, double* centers, const double* weight_sums);

// Every column-major center divided by its length, as the spherical run does
// after each update (a center of length 0, or NaN, stays as it is).
void centers_to_unit_length(int32_t d, int32_t k, double* centers);

// The moves of one assignment pass, applied in point order: point i goes to
// best_clusters[i] (where that is not -1; a point without a cluster yet,
// -1, then goes to 0) and its weight adds to *change when it moved. Returns
// the pass's loss, the (weighted) best distances added in point order from
// 0.0 over the points that have a best cluster.
double apply_pass_moves(int32_t n, const double* weight, const int32_t* best_clusters,
                        const double* best_distances, int32_t* assignment, double* change);

// kmeans_settings::strict on one pass's results against the column-major
// centers (d*k) the pass ran with, before apply_pass_moves: where a point
// has a cluster (assignment[i] >= 0) and best_clusters[i] is another, the
// point keeps its own cluster, best_distances[i] becoming its compared
// distance to it, unless the best is strictly nearer (distances below 0
// taken as 0); a NaN distance to its own never keeps it.
void keep_own_unless_strictly_nearer(const sparse_columns& data, int32_t k, const double* centers,
                                     const int32_t* assignment, int32_t* best_clusters,
                                     double* best_distances);

// The same with the points' squared lengths (column_sum_of_squares, n) and
// the centers' (sum_of_squares of each, k) given, as the pass computed them.
void keep_own_unless_strictly_nearer(const sparse_columns& data, int32_t k, const double* centers,
                                     const double* point_norms, const double* center_norms,
                                     const int32_t* assignment, int32_t* best_clusters,
                                     double* best_distances);

// How far the column-major centers moved from `before`: the shift that
// kmeans_settings::shift_tolerance is compared with.
double center_shift(int32_t d, int32_t k, const double* centers, const double* before);
