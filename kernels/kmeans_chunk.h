// k-means over points held in chunks (rows of a larger matrix, one chunk at
// a time, possibly in other processes): the work of one Lloyd iteration on
// one chunk, formed exactly as run_kmeans_with forms it over all the points.
//
// A fit over chunks 0..m-1 runs, per iteration: the centers laid out once
// (kmeans_pass_centers) for every chunk's kmeans_chunk_pass against them,
// the chunks' change, loss, counts and sums added up by the caller in a
// fixed order of chunks, and the next centers by kmeans_chunk_centers from
// the added sums, the end of the run decided by the rules of
// kmeans_settings::strict. With one chunk every figure is the in-process
// run's, bit for bit; with several, each is the in-process figure's sum
// regrouped by chunk, so the bits depend on the chunking alone.
//
// A chunk's sums are sparse: only the (cluster, feature) elements its points
// touch, so a pass costs the chunk's entries, not k*d. An element left out
// is +0.0, which the dense sum holds there, and an element that sums to zero
// is +0.0 too (a sum from +0.0 is never -0.0) and is left out as well: adding
// the sparse sums element by element gives the dense sums' bits.
//
// Each call runs on up to active_thread_count() threads (threads.h), the
// bits the same for every count and split.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "stop.h"
#include "types.h"

// The k column-major centers of one iteration (d*k doubles; a NaN center
// qualifies for no point) made ready for the assignment passes of any
// number of chunks: their squared lengths and the working layout of the
// path the active instruction-set level chooses, formed once. `centers`
// must outlive it. A pass may use it from several threads at once.
class kmeans_pass_centers {
public:
    kmeans_pass_centers(int32_t d, int32_t k, const double* centers);
    ~kmeans_pass_centers();
    kmeans_pass_centers(const kmeans_pass_centers&) = delete;
    kmeans_pass_centers& operator=(const kmeans_pass_centers&) = delete;
    int32_t d() const;
    int32_t k() const;
    const double* centers() const;
    struct held;
    std::unique_ptr<held> parts;
};

// Sums of a chunk, k rows of d as compressed rows: row j (cluster j) holds
// features[starts[j] .. starts[j+1]) in increasing order and their sums.
struct kmeans_sparse_sums {
    std::vector<int32_t> starts;  // k + 1
    std::vector<int32_t> features;
    std::vector<double> values;
};

// The nearest cluster and distance of every point (assign_nearest's, the
// same path, formula and tie rule) against the laid-out centers into
// best_cluster and best_distance (-1 and +inf where none qualifies); the
// points' squared lengths into point_norms (n) when not nullptr.
void kmeans_chunk_nearest(const sparse_columns& data, const kmeans_pass_centers& centers,
                          int32_t* best_cluster, double* best_distance, double* point_norms,
                          const stop_poll* stop);

// One iteration's pass over a chunk of n points against the laid-out
// centers: the nearest cluster and distance of every point
// (kmeans_chunk_nearest) into best_cluster and best_distance, kept or
// changed by the strict rule of the front end's fit
// (keep_own_unless_strictly_nearer: kmeans_settings::strict), the moves
// applied to `assignment` in point order (-1: no cluster yet) with their
// weight added to *change (from 0.0) and the loss returned
// (apply_pass_moves), the points of positive weight (all of them without
// `weight`) of every cluster after the moves into counts (k), and the sums
// of the next update over the chunk's points into sums and weight_sums (k)
// (kmeans_chunk_sums).
double kmeans_chunk_pass(const sparse_columns& data, const kmeans_pass_centers& centers,
                         const double* weight, int32_t* assignment, int32_t* best_cluster,
                         double* best_distance, double* change, int64_t* counts,
                         kmeans_sparse_sums& sums, double* weight_sums, const stop_poll* stop);

// The update's sums of cluster_member_sums over the chunk (clusters from 0
// to k-1 in `assignment`), only the elements that are not zero: for each
// cluster the (weighted) sum of its members' coordinates, point by point in
// point order from 0.0, and the sum of their weights (1 each without
// `weight`) into weight_sums (k), in the same order.
void kmeans_chunk_sums(const sparse_columns& data, int32_t k, const double* weight,
                       const int32_t* assignment, kmeans_sparse_sums& sums, double* weight_sums);

// The centers of the update from the chunks' added sums: sums (d*k, dense)
// divided by weight_sums into `centers` (d*k), each then taken to unit
// length when `unit` (the spherical fit), as run_kmeans_with's update does.
void kmeans_chunk_centers(int32_t d, int32_t k, const double* sums, const double* weight_sums,
                          bool unit, double* centers);
