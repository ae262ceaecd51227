// The paths of one scoring pass, one per instruction-set level, and the table
// score_dense_points chooses from (kernels/dispatch.h). Every path computes,
// for each point i,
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

#include "dispatch.h"
#include "types.h"

typedef void (*score_pass_fn)(dense_points points, const double* weights, double* scores);

// The plain strict-order loop: the reference that defines the scores.
void score_dense_points_plain(dense_points points, const double* weights, double* scores);

// The vector paths (scoring_sse2.cpp, scoring_avx2.cpp, scoring_avx512.cpp,
// one shared body in scoring_body.h). Call one only on a processor whose
// detected_simd_level() is at least its level.
void score_dense_points_sse2(dense_points points, const double* weights, double* scores);
void score_dense_points_avx2(dense_points points, const double* weights, double* scores);
void score_dense_points_avx512(dense_points points, const double* weights, double* scores);

// The table: plain, sse2, avx2, avx512, whether or not this processor can
// run them (a test or benchmark compares an entry's level with
// detected_simd_level() before it calls it).
const simd_path<score_pass_fn>* scoring_paths(std::size_t* count);

// The entry score_dense_points takes now: the best at or below
// active_simd_level() that the table of measured preferences allows on this
// processor (dispatch.h).
const simd_path<score_pass_fn>& chosen_scoring_path();
