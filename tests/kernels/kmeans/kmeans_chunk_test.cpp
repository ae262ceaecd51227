// The chunk pass of kmeans_chunk.h: a run over one chunk, driven as the Dask
// fit drives it, is run_kmeans_with by the strict rules, bit for bit.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "bits.h"
#include "kmeans.h"
#include "kmeans_chunk.h"
#include "kmeans_runs.h"
#include "sparse_fixture.h"

namespace {

struct chunk_case {
    bool weighted;  // weights, every seventh of them 0
    bool unit;      // unit centers after each update
};

std::string case_name(const chunk_case& c) {
    return std::string(c.weighted ? "weighted" : "unweighted") + (c.unit ? "_unit" : "");
}
void PrintTo(const chunk_case& c, std::ostream* os) { *os << case_name(c); }

class KmeansChunk : public ::testing::TestWithParam<chunk_case> {};

TEST_P(KmeansChunk, OneChunkIsTheStrictRun) {
    const chunk_case c = GetParam();
    const int32_t d = 10, n = 400, k = 4, maxiter = 60;
    // Whole values, as counts are.
    sparse_fixture f = scattered(d, n, 0.4, 31);
    for (double& value : f.pr) value = std::round(value);
    const sparse_columns data = f.view();
    std::vector<double> weight;
    for (int32_t i = 0; i < n; ++i) weight.push_back(i % 7 == 3 ? 0.0 : 0.5 + (i % 5) * 0.25);
    const double* w = c.weighted ? weight.data() : nullptr;
    // The start: the first k points as centers (none has weight 0).
    std::vector<double> start(static_cast<size_t>(d) * k, 0.0);
    for (int32_t j = 0; j < k; ++j)
        for (uint64_t t = data.jc[j]; t < data.jc[j + 1]; ++t)
            start[static_cast<size_t>(j) * d + data.ir[t]] = data.pr[t];

    kmeans_settings settings;
    settings.start_centers = start.data();
    settings.empty = kmeans_empty::error;
    settings.unit_centers = c.unit;
    settings.strict = true;
    int32_t iterations = 0;
    bool converged = false;
    settings.iterations = &iterations;
    settings.converged = &converged;
    std::vector<int32_t> expected(n);
    std::vector<double> expected_centers(start.size());
    const double expected_loss =
        run_kmeans_with(data, k, maxiter, w, expected.data(), expected_centers.data(),
                        c_rand_source(), print_sink{}, nullptr, settings);

    double total = 0.0;
    for (int32_t i = 0; i < n; ++i) total += w ? w[i] : 1.0;
    std::vector<int32_t> assignment(n, -1), best(n);
    std::vector<double> distance(n), centers = start, sums(start.size()), weight_sums(k);
    std::vector<int64_t> counts(k);
    double loss = 0.0, previous = std::numeric_limits<double>::quiet_NaN();
    int32_t passes = 0;
    bool ended = false;
    for (int32_t it = 0; it < maxiter && !ended; ++it) {
        if (it > 0)
            kmeans_chunk_centers(d, k, sums.data(), weight_sums.data(), c.unit, centers.data());
        double change = 0.0;
        loss = kmeans_chunk_pass(data, k, centers.data(), w, assignment.data(), best.data(),
                                 distance.data(), &change, counts.data(), sums.data(),
                                 weight_sums.data(), nullptr);
        for (const int64_t count : counts) ASSERT_GT(count, 0);
        passes = it + 1;
        const bool stalled = it > 0 && change > 0.0 && !(loss < previous);
        previous = loss;
        ended = total * 1e-10 > change || change == 0.0 || stalled;
    }
    kmeans_chunk_centers(d, k, sums.data(), weight_sums.data(), c.unit, centers.data());

    EXPECT_EQ(assignment, expected);
    EXPECT_EQ(bits_of(centers), bits_of(expected_centers));
    EXPECT_EQ(bits_of(loss), bits_of(expected_loss));
    EXPECT_EQ(passes, iterations);
    EXPECT_EQ(ended, converged);
}

INSTANTIATE_TEST_SUITE_P(Cases, KmeansChunk,
                         ::testing::Values(chunk_case{false, false}, chunk_case{true, false},
                                           chunk_case{true, true}),
                         [](const ::testing::TestParamInfo<chunk_case>& info) {
                             return case_name(info.param);
                         });

// The counts of a chunk's pass are of its points of positive weight.
TEST(KmeansChunk, CountsArePointsOfPositiveWeight) {
    sparse_fixture f;
    f.d = 1;
    for (const double value : {0.0, 0.5, 3.0}) f.add_column({0}, {value});
    const double centers[] = {0.0, 3.0}, weight[] = {1.0, 0.0, 2.0};
    int32_t assignment[] = {-1, -1, -1}, best[3];
    double distance[3], change = 0.0, sums[2], weight_sums[2];
    int64_t counts[2];
    kmeans_chunk_pass(f.view(), 2, centers, weight, assignment, best, distance, &change, counts,
                      sums, weight_sums, nullptr);
    EXPECT_EQ(counts[0], 1);
    EXPECT_EQ(counts[1], 1);
}

// A point at a tie between its own cluster and a nearer-numbered one
// stays, in the rule itself and in the chunk's pass.
TEST(KmeansChunk, ATieIsNoMove) {
    sparse_fixture f;
    f.d = 1;
    f.add_column({0}, {1.0});
    const double centers[] = {0.0, 2.0};
    int32_t assignment = 1, best = 0;
    double distance = 1.0;
    keep_own_unless_strictly_nearer(f.view(), 2, centers, &assignment, &best, &distance);
    EXPECT_EQ(best, 1);
    EXPECT_EQ(distance, 1.0);
    double change = 0.0, sums[2], weight_sums[2];
    int64_t counts[2];
    kmeans_chunk_pass(f.view(), 2, centers, nullptr, &assignment, &best, &distance, &change, counts,
                      sums, weight_sums, nullptr);
    EXPECT_EQ(assignment, 1);
    EXPECT_EQ(change, 0.0);
}

}  // namespace
