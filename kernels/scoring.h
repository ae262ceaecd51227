// Dense linear scoring: one pass over n points of d features.
#pragma once

#include "types.h"

// One scoring pass: scores[i] = ((0.0 + x_i0*w_0) + x_i1*w_1) + ... for every
// point i, each product rounded on its own and the terms added in feature
// order. Writes all n scores. Runs the path of the active instruction-set
// level (scoring_paths.h); every path gives the same bits.
void score_dense_points(dense_points points, const double* weights, double* scores);
