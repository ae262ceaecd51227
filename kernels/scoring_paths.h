// The implementations of one scoring pass and the run-time choice between
// them. Every implementation computes, for each point i,
//   scores[i] = ((0.0 + x_i0*w_0) + x_i1*w_1) + ... + x_i(d-1)*w_(d-1)
// with each product rounded on its own and the terms added in feature order,
// so all of them give the same bits as the plain loop. The vector paths gain
// their speed by summing several points at once, one point per lane; they
// never split one point's sum.
//
// Contract shared by all paths: points.values holds n*d doubles (any
// alignment), weights d doubles, scores n doubles; n >= 0, d >= 0 and the
// arrays do not overlap scores.
#pragma once

#include <cstddef>

#include "types.h"

typedef void (*score_pass_fn)(dense_points points, const double* weights, double* scores);

struct scoring_path {
    const char* name;          // "plain", "sse2", "avx2", "avx512"
    score_pass_fn score;
    bool (*supported)();       // can this machine run it?
};

// The plain strict-order loop: the reference that defines the scores.
void score_dense_points_plain(dense_points points, const double* weights, double* scores);

// The explicit SIMD paths. Call one only where its `supported` says yes.
void score_dense_points_sse2(dense_points points, const double* weights, double* scores);
void score_dense_points_avx2(dense_points points, const double* weights, double* scores);
void score_dense_points_avx512(dense_points points, const double* weights, double* scores);

// Every compiled path, plain first, whether or not this machine can run it.
const scoring_path* scoring_paths(std::size_t* count);

// The path score_dense_points runs: the best one this machine supports,
// chosen on first use, unless one has been forced.
const scoring_path* active_scoring_path();

// Makes score_dense_points run the named path from now on. Returns false,
// and changes nothing, when the name is unknown or the machine cannot run
// that path. force_scoring_path(nullptr) goes back to the automatic choice.
bool force_scoring_path(const char* name);
