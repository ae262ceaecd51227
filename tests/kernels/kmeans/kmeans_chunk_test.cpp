// The chunk pass of kmeans_chunk.h: a run over one chunk, driven as the Dask
// fit drives it, is run_kmeans_with by the strict rules, bit for bit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "bits.h"
#include "dispatch.h"
#include "kmeans.h"
#include "kmeans_chunk.h"
#include "kmeans_runs.h"
#include "sparse_fixture.h"
#include "threads.h"

namespace {

// Sparse sums as the dense d*k column-major array they stand for.
std::vector<double> dense(const kmeans_sparse_sums& sums, int32_t d, int32_t k) {
    std::vector<double> out(static_cast<size_t>(d) * static_cast<size_t>(k), 0.0);
    for (int32_t j = 0; j < k; ++j)
        for (int32_t e = sums.starts[j]; e < sums.starts[j + 1]; ++e)
            out[static_cast<size_t>(j) * d + sums.features[e]] = sums.values[e];
    return out;
}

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
    kmeans_sparse_sums sparse;
    std::vector<int64_t> counts(k);
    double loss = 0.0, previous = std::numeric_limits<double>::quiet_NaN();
    int32_t passes = 0;
    bool ended = false;
    for (int32_t it = 0; it < maxiter && !ended; ++it) {
        if (it > 0)
            kmeans_chunk_centers(d, k, sums.data(), weight_sums.data(), c.unit, centers.data());
        double change = 0.0;
        const kmeans_pass_centers laid_out(d, k, centers.data());
        loss = kmeans_chunk_pass(data, laid_out, w, assignment.data(), best.data(), distance.data(),
                                 &change, counts.data(), sparse, weight_sums.data(), nullptr);
        sums = dense(sparse, d, k);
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
    double distance[3], change = 0.0, weight_sums[2];
    int64_t counts[2];
    kmeans_sparse_sums sums;
    kmeans_chunk_pass(f.view(), kmeans_pass_centers(1, 2, centers), weight, assignment, best,
                      distance, &change, counts, sums, weight_sums, nullptr);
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
    double change = 0.0, weight_sums[2];
    int64_t counts[2];
    kmeans_sparse_sums sums;
    kmeans_chunk_pass(f.view(), kmeans_pass_centers(1, 2, centers), nullptr, &assignment, &best,
                      &distance, &change, counts, sums, weight_sums, nullptr);
    EXPECT_EQ(assignment, 1);
    EXPECT_EQ(change, 0.0);
}

// The chunk's pass on every instruction-set level and thread count against
// the plain path on one thread, and its sparse sums against the dense
// cluster_member_sums: the same bits, no zero stored, features in order.
// The points hold values that cancel within a cluster (x and -x at one
// feature) and -0.0, where a dense sum holds +0.0.
class KmeansChunkLevels : public ::testing::TestWithParam<simd_level> {};

TEST_P(KmeansChunkLevels, SameBitsOnEveryPathAndThreadCount) {
    if (static_cast<int>(GetParam()) > static_cast<int>(detected_simd_level()))
        GTEST_SKIP() << "this processor cannot run the " << simd_level_name(GetParam()) << " level";
    const int32_t d = 40, n = 600, k = 70;
    sparse_fixture f = scattered(d, n, 0.3, 17);
    for (size_t t = 0; t < f.pr.size(); t += 5) f.pr[t] = -0.0;
    // Point 2i+1 is point 2i negated, so a cluster holding both cancels.
    for (int32_t i = 0; i + 1 < n; i += 2) {
        const uint64_t a = f.jc[i], b = f.jc[i + 1], len = f.jc[i + 1] - f.jc[i];
        if (f.jc[i + 2] - b != len) continue;
        for (uint64_t e = 0; e < len; ++e) {
            f.ir[b + e] = f.ir[a + e];
            f.pr[b + e] = -f.pr[a + e];
        }
    }
    const sparse_columns data = f.view();
    std::vector<double> weight(n);
    for (int32_t i = 0; i < n; ++i) weight[i] = i % 9 == 4 ? 0.0 : 0.25 + (i % 7) * 0.5;
    std::vector<double> centers(static_cast<size_t>(d) * k);
    for (size_t e = 0; e < centers.size(); ++e) centers[e] = ((e * 37) % 23) / 11.0 - 1.0;

    struct result {
        std::vector<int32_t> assignment, best;
        std::vector<double> distance, sums, weight_sums;
        std::vector<int64_t> counts;
        double loss, change;
    };
    auto run = [&](const double* w) {
        result r{std::vector<int32_t>(n),
                 std::vector<int32_t>(n),
                 std::vector<double>(n),
                 {},
                 std::vector<double>(k),
                 std::vector<int64_t>(k),
                 0.0,
                 0.0};
        for (int32_t i = 0; i < n; ++i) r.assignment[i] = i % 3 == 0 ? -1 : i % k;
        kmeans_sparse_sums sparse;
        r.loss = kmeans_chunk_pass(data, kmeans_pass_centers(d, k, centers.data()), w,
                                   r.assignment.data(), r.best.data(), r.distance.data(), &r.change,
                                   r.counts.data(), sparse, r.weight_sums.data(), nullptr);
        for (int32_t j = 0; j < k; ++j)
            for (int32_t e = sparse.starts[j]; e < sparse.starts[j + 1]; ++e) {
                EXPECT_NE(sparse.values[e], 0.0);
                if (e > sparse.starts[j]) {
                    EXPECT_LT(sparse.features[e - 1], sparse.features[e]);
                }
            }
        r.sums = dense(sparse, d, k);
        return r;
    };
    for (const double* w : std::vector<const double*>{nullptr, weight.data()}) {
        force_simd_level(simd_level::plain);
        force_thread_count(1);
        const result reference = run(w);
        // The sums against the dense ones of the same assignment.
        std::vector<double> sums(static_cast<size_t>(d) * k), weight_sums(k);
        cluster_member_sums(data, k, w, reference.assignment.data(), sums.data(),
                            weight_sums.data());
        EXPECT_EQ(bits_of(reference.sums), bits_of(sums));
        EXPECT_EQ(bits_of(reference.weight_sums), bits_of(weight_sums));
        // Pairs that cancel, each in a cluster of its own.
        std::vector<int32_t> pairs(n);
        for (int32_t i = 0; i < n; ++i) pairs[i] = (i / 2) % k;
        cluster_member_sums(data, k, w, pairs.data(), sums.data(), weight_sums.data());
        for (const int32_t threads : {1, 3, 8}) {
            force_thread_count(threads);
            set_kmeans_grain(1, 1, 1);
            kmeans_sparse_sums sparse;
            std::vector<double> sparse_weight_sums(k);
            kmeans_chunk_sums(data, k, w, pairs.data(), sparse, sparse_weight_sums.data());
            set_kmeans_grain(0, 0, 0);
            EXPECT_EQ(bits_of(dense(sparse, d, k)), bits_of(sums)) << threads << " threads";
            EXPECT_EQ(bits_of(sparse_weight_sums), bits_of(weight_sums));
            // Only the elements that are not zero (the cancelled ones left out).
            EXPECT_EQ(static_cast<std::ptrdiff_t>(sparse.values.size()),
                      std::count_if(sums.begin(), sums.end(), [](double v) { return v != 0.0; }));
        }
        force_simd_level(GetParam());
        for (const int32_t threads : {1, 3, 8}) {
            force_thread_count(threads);
            set_kmeans_grain(1, 1, 1);
            const result r = run(w);
            set_kmeans_grain(0, 0, 0);
            EXPECT_EQ(r.assignment, reference.assignment) << threads << " threads";
            EXPECT_EQ(r.best, reference.best) << threads << " threads";
            EXPECT_EQ(bits_of(r.distance), bits_of(reference.distance)) << threads << " threads";
            EXPECT_EQ(bits_of(r.sums), bits_of(reference.sums)) << threads << " threads";
            EXPECT_EQ(bits_of(r.weight_sums), bits_of(reference.weight_sums));
            EXPECT_EQ(r.counts, reference.counts);
            EXPECT_EQ(bits_of(r.loss), bits_of(reference.loss));
            EXPECT_EQ(bits_of(r.change), bits_of(reference.change));
        }
    }
    clear_forced_simd_level();
    clear_forced_thread_count();
}

INSTANTIATE_TEST_SUITE_P(Levels, KmeansChunkLevels,
                         ::testing::Values(simd_level::plain, simd_level::sse2, simd_level::avx2,
                                           simd_level::avx512),
                         [](const ::testing::TestParamInfo<simd_level>& info) {
                             return std::string(simd_level_name(info.param));
                         });

}  // namespace
