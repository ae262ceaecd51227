#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kmeans.h"
#include "kmeans_reference.h"
#include "print_capture.h"

namespace {

std::string& printed = print_capture<>::text;
constexpr print_fn capture_print = &print_capture<>::print;

// A d-by-n sparse matrix in compressed-column form, owning its storage.
struct sparse_fixture {
    int32_t d = 0;
    int32_t n = 0;
    std::vector<uint64_t> jc{0};
    std::vector<uint64_t> ir;
    std::vector<double> pr;

    // Appends a column given as (row, value) pairs in increasing row order.
    void add_column(const std::vector<std::pair<int, double>>& entries) {
        for (const auto& e : entries) {
            ir.push_back(static_cast<uint64_t>(e.first));
            pr.push_back(e.second);
        }
        jc.push_back(ir.size());
        ++n;
    }
    sparse_columns view() const { return sparse_columns{d, n, jc.data(), ir.data(), pr.data()}; }
};

sparse_fixture random_sparse(int32_t d, int32_t n, double density, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> value(0.0, 3.0);
    sparse_fixture m;
    m.d = d;
    for (int32_t i = 0; i < n; ++i) {
        std::vector<std::pair<int, double>> column;
        for (int32_t r = 0; r < d; ++r)
            if (unit(gen) < density) column.emplace_back(r, value(gen));
        m.add_column(column);
    }
    return m;
}

struct kmeans_result {
    std::vector<int32_t> assignment;
    std::vector<double> centers;
    double loss = 0.0;
    std::string printed;
};

template <typename Fn>
kmeans_result run_seeded(Fn fn, const sparse_fixture& m, int32_t k, int32_t maxiter,
                         const double* weight) {
    kmeans_result result;
    result.assignment.assign(static_cast<size_t>(m.n), -7);
    result.centers.assign(static_cast<size_t>(m.d) * k, 12345.0);
    printed.clear();
    std::srand(0);
    result.loss = fn(m.view(), k, maxiter, weight, result.assignment.data(),
                     result.centers.data(), capture_print);
    result.printed = printed;
    return result;
}

kmeans_result run_kernel(const sparse_fixture& m, int32_t k, int32_t maxiter,
                         const double* weight = nullptr) {
    return run_seeded(run_kmeans, m, k, maxiter, weight);
}

kmeans_result run_reference(const sparse_fixture& m, int32_t k, int32_t maxiter,
                            const double* weight = nullptr) {
    auto reference = [](const sparse_columns& data, int32_t k_, int32_t maxiter_,
                        const double* weight_, int32_t* assignment, double* centers,
                        print_fn print) {
        return reference_kmeans(data, k_, maxiter_, weight_, assignment, centers, print);
    };
    return run_seeded(reference, m, k, maxiter, weight);
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expect_identical(const kmeans_result& got, const kmeans_result& want) {
    EXPECT_EQ(got.printed, want.printed);
    EXPECT_EQ(got.assignment, want.assignment);
    ASSERT_EQ(got.centers.size(), want.centers.size());
    for (size_t e = 0; e < got.centers.size(); ++e)
        ASSERT_TRUE(same_bits(got.centers[e], want.centers[e]))
            << "center element " << e << ": " << got.centers[e] << " vs " << want.centers[e];
    EXPECT_TRUE(same_bits(got.loss, want.loss)) << got.loss << " vs " << want.loss;
}

struct random_case {
    int32_t d, n, k, maxiter;
    double density;
    bool weighted;
    bool zero_weights;  // some weights exactly 0
};

class KmeansMatchesReference : public ::testing::TestWithParam<random_case> {};

TEST_P(KmeansMatchesReference, BitForBit) {
    const random_case c = GetParam();
    for (unsigned seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const sparse_fixture m = random_sparse(c.d, c.n, c.density, seed);
        std::vector<double> weight;
        if (c.weighted) {
            std::mt19937 gen(seed + 100);
            std::uniform_real_distribution<double> w(0.0, 2.0);
            for (int32_t i = 0; i < c.n; ++i)
                weight.push_back(c.zero_weights && i % 3 == 0 ? 0.0 : w(gen));
        }
        const double* w = c.weighted ? weight.data() : nullptr;
        const kmeans_result got = run_kernel(m, c.k, c.maxiter, w);
        expect_identical(got, run_reference(m, c.k, c.maxiter, w));

        for (int32_t j : got.assignment) ASSERT_TRUE(j >= 0 && j < c.k);
        if (c.k == c.n && c.maxiter > 0) {
            // After every repair each cluster holds exactly one point.
            std::vector<int> members(static_cast<size_t>(c.k), 0);
            for (int32_t j : got.assignment) ++members[j];
            for (int count : members) EXPECT_EQ(count, 1);
        }
    }
}

// Large k against small n leaves clusters empty after the initial draw and
// after assignment passes, so the repair runs; sparse densities leave points
// without stored entries.
INSTANTIATE_TEST_SUITE_P(
    RandomSparse, KmeansMatchesReference,
    ::testing::Values(random_case{20, 200, 5, 30, 0.2, false, false},
                      random_case{20, 200, 5, 30, 0.2, true, false},
                      random_case{50, 60, 40, 20, 0.05, false, false},
                      random_case{50, 60, 40, 20, 0.05, true, true},
                      random_case{8, 12, 12, 10, 0.3, false, false},
                      random_case{8, 12, 12, 10, 0.3, true, false},
                      random_case{30, 100, 7, 1, 0.1, true, false},
                      random_case{30, 100, 7, 0, 0.1, false, false},
                      random_case{0, 10, 3, 5, 0.0, false, false},
                      random_case{1, 1, 1, 3, 1.0, true, false}));

TEST(Kmeans, WeightsOfOneGiveTheUnweightedRun) {
    const sparse_fixture m = random_sparse(15, 80, 0.25, 9);
    const std::vector<double> ones(80, 1.0);
    expect_identical(run_kernel(m, 6, 25, ones.data()), run_kernel(m, 6, 25));
}

TEST(Kmeans, RepeatsFromTheSameSeed) {
    const sparse_fixture m = random_sparse(15, 80, 0.25, 11);
    expect_identical(run_kernel(m, 6, 25), run_kernel(m, 6, 25));
}

// One cluster: the center is the weighted mean and the loss the weighted sum
// of squared distances, all exact in binary. Points (2,0), (0,4) and an empty
// column with weights 1, 1, 2 give the center (0.5, 1) and distances 3.25,
// 9.25 and 1.25, so the loss is 3.25 + 9.25 + 2 * 1.25 = 15. No point moves,
// so the first pass ends the run.
TEST(Kmeans, HandCheckedSingleCluster) {
    sparse_fixture m;
    m.d = 2;
    m.add_column({{0, 2.0}});
    m.add_column({{1, 4.0}});
    m.add_column({});
    const double weight[] = {1.0, 1.0, 2.0};
    const kmeans_result r = run_kernel(m, 1, 10, weight);
    EXPECT_EQ(r.printed, "iter 0\nLoss: 15.000000\n");
    EXPECT_EQ(r.loss, 15.0);
    EXPECT_EQ(r.centers, (std::vector<double>{0.5, 1.0}));
    EXPECT_EQ(r.assignment, (std::vector<int32_t>{0, 0, 0}));
}

// Two well-separated groups on a line, one point without stored entries.
TEST(Kmeans, HandCheckedTwoGroups) {
    sparse_fixture m;
    m.d = 1;
    m.add_column({});
    m.add_column({{0, 1.0}});
    m.add_column({{0, 10.0}});
    m.add_column({{0, 11.0}});
    const kmeans_result r = run_kernel(m, 2, 20);
    const std::vector<int32_t>& a = r.assignment;
    EXPECT_EQ(a[0], a[1]);
    EXPECT_EQ(a[2], a[3]);
    ASSERT_NE(a[0], a[2]);
    EXPECT_EQ(r.centers[a[0]], 0.5);
    EXPECT_EQ(r.centers[a[2]], 10.5);
    EXPECT_EQ(r.loss, 1.0);
    const std::string last_line = "Loss: 1.000000\n";
    EXPECT_EQ(r.printed.substr(r.printed.size() - last_line.size()), last_line);
}

// Equal distances go to the lowest-numbered cluster: with identical points
// every center is the same, so after the first pass every point sits in
// cluster 0 (before the repair hands the other clusters one point each).
TEST(Kmeans, TiesGoToTheLowestCluster) {
    sparse_fixture m;
    m.d = 2;
    for (int i = 0; i < 6; ++i) m.add_column({{0, 1.0}, {1, 2.0}});
    std::vector<double> best(6, -1.0);
    std::vector<int32_t> assignment(6);
    std::vector<double> centers(4);
    printed.clear();
    std::srand(0);
    reference_kmeans(m.view(), 2, 1, nullptr, assignment.data(), centers.data(), capture_print,
                     best.data());
    const kmeans_result r = run_kernel(m, 2, 1);
    EXPECT_EQ(r.assignment, assignment);
    int in_zero = 0;
    for (int32_t j : r.assignment) in_zero += j == 0;
    EXPECT_EQ(in_zero, 5);  // one point moved to cluster 1 by the repair
    for (double b : best) EXPECT_EQ(b, 0.0);
}

// No iteration: nothing printed, the initial draws stand, the centers come
// from them, and the loss is NaN.
TEST(Kmeans, NoIterations) {
    const sparse_fixture m = random_sparse(4, 10, 0.5, 3);
    std::srand(0);
    std::vector<int32_t> drawn;
    for (int i = 0; i < 10; ++i) drawn.push_back(std::rand() % 3);
    for (int32_t maxiter : {0, -5}) {
        const kmeans_result r = run_kernel(m, 3, maxiter);
        EXPECT_EQ(r.printed, "");
        EXPECT_EQ(r.assignment, drawn);
        EXPECT_TRUE(std::isnan(r.loss));
        expect_identical(r, run_reference(m, 3, maxiter));
    }
}

// A cluster that the initial draws leave without members has NaN
// coordinates in the final centers when no iteration repairs it.
TEST(Kmeans, EmptyClusterHasNaNCentersWithoutIterations) {
    sparse_fixture m;
    m.d = 1;
    for (int i = 0; i < 3; ++i) m.add_column({{0, 1.0 + i}});
    const kmeans_result r = run_kernel(m, 3, 0);
    std::vector<int> members(3, 0);
    for (int32_t j : r.assignment) ++members[j];
    ASSERT_NE(std::count(members.begin(), members.end(), 0), 0) << "the draws filled every cluster";
    for (int j = 0; j < 3; ++j) EXPECT_EQ(std::isnan(r.centers[j]), members[j] == 0) << j;
}

// A point that lies 1e15 or more from every center keeps its cluster and
// adds nothing to the loss. Nine empty columns and one point at 4e7: the
// center is 4e6, the empty columns lie 1.6e13 from it and the far point
// 1.296e15, so the loss is 9 * 1.6e13 alone.
TEST(Kmeans, PointNoClusterQualifiesForAddsNothing) {
    sparse_fixture m;
    m.d = 1;
    for (int i = 0; i < 9; ++i) m.add_column({});
    m.add_column({{0, 4e7}});
    const kmeans_result r = run_kernel(m, 1, 5);
    EXPECT_EQ(r.loss, 1.44e14);
    EXPECT_EQ(r.printed, "iter 0\nLoss: 144000000000000.000000\n");
    EXPECT_EQ(r.assignment, std::vector<int32_t>(10, 0));
    expect_identical(r, run_reference(m, 1, 5));
}

// NaN data poisons every distance; every point keeps its cluster and the run
// still ends with clusters in range.
TEST(Kmeans, NaNDataKeepsClustersInRange) {
    sparse_fixture m;
    m.d = 2;
    for (int i = 0; i < 8; ++i) m.add_column({{0, static_cast<double>(i)}});
    m.pr[3] = std::nan("");
    const kmeans_result r = run_kernel(m, 3, 4);
    for (int32_t j : r.assignment) EXPECT_TRUE(j >= 0 && j < 3);
    expect_identical(r, run_reference(m, 3, 4));
}

}  // namespace
