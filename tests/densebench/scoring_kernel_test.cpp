// The timed scoring experiments as densebench and Prediction use them: the
// clock arithmetic, the statistics and what a series prints.

#include <gtest/gtest.h>

#include <time.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "line_match.h"
#include "scoring.h"
#include "print_capture.h"

namespace {

std::string& printed = print_capture<>::text;
constexpr print_fn capture_print = &print_capture<>::print;

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    EXPECT_EQ(start, text.size()) << "output does not end in a newline";
    return lines;
}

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
        {{10, 999900}, {11, 100}, 0.2},        // borrow
        {{5, 250000}, {7, 750000}, 2500.0},    // no borrow
        {{3, 42}, {3, 42}, 0.0},               // equal readings
        {{0, 999999}, {1, 0}, 0.001},          // borrow of a single microsecond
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

TEST(ScoreDensePoints, DotProductsInFeatureOrder) {
    // The worked example: scores -1.5 and 5.5.
    const double x[] = {1.0, 2.0, 3.0, -4.0};
    const double w[] = {0.5, -1.0};
    double scores[2] = {99.0, 99.0};
    score_dense_points({x, 2, 2}, w, scores);
    EXPECT_EQ(scores[0], -1.5);
    EXPECT_EQ(scores[1], 5.5);

    // The order of the additions shows: (0 + 1e17*1) + 1*1 + (-1e17)*1 is 0
    // in feature order (the 1 is lost against 1e17), 1 if the 1 were added last.
    const double y[] = {1e17, 1.0, -1e17};
    const double ones[] = {1.0, 1.0, 1.0};
    double s = 99.0;
    score_dense_points({y, 1, 3}, ones, &s);
    EXPECT_EQ(s, 0.0);

    // d = 0: every score is 0.0.
    double empty[3] = {7.0, 7.0, 7.0};
    score_dense_points({x, 3, 0}, w, empty);
    for (double v : empty) EXPECT_EQ(v, 0.0);
}

TEST(RunScoringExperiments, PrintsOneLinePerExperimentInOrder) {
    const double x[] = {1.0, 2.0, 3.0, -4.0};
    const double w[] = {0.5, -1.0};
    double scores[2] = {0.0, 0.0};
    printed.clear();
    const timing_stats stats = run_scoring_experiments({x, 2, 2}, w, 3, scores, capture_print);
    EXPECT_EQ(scores[0], -1.5);
    EXPECT_EQ(scores[1], 5.5);
    EXPECT_EQ(stats.count, 3);

    const std::vector<std::string> lines = split_lines(printed);
    ASSERT_EQ(lines.size(), 3u);
    double sum = 0.0, sum_sq = 0.0;
    for (int e = 0; e < 3; ++e) {
        std::vector<std::string> time;
        ASSERT_TRUE(match_line("Prediction Time: %t mili seconds, exp: " + std::to_string(e),
                               lines[e], &time))
            << lines[e];
        const double t = std::stod(time[0]);
        sum += t;
        sum_sq += t * t;
    }
    // The sums are of the unrounded times; the printed ones are within 1e-6.
    EXPECT_NEAR(stats.sum, sum, 3 * 0.5e-6);
    EXPECT_GE(stats.sum_sq, 0.0);
    EXPECT_NEAR(stats.sum_sq, sum_sq, 1e-3);
}

TEST(RunScoringExperiments, NoExperimentForCountsOfZeroAndBelow) {
    const double x[] = {1.0, 2.0};
    const double w[] = {0.5, -1.0};
    for (int32_t count : {0, -1, INT32_MIN}) {
        double score = 42.0;
        printed.clear();
        const timing_stats stats = run_scoring_experiments({x, 1, 2}, w, count, &score, capture_print);
        EXPECT_EQ(printed, "") << count;
        EXPECT_EQ(score, 42.0) << "scores written with count " << count;
        EXPECT_EQ(stats.count, count);
        EXPECT_EQ(stats.sum, 0.0);
        EXPECT_EQ(stats.sum_sq, 0.0);
    }
}

TEST(RunScoringExperiments, EmptyPassesAreStillTimedAndPrinted) {
    printed.clear();
    const timing_stats stats = run_scoring_experiments({nullptr, 0, 4}, nullptr, 2, nullptr, capture_print);
    EXPECT_EQ(split_lines(printed).size(), 2u);
    EXPECT_EQ(stats.count, 2);
}

}  // namespace
