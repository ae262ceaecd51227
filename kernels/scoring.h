// Timed dense linear scoring: one scoring pass, the clock, a series of timed
// experiments and its statistics. Shared by densebench and Prediction.
#pragma once

#include <cstdint>

#include "types.h"

// A clock reading as whole seconds and microseconds.
struct clock_reading {
    int64_t tv_sec;
    int64_t tv_usec;
};

struct mean_and_std_dev {
    double mean;
    double std_dev;
};

// One scoring pass: scores[i] = ((0.0 + x_i0*w_0) + x_i1*w_1) + ... for every
// point i, each product rounded on its own and the terms added in feature
// order. Writes all n scores.
void score_dense_points(dense_points points, const double* weights, double* scores);

// A reading of the monotonic clock, so a step of the wall clock during an
// experiment never gives a negative or inflated time.
clock_reading read_clock();

// Milliseconds from start to end: the microsecond difference borrows a second
// when it is negative, then seconds * 1000.0 + microseconds / 1000.0.
double elapsed_ms(clock_reading start, clock_reading end);

// Runs `count` timed scoring passes (none when count <= 0), printing
// "Prediction Time: %f mili seconds, exp: %d\n" after each. Only the pass
// lies between the two clock readings.
timing_stats run_scoring_experiments(dense_points points, const double* weights,
                                     int32_t count, double* scores, print_fn print);

// Population mean and standard deviation from the running sums. A variance
// that rounding leaves below zero counts as 0.0; a count of 0 gives NaN and a
// negative count gives -0.0 for both.
mean_and_std_dev compute_mean_and_std_dev(timing_stats stats);
