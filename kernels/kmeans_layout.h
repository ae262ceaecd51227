// The blocked layout of the working centers and the assignment pass over it,
// shared by the k-means sources (kmeans.cpp and the vector paths); nothing
// outside the kernel includes it.
//
// Every path computes, for each point i and cluster j, exactly
//   dot  = ((0.0 + pr[t0]*c_j[ir[t0]]) + pr[t1]*c_j[ir[t1]]) + ...   (storage order)
//   dist = (point_norm_i - (dot + dot)) + center_norm_j
// with each product rounded on its own, and takes the lowest-numbered cluster
// of smallest distance below +inf (NaN never qualifies). The vector paths gain
// their speed by serving many clusters at once, one cluster per lane; they
// never split or reorder one cluster's dot product.
#pragma once

#include <cstddef>
#include <cstdint>

#include "types.h"

// Blocked layout of the working centers, used by the vector paths inside the
// caller's d*k centers array. Clusters are taken in blocks of `block` (the
// last block may be narrower, width w = min(block, k - j0)); the block
// starting at cluster j0 holds its clusters feature-major: coordinate r of
// cluster j0+l is element r*w + l of the block, and the block starts at
// start + j0*d. One stored entry of a point thus meets the coordinates of all
// w clusters of a block side by side.
//
// `start` is the first 64-byte boundary in the caller's array (up to 7
// doubles in; the array start itself when the last block holds fewer
// doubles than that), so that every row of a full block begins a cache line.
// The layout then overhangs the array by that many doubles: the rows of the
// last block from `spill_row` on live in a small separate array `spill`, row
// spill_row first. For every other block, and when nothing overhangs,
// spill_row is d.
struct kmeans_blocks {
    double* start;
    double* spill;
    int64_t spill_row;  // in the last block
    int64_t d;
    int32_t k;
    int32_t block;
};

// Row r of the block starting at cluster j0, whose width is w.
inline double* kmeans_block_row(const kmeans_blocks& b, int32_t j0, int64_t r, int64_t w) {
    if (j0 + b.block >= b.k && r >= b.spill_row) return b.spill + (r - b.spill_row) * w;
    return b.start + j0 * b.d + r * w;
}

// One piece of an assignment pass: points [point_begin, point_end) against
// clusters [cluster_begin, cluster_end). cluster_begin is 0 or a multiple of
// the block, cluster_end a multiple of it or k. A piece starting at cluster 0
// starts each point's best afresh; a later piece carries on from the best the
// earlier clusters left, so pieces over consecutive cluster ranges give what
// one piece over all of them gives. Pieces over different points share
// nothing they write.
struct kmeans_pass_args {
    sparse_columns data;
    kmeans_blocks blocks;        // the working centers, read only here
    const double* center_norms;  // k
    const double* point_norms;   // n
    const uint8_t* row_flags;    // n flags of the kinds below, or nullptr
    double* best_distances;      // n: best distance so far, +inf if none
    int32_t* best_clusters;      // n: its cluster, -1 if none
    int32_t point_begin;
    int32_t point_end;
    int32_t cluster_begin;
    int32_t cluster_end;
};

// Row flags of a point, found once per call from the rows alone.
constexpr uint8_t kmeans_same_rows_as_previous = 1;  // same count and rows as point i-1
constexpr uint8_t kmeans_consecutive_rows = 2;       // rows r, r+1, ..., r+m-1

typedef void (*kmeans_pass_fn)(const kmeans_pass_args& args);

#if defined(__x86_64__)
// Clusters per block of each vector path: 8 registers of running dots, which
// leaves room in 16 ymm / 32 zmm registers for the value and the loads.
constexpr int32_t kmeans_avx2_block = 32;
constexpr int32_t kmeans_avx512_block = 64;

void assign_blocked_avx2(const kmeans_pass_args& args);
void assign_blocked_avx512(const kmeans_pass_args& args);
#endif
