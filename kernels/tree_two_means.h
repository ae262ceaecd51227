// The 2-means split of one node of tree_build, as a fit of its own: the
// fit that kmeans_fit gives with k = 2, kmeans_empty::singleton and the
// tree's start, maxiter and seed (its strict rules, its exact scaling of
// the node's values and weights by a power of two), the same bits, with
// every step that grows with the node's points or entries on threads.
//
// Points are split by point ranges and rows by row ranges, each part
// writing only its own points' or rows' figures; the counts are integers
// summed across parts; the sums of doubles over the points (the loss, and
// with weights the moved weight and the clusters' weights) are added on
// the calling thread in point order, as the Lloyd loop adds them. So every
// thread count gives the same bits. Nothing outside tree_build includes it.
#pragma once

#include <atomic>
#include <cstdint>

#include "kmeans_dense.h"
#include "stop.h"
#include "tree_build.h"
#include "types.h"

// Threads shared by the nodes that run side by side: a node takes spare
// ones when it starts and between its passes, up to its share of `most` in
// proportion to its work among the work of the nodes running, gives back
// what is above its share, or what a node waiting for a thread needs (the
// count below 0), and gives back what it took when it ends; the threads of
// the build's runners that wait for nodes are given too. No count changes
// a result.
struct spare_threads {
    std::atomic<int32_t> count{0};
    std::atomic<int64_t> work{0};  // of the nodes being split
    int32_t most = 1;              // the most one node may run on
    // Up to `wanted` of them, at once; returns how many.
    int32_t take(int32_t wanted);
    void give(int32_t threads);
    // The share of `most` of a node of this work (at least 1).
    int32_t share(int64_t node_work) const;
};

// The split of the `count` points `members` (ascending) of `data`, `work`
// their stored entries plus their count, their
// weights options.weight[members[i]] when options.weight is set: the fit's
// centers c1 and c2 give the node's hyperplane in `column` (d+1 doubles),
// c2 - c1 and then (|c2|^2 - |c1|^2)/2, each |c|^2 summed in row order from
// +0. False, `column` untouched, when a center is not finite. Needs at
// least 2 points of positive weight.
//
// Runs on up to active_thread_count() threads, fewer for a small node; with
// `spare` (nullptr: none) those are taken from it, and a large node takes
// more from it between its passes.
// `stop` is asked on the calling thread before every pass and by the
// k-means++ seeding; a stop throws kernel_interrupted, as does
// std::bad_alloc, with the scratch released.
bool two_means_split(const sparse_columns& data, const tree_build_options& options,
                     const int32_t* members, int32_t count, int64_t work, spare_threads* spare,
                     const stop_poll& stop, double* column);
// Dense points: the same bits as their sparse copy (the values other than
// zero), every step reading every feature; a node other than one of every
// point, or one whose values are scaled, works on a copy of its points.
bool two_means_split(const strided_points& data, const tree_build_options& options,
                     const int32_t* members, int32_t count, int64_t work, spare_threads* spare,
                     const stop_poll& stop, double* column);

// For tests: the least work (stored entries plus points) worth a thread of
// a node's steps (0: the default), so that small nodes run on several.
void set_two_means_grain(int64_t work);

// The sides of the `count` points `members` (ascending) of `data` (`work`
// as above) for the
// hyperplane in `column`: a point goes to the second child exactly when
// the dot of its stored entries (in storage order, from +0) with the
// weights is above the threshold. The members go into `out`, the first
// child's first, each side in member order; returns the first child's
// count. On up to active_thread_count() threads (with `spare`, those it
// has), the same for every count.
int32_t split_members(const sparse_columns& data, const int32_t* members, int32_t count,
                      int64_t work, spare_threads* spare, const double* column, int32_t* out);
int32_t split_members(const strided_points& data, const int32_t* members, int32_t count,
                      int64_t work, spare_threads* spare, const double* column, int32_t* out);

// A point's work for the steps above: its stored entries (a dense point's
// every feature) plus one.
inline int64_t point_work(const sparse_columns& data, int32_t i) {
    return static_cast<int64_t>(data.jc[i + 1] - data.jc[i]) + 1;
}
inline int64_t point_work(const strided_points& data, int32_t) { return int64_t{data.d} + 1; }
