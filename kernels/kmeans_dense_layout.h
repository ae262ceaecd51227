// The assignment pass of dense strided points over the blocked centers of
// kmeans_layout.h: one piece of it, as kmeans_pass_args describes a piece of
// the pass over compressed columns, with the same contract and the same bits
// on the same values (kmeans_dense.h). The points' squared lengths are
// formed in the pass, in feature order, not kept. Nothing outside the
// kernel includes it.
#pragma once

#include <cstdint>

#include "kmeans_dense.h"
#include "kmeans_layout.h"

struct kmeans_dense_pass_args {
    strided_points data;
    kmeans_blocks blocks;        // the working centers, read only here
    const double* center_norms;  // k
    double* best_distances;      // n: best distance so far, +inf if none
    int32_t* best_clusters;      // n: its cluster, -1 if none
    int32_t point_begin;
    int32_t point_end;
    int32_t cluster_begin;
    int32_t cluster_end;
};

typedef void (*kmeans_dense_pass_fn)(const kmeans_dense_pass_args& args);

#if defined(__x86_64__)
void assign_dense_blocked_avx2(const kmeans_dense_pass_args& args);
void assign_dense_blocked_avx512(const kmeans_dense_pass_args& args);
#endif
