#include "scoring_experiments.h"

#include <cmath>
#include <ctime>

#include "scoring_paths.h"

clock_reading read_clock() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return clock_reading{static_cast<int64_t>(now.tv_sec),
                         static_cast<int64_t>(now.tv_nsec / 1000)};
}

double elapsed_ms(clock_reading start, clock_reading end) {
    double seconds = static_cast<double>(end.tv_sec - start.tv_sec);
    double microseconds = static_cast<double>(end.tv_usec - start.tv_usec);
    if (microseconds < 0.0) {
        seconds = seconds - 1.0;
        microseconds = microseconds + 1000000.0;
    }
    return seconds * 1000.0 + microseconds / 1000.0;
}

timing_stats run_scoring_experiments(dense_points points, const double* weights, int32_t count,
                                     double* scores, const experiment_sink& done,
                                     const stop_poll* stop) {
    timing_stats stats{count, 0.0, 0.0};
    // Chosen here (the first choice asks the processor), before the first
    // reading, so the timed region holds the pass and nothing else.
    const score_pass_fn pass = chosen_scoring_path().run;
    for (int32_t e = 0; e < count; ++e) {
        const clock_reading start = read_clock();
        pass(points, weights, scores);
        const clock_reading end = read_clock();
        const double t = elapsed_ms(start, end);
        done.done(done.context, e, t);
        stats.sum = stats.sum + t;
        stats.sum_sq = stats.sum_sq + t * t;
        // Outside the timed region, and only when another experiment follows.
        if (e + 1 < count) stop_if_requested(stop);
    }
    return stats;
}

mean_and_std_dev compute_mean_and_std_dev(timing_stats stats) {
    const double count = static_cast<double>(stats.count);
    const double mean = stats.sum / count;
    const double mean_sq = stats.sum_sq / count;
    double variance = mean_sq - mean * mean;
    // Equal experiment times can leave the variance one rounding below zero.
    if (variance < 0.0) variance = 0.0;
    return mean_and_std_dev{mean, std::sqrt(variance)};
}
