// The scoring experiments of a machine that runs out of memory during the
// second experiment: linked into a test copy of the Prediction gateway, so
// that its out-of-memory path runs (the real experiments allocate nothing).
#include <new>

#include "scoring_experiments.h"

clock_reading read_clock() { return clock_reading{0, 0}; }

double elapsed_ms(clock_reading, clock_reading) { return 1.0; }

timing_stats run_scoring_experiments(dense_points, const double*, int32_t count, double*,
                                     const experiment_sink& done, const stop_poll*) {
    if (count > 0 && done.done != nullptr) done.done(done.context, 0, 1.0);
    throw std::bad_alloc();
}

mean_and_std_dev compute_mean_and_std_dev(timing_stats) { return mean_and_std_dev{0.0, 0.0}; }
