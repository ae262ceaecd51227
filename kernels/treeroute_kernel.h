// Routing sparse points down a complete tree of hyperplanes: the kernel of
// the treeroute module.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dispatch.h"
#include "stop.h"
#include "types.h"

// The deepest tree: its 2^30 - 1 nodes still count in 32 bits.
constexpr int32_t max_tree_depth = 30;

// Sends each of the n points of `data` (d rows) down the tree of the given
// depth whose 2^depth - 1 inner nodes are the columns of `hyperplanes`, a
// column-major (d+1)-row matrix: rows 0..d-1 a node's weights, row d its
// threshold. Node v's children are 2v+1 and 2v+2; a point goes to the second
// when its inner product with the weights is above the threshold (an ordered
// comparison: NaN on either side goes to the first). Writes each point's
// 0-based leaf into `leaf` (n ints) and its per-level squared distance to the
// visited node's weights into `levels` (depth*n doubles, column-major depth
// by n); a node whose weights have norm 0 costs no inner product, sends the
// point to its first child and gives the level value 0. Needs (d+1)*(2^depth
// - 1) and depth*n below 2^31; the caller checks. Reads nothing of
// `hyperplanes` when depth is 0 and writes nothing when n is 0.
//
// Throws std::invalid_argument for a depth outside 0..max_tree_depth and
// std::bad_alloc when the node norms or the scratch cannot be obtained, both
// before writing anything.
//
// Runs on up to active_thread_count() threads (threads.h): the node norms
// split by nodes, the points by contiguous ranges (the faster paths: by
// subtrees in the lower half of the tree); small inputs stay on the calling
// thread. Asks `stop` (nullptr: never stop; stop.h) on the calling thread
// before each chunk of nodes and of points (and of groups of subtrees in
// the first chunk, where the faster paths form most of the deep norms) and
// once after the last chunk of points, the chunks following from n, the
// stored entries, d and depth alone; on a stop it throws
// kernel_interrupted, the outputs then being unspecified.
//
// Runs the path of the table below that the active instruction-set level
// chooses (dispatch.h); every path and every thread count gives the same
// bits.
void route_points_down_tree(const sparse_columns& data, int32_t depth, const double* hyperplanes,
                            int32_t* leaf, double* levels, const stop_poll* stop);

typedef void (*route_fn)(const sparse_columns& data, int32_t depth, const double* hyperplanes,
                         int32_t* leaf, double* levels, const stop_poll* stop);

// Every compiled path in increasing level, each with the contract above:
//   plain   one point after the other, as the routing is defined;
//   sse2    points in blocks down to half the depth, then sorted by
//           subtree and taken the rest of the way a level at a time, the
//           points of a node together, each deep column that points
//           reach read once for its norm and its points, and no other
//           (treeroute_subtrees.cpp), in plain x86-64
//           code (a tree of up to three levels all the way in blocks);
//   avx2    the same, with the node norms formed in AVX2 registers.
// An entry above detected_simd_level() must not be called. Sets *count.
const simd_path<route_fn>* route_path_table(std::size_t* count);

// The entry route_points_down_tree takes now, at active_simd_level().
const simd_path<route_fn>& chosen_route_path();

// For the paths: throws std::invalid_argument unless 0 <= depth <=
// max_tree_depth.
void check_tree_depth(int32_t depth);

// The paths of treeroute_subtrees.cpp.
void route_by_subtrees(const sparse_columns& data, int32_t depth, const double* hyperplanes,
                       int32_t* leaf, double* levels, const stop_poll* stop);
#if defined(__x86_64__)
void route_by_subtrees_avx2(const sparse_columns& data, int32_t depth, const double* hyperplanes,
                            int32_t* leaf, double* levels, const stop_poll* stop);
#endif
