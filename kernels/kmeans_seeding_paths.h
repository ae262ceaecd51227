// The vector paths of one k-means++ step over one chunk of points
// (kmeanspp_points, kmeans_seeding.cpp), and the run-time choice between
// them. The step's shape is in kmeans_seeding.cpp; these paths only form the
// chunk's figures, lane by lane in the order of the plain loop, so the same
// bits on every path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dispatch.h"

// The points of a chunk (the last one of a run may have fewer).
constexpr int64_t seeding_chunk_points = 4096;

// One chunk of points against one step's `count` candidates.
//
// The entries: for the u-th of `features` merged features of the step, the
// chunk's entries are positions range[2u] .. range[2u + 1] - 1 of `values`
// and of `local` (each point's place in the chunk) or, when `local` is
// nullptr, of `point` (the point numbers); `row` + u * count holds the
// candidates' values there (0 for a candidate that lacks it).
//
// dots: `stride` doubles a point of the chunk (count rounded up to a
// multiple of 8; the array 64-byte aligned), all 0 before and left all 0 after.
//
// Writes, for each candidate l: sums[l], the chunk's weighted sum of the
// lesser of each point's distance to l and its nearest so far (`first`:
// none yet), and improved[l] points, those where l is strictly nearer
// (every point when `first`), into improved_point[l * n + j] and
// improved_value[l * n + j] (j from 0, in point order; both arrays start at
// the chunk's first point).
//
// With `heavy_norms` set, the entries are those of the step's light features
// only, their magnitudes rounded up (value_upper: the top 16 bits of a
// float, the float's bits below them 0) against `row`'s
// magnitudes, and each point's sums of them bound its true dots from above,
// adding heavy_norms[i] * candidate_heavy[l] (the lengths of the point's and
// the candidate's values in the heavy features: Cauchy-Schwarz). A point
// where that bound, less a margin for rounding (margin_scale times the sizes
// of the terms, plus a tiny absolute one), proves every candidate's distance
// at least its nearest so far keeps its nearest (the value the full sum
// gives: not below it, so not nearer); any other point's dots are formed
// again from its own column (jc, ir, pr) against `dense` (the candidates'
// values, `stride` a feature, 0 where a candidate lacks it), its features in
// increasing order: the sums of the entries by feature, bit for bit. The
// count of such points goes to *exact.
struct seeding_chunk_args {
    const double* values;
    const uint16_t* value_upper;
    const uint16_t* local;
    const int32_t* point;
    const uint64_t* range;
    size_t features;
    const double* row;
    int32_t count;
    int32_t stride;
    int64_t begin, end;
    int64_t n;
    bool first;
    const double* weight;  // nullptr: every point weighs 1
    const double* point_norms;
    const double* nearest;
    const double* candidate_norms;
    double* dots;
    int32_t* improved_point;
    double* improved_value;
    double* sums;
    int32_t* improved;
    const double* heavy_norms;  // nullptr: the dots come from the entries alone
    const double* candidate_heavy;
    double margin_scale;
    const uint64_t* jc;
    const uint64_t* ir;
    const double* pr;
    const double* dense_rows;
    const uint32_t* row_of;
    int64_t* exact;
};

// A vector path; it takes counts from 1 to seeding_vector_lanes.
typedef void (*seeding_chunk_fn)(const seeding_chunk_args& args);

// The most candidates a vector path takes; steps of more run the plain loop.
constexpr int32_t seeding_vector_lanes = 16;

#if defined(__x86_64__)
void seeding_chunk_avx2(const seeding_chunk_args& args);
void seeding_chunk_avx512(const seeding_chunk_args& args);
#endif

// Every path in increasing level: plain (run entry nullptr: the plain loop of
// kmeans_seeding.cpp), and on x86-64 avx2 and avx512. Sets *count.
const simd_path<seeding_chunk_fn>* seeding_path_table(std::size_t* count);

// The entry kmeanspp_points takes now, at active_simd_level().
const simd_path<seeding_chunk_fn>& chosen_seeding_path();
