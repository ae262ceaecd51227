// Timed scoring experiments: the clock, a series of timed scoring passes and
// the statistics of their times. Shared by densebench and Prediction, which
// print what the series gives.
#pragma once

#include <cstdint>

#include "stop.h"
#include "types.h"

// A clock reading as whole seconds and microseconds.
struct clock_reading {
    int64_t tv_sec;
    int64_t tv_usec;
};

// Running sums of one series of timed experiments.
struct timing_stats {
    int32_t count;  // experiments requested; the divisor of the mean
    double sum;     // sum of the experiment times, in milliseconds
    double sum_sq;  // sum of their squares
};

struct mean_and_std_dev {
    double mean;
    double std_dev;
};

// A reading of the monotonic clock, so a step of the wall clock during an
// experiment never gives a negative or inflated time.
clock_reading read_clock();

// Milliseconds from start to end: the microsecond difference borrows a second
// when it is negative, then seconds * 1000.0 + microseconds / 1000.0.
double elapsed_ms(clock_reading start, clock_reading end);

// Told after each experiment, outside its timed region: done(context, the
// number of the experiment (from 0), its time in milliseconds).
struct experiment_sink {
    void (*done)(void* context, int32_t experiment, double elapsed_ms);
    void* context;
};

// Runs `count` timed scoring passes (none when count <= 0), calling `done`
// after each. The scoring path is chosen before the first clock reading, so
// only the pass lies between the two readings of an experiment. Every pass
// runs on the calling thread, whatever the thread count, so the times of
// one pass of one model stay comparable.
//
// Between two experiments, after `done` has seen the first of them, it asks
// `stop` (nullptr: never stop) and throws kernel_interrupted when it reports
// a stop: a call of count experiments polls count - 1 times, never inside a
// timed region. The scores then hold some pass's results and are to be
// discarded.
timing_stats run_scoring_experiments(dense_points points, const double* weights, int32_t count,
                                     double* scores, const experiment_sink& done,
                                     const stop_poll* stop);

// Population mean and standard deviation from the running sums. A variance
// that rounding leaves below zero counts as 0.0; a count of 0 gives NaN and a
// negative count gives -0.0 for both.
mean_and_std_dev compute_mean_and_std_dev(timing_stats stats);
