// The timed scoring experiments as densebench and Prediction use them: the
// clock arithmetic, the statistics and the calls after each experiment. The
// line each program prints per experiment is checked on the programs
// themselves (tests/densebench, tests/modules/prediction); so is the host's interrupt
// as Prediction passes it (tests/modules/prediction).

#include <gtest/gtest.h>

#include <time.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "scoring_experiments.h"

namespace {

// What the experiments reported through the callback, in order.
struct report {
    int32_t experiment;
    double ms;
};
std::vector<report> reports;
// Every report lands in the vector the sink's context points to.
void add_report(void* context, int32_t experiment, double ms) {
    static_cast<std::vector<report>*>(context)->push_back({experiment, ms});
}
const experiment_sink record{&add_report, &reports};

std::string format_f(double v) {
    char s[64];
    std::snprintf(s, sizeof s, "%f", v);
    return s;
}

TEST(ElapsedMs, BorrowsASecondWhenMicrosecondsGoNegative) {
    struct row {
        clock_reading start, end;
        double expected;
    };
    const row rows[] = {
        {{10, 999900}, {11, 100}, 0.2},      // borrow
        {{5, 250000}, {7, 750000}, 2500.0},  // no borrow
        {{3, 42}, {3, 42}, 0.0},             // equal readings
        {{0, 999999}, {1, 0}, 0.001},        // borrow of a single microsecond
        {{100, 500000}, {102, 400000}, 1900.0},
    };
    for (const row& r : rows) {
        // Exactly seconds * 1000.0 + microseconds / 1000.0 after the borrow.
        EXPECT_EQ(elapsed_ms(r.start, r.end), r.expected)
            << r.start.tv_sec << "s " << r.start.tv_usec << "us -> " << r.end.tv_sec << "s "
            << r.end.tv_usec << "us";
    }
    EXPECT_EQ(format_f(elapsed_ms({3, 42}, {3, 42})), "0.000000");
}

TEST(ReadClock, ReadsTheMonotonicClock) {
    // A wall-clock step must not reach the experiment times, so the readings
    // come from CLOCK_MONOTONIC: one taken between two monotonic readings
    // lies between them.
    timespec before, after;
    clock_gettime(CLOCK_MONOTONIC, &before);
    const clock_reading r = read_clock();
    clock_gettime(CLOCK_MONOTONIC, &after);
    const int64_t us = r.tv_sec * 1000000 + r.tv_usec;
    EXPECT_GE(us, int64_t{before.tv_sec} * 1000000 + before.tv_nsec / 1000);
    EXPECT_LE(us, int64_t{after.tv_sec} * 1000000 + after.tv_nsec / 1000);
    EXPECT_GE(r.tv_usec, 0);
    EXPECT_LT(r.tv_usec, 1000000);
}

TEST(MeanAndStdDev, PopulationFormFromRunningSums) {
    const mean_and_std_dev one = compute_mean_and_std_dev({1, 0.7, 0.7 * 0.7});
    EXPECT_EQ(one.mean, 0.7);
    EXPECT_EQ(one.std_dev, 0.0);

    // 1.0 and 3.0: population deviation 1.0, not sqrt(2).
    const mean_and_std_dev two = compute_mean_and_std_dev({2, 4.0, 10.0});
    EXPECT_EQ(two.mean, 2.0);
    EXPECT_EQ(two.std_dev, 1.0);
}

TEST(MeanAndStdDev, EqualTimesGiveZeroNotNan) {
    // Three experiments of 0.1 ms leave the variance one rounding below zero.
    timing_stats stats{3, 0.0, 0.0};
    for (int e = 0; e < 3; ++e) {
        stats.sum = stats.sum + 0.1;
        stats.sum_sq = stats.sum_sq + 0.1 * 0.1;
    }
    const double raw_variance = stats.sum_sq / 3.0 - (stats.sum / 3.0) * (stats.sum / 3.0);
    ASSERT_LT(raw_variance, 0.0) << "the fixture no longer shows the rounding";
    const mean_and_std_dev r = compute_mean_and_std_dev(stats);
    EXPECT_EQ(r.std_dev, 0.0);
    EXPECT_EQ(format_f(r.std_dev), "0.000000");
    EXPECT_EQ(r.mean, stats.sum / 3.0);
}

TEST(MeanAndStdDev, CountsOfZeroAndBelow) {
    const mean_and_std_dev zero = compute_mean_and_std_dev({0, 0.0, 0.0});
    EXPECT_TRUE(std::isnan(zero.mean));
    EXPECT_TRUE(std::isnan(zero.std_dev));

    for (int32_t count : {-1, -3, INT32_MIN}) {
        const mean_and_std_dev r = compute_mean_and_std_dev({count, 0.0, 0.0});
        EXPECT_EQ(r.mean, 0.0);
        EXPECT_TRUE(std::signbit(r.mean)) << count;
        EXPECT_EQ(r.std_dev, 0.0);
        EXPECT_TRUE(std::signbit(r.std_dev)) << count;
        EXPECT_EQ(format_f(r.mean), "-0.000000");
        EXPECT_EQ(format_f(r.std_dev), "-0.000000");
    }
}

TEST(RunScoringExperiments, ReportsEachExperimentInOrderAndSumsItsTimes) {
    const double x[] = {1.0, 2.0, 3.0, -4.0};
    const double w[] = {0.5, -1.0};
    double scores[2] = {0.0, 0.0};
    reports.clear();
    const timing_stats stats = run_scoring_experiments({x, 2, 2}, w, 3, scores, record, nullptr);
    EXPECT_EQ(scores[0], -1.5);
    EXPECT_EQ(scores[1], 5.5);
    EXPECT_EQ(stats.count, 3);

    ASSERT_EQ(reports.size(), 3u);
    double sum = 0.0, sum_sq = 0.0;
    for (int32_t e = 0; e < 3; ++e) {
        EXPECT_EQ(reports[e].experiment, e);
        EXPECT_GE(reports[e].ms, 0.0);
        sum = sum + reports[e].ms;
        sum_sq = sum_sq + reports[e].ms * reports[e].ms;
    }
    // The sums are of exactly the times reported, in the same order.
    EXPECT_EQ(stats.sum, sum);
    EXPECT_EQ(stats.sum_sq, sum_sq);
}

// A poll that stops at its poll number `stop_at` (from 0; -1: never) and
// notes how many experiments had been reported at each poll.
struct counting_poll {
    int stop_at = -1;
    std::vector<size_t> reported_at_poll;
    static bool pending(void* context) {
        counting_poll& self = *static_cast<counting_poll*>(context);
        self.reported_at_poll.push_back(reports.size());
        return static_cast<int>(self.reported_at_poll.size()) - 1 == self.stop_at;
    }
    stop_poll poll() { return stop_poll{&pending, this}; }
};

TEST(RunScoringExperiments, AsksTheStopPollBetweenExperimentsAfterEachReport) {
    const double x[] = {1.0, 2.0, 3.0, -4.0};
    const double w[] = {0.5, -1.0};
    for (int32_t count : {1, 2, 5}) {
        SCOPED_TRACE("count " + std::to_string(count));
        counting_poll quiet;
        const stop_poll poll = quiet.poll();
        double scores[2] = {0.0, 0.0};
        reports.clear();
        run_scoring_experiments({x, 2, 2}, w, count, scores, record, &poll);
        EXPECT_EQ(reports.size(), static_cast<size_t>(count));
        // count - 1 polls, the i-th once experiment i has been reported.
        ASSERT_EQ(quiet.reported_at_poll.size(), static_cast<size_t>(count - 1));
        for (size_t i = 0; i < quiet.reported_at_poll.size(); ++i)
            EXPECT_EQ(quiet.reported_at_poll[i], i + 1);
    }
}

TEST(RunScoringExperiments, AStopEndsTheSeriesAtThePollThatReportsIt) {
    const double x[] = {1.0, 2.0, 3.0, -4.0};
    const double w[] = {0.5, -1.0};
    for (int stop_at : {0, 1, 3}) {
        SCOPED_TRACE("stop at poll " + std::to_string(stop_at));
        counting_poll stopping;
        stopping.stop_at = stop_at;
        const stop_poll poll = stopping.poll();
        double scores[2] = {0.0, 0.0};
        reports.clear();
        EXPECT_THROW(run_scoring_experiments({x, 2, 2}, w, 100, scores, record, &poll),
                     kernel_interrupted);
        EXPECT_EQ(reports.size(), static_cast<size_t>(stop_at + 1));
        EXPECT_EQ(stopping.reported_at_poll.size(), static_cast<size_t>(stop_at + 1));
    }
}

TEST(RunScoringExperiments, NoExperimentForCountsOfZeroAndBelow) {
    counting_poll quiet;
    const stop_poll never = quiet.poll();
    const double x[] = {1.0, 2.0};
    const double w[] = {0.5, -1.0};
    for (int32_t count : {0, -1, INT32_MIN}) {
        double score = 42.0;
        reports.clear();
        const timing_stats stats =
            run_scoring_experiments({x, 1, 2}, w, count, &score, record, &never);
        EXPECT_TRUE(reports.empty()) << count;
        EXPECT_EQ(score, 42.0) << "scores written with count " << count;
        EXPECT_EQ(stats.count, count);
        EXPECT_EQ(stats.sum, 0.0);
        EXPECT_EQ(stats.sum_sq, 0.0);
    }
    EXPECT_TRUE(quiet.reported_at_poll.empty());
}

TEST(RunScoringExperiments, EmptyPassesAreStillTimedAndReported) {
    reports.clear();
    const timing_stats stats =
        run_scoring_experiments({nullptr, 0, 4}, nullptr, 2, nullptr, record, nullptr);
    EXPECT_EQ(reports.size(), 2u);
    EXPECT_EQ(stats.count, 2);
}

}  // namespace
