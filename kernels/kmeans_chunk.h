// k-means over points held in chunks (rows of a larger matrix, one chunk at
// a time, possibly in other processes): the work of one Lloyd iteration on
// one chunk, formed exactly as run_kmeans_with forms it over all the points.
//
// A fit over chunks 0..m-1 runs, per iteration: kmeans_chunk_pass on every
// chunk against the same centers, the chunks' change, loss, counts and sums
// added up by the caller in a fixed order of chunks, and the next centers by
// kmeans_chunk_centers from the added sums, the end of the run decided by
// the rules of kmeans_settings::strict. With one chunk every figure is
// the in-process run's, bit for bit; with several, each is the in-process
// figure's sum regrouped by chunk, so the bits depend on the chunking alone.
#pragma once

#include <cstdint>

#include "stop.h"
#include "types.h"

// One iteration's pass over a chunk of n points against the k column-major
// centers (d*k doubles; a NaN center qualifies for no point): the nearest
// cluster and distance of every point (assign_nearest) into best_cluster and
// best_distance, kept or changed by the strict rule of the front end's fit
// (keep_own_unless_strictly_nearer: kmeans_settings::strict), the moves
// applied to `assignment` in point order (-1: no cluster yet) with their
// weight added to *change (from 0.0) and the loss returned
// (apply_pass_moves), the points of positive weight (all of them without
// `weight`) of every cluster after the moves into counts (k), and the sums
// of the next update over the chunk's points into sums (d*k) and
// weight_sums (k) (cluster_member_sums).
double kmeans_chunk_pass(const sparse_columns& data, int32_t k, const double* centers,
                         const double* weight, int32_t* assignment, int32_t* best_cluster,
                         double* best_distance, double* change, int64_t* counts, double* sums,
                         double* weight_sums, const stop_poll* stop);

// The centers of the update from the chunks' added sums: sums divided by
// weight_sums into `centers` (d*k), each then taken to unit length when
// `unit` (the spherical fit), as run_kmeans_with's update does.
void kmeans_chunk_centers(int32_t d, int32_t k, const double* sums, const double* weight_sums,
                          bool unit, double* centers);
