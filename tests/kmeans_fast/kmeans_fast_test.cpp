#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "kmeans.h"
#include "kmeans_layout.h"
#include "kmeans_reference.h"
#include "print_capture.h"

namespace {

std::string& printed = print_capture<>::text;
constexpr print_fn capture_print = &print_capture<>::print;

struct sparse_fixture {
    int32_t d = 0;
    int32_t n = 0;
    std::vector<uint64_t> jc{0};
    std::vector<uint64_t> ir;
    std::vector<double> pr;

    void add_column(const std::vector<int>& rows, const std::vector<double>& values) {
        for (size_t e = 0; e < rows.size(); ++e) {
            ir.push_back(static_cast<uint64_t>(rows[e]));
            pr.push_back(values[e]);
        }
        jc.push_back(ir.size());
        ++n;
    }
    sparse_columns view() const { return sparse_columns{d, n, jc.data(), ir.data(), pr.data()}; }
};

std::vector<int> random_rows(std::mt19937& gen, int32_t d, double density) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<int> rows;
    for (int r = 0; r < d; ++r)
        if (unit(gen) < density) rows.push_back(r);
    return rows;
}

std::vector<double> random_values(std::mt19937& gen, size_t count, double scale) {
    std::normal_distribution<double> value(0.0, scale);
    std::vector<double> values;
    for (size_t e = 0; e < count; ++e) values.push_back(value(gen));
    return values;
}

// Scattered points: most pairs of consecutive points differ in their rows.
sparse_fixture scattered(int32_t d, int32_t n, double density, unsigned seed) {
    std::mt19937 gen(seed);
    sparse_fixture m;
    m.d = d;
    for (int32_t i = 0; i < n; ++i) {
        const std::vector<int> rows = random_rows(gen, d, density);
        m.add_column(rows, random_values(gen, rows.size(), 2.0));
    }
    return m;
}

// Runs of points sharing one row pattern (the shared-row tiles), of every
// length from 1 to 30, patterns with gaps and empty ones, between scattered
// points. With density 1 every point stores every row (dense data).
sparse_fixture shared_rows(int32_t d, int32_t n, double density, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> run_length(1, 30);
    sparse_fixture m;
    m.d = d;
    while (m.n < n) {
        const std::vector<int> rows = random_rows(gen, d, density);
        for (int q = run_length(gen); q > 0 && m.n < n; --q)
            m.add_column(rows, random_values(gen, rows.size(), 1.0));
        if (density < 1.0 && m.n < n) {
            const std::vector<int> other = random_rows(gen, d, density);
            m.add_column(other, random_values(gen, other.size(), 1.0));
        }
    }
    return m;
}

// Each point stores one band of consecutive rows at a random place, some
// bands shared by runs of points, some points empty.
sparse_fixture bands(int32_t d, int32_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> start(0, d - 1);
    std::uniform_int_distribution<int> run_length(1, 20);
    sparse_fixture m;
    m.d = d;
    while (m.n < n) {
        const int first = start(gen);
        std::uniform_int_distribution<int> length(0, d - first);
        std::vector<int> rows;
        for (int r = first, last = first + length(gen); r < last; ++r) rows.push_back(r);
        for (int q = run_length(gen); q > 0 && m.n < n; --q)
            m.add_column(rows, random_values(gen, rows.size(), 1.5));
    }
    return m;
}

// Few distinct points with small integer coordinates: distances are exact,
// many clusters end up with identical centers, and ties are everywhere.
sparse_fixture lattice(int32_t d, int32_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> coordinate(1, 2);
    std::uniform_int_distribution<int> pick(0, 5);
    std::vector<std::vector<double>> distinct(6);
    for (auto& p : distinct)
        for (int r = 0; r < d; ++r) p.push_back(coordinate(gen));
    std::vector<int> all_rows;
    for (int r = 0; r < d; ++r) all_rows.push_back(r);
    sparse_fixture m;
    m.d = d;
    for (int32_t i = 0; i < n; ++i) m.add_column(all_rows, distinct[pick(gen)]);
    return m;
}

// Scattered points, some with values so large that no cluster lies below
// 1e15, some with an infinite or NaN value.
sparse_fixture extremes(int32_t d, int32_t n, unsigned seed) {
    sparse_fixture m = scattered(d, n, 0.3, seed);
    for (size_t e = 0; e < m.pr.size(); e += 37) m.pr[e] *= 1e8;
    if (m.pr.size() > 200) {
        m.pr[101] = std::numeric_limits<double>::infinity();
        m.pr[157] = std::nan("");
    }
    return m;
}

struct kmeans_run {
    std::vector<int32_t> assignment;
    std::vector<double> centers;
    std::vector<double> best;
    double loss = 0.0;
    std::string printed;
    std::string path_used;
};

// Runs one path. With offset >= 0 the centers array starts that many doubles
// after a 64-byte boundary inside a larger buffer whose other elements must
// stay untouched.
kmeans_run run_path(const char* path, const sparse_fixture& m, int32_t k, int32_t maxiter,
                    const double* weight, int offset = -1) {
    kmeans_run run;
    run.assignment.assign(static_cast<size_t>(m.n), -7);
    const size_t size = static_cast<size_t>(m.d) * k;
    std::vector<double> buffer(size + 32, 777.0);
    double* centers = buffer.data();
    if (offset >= 0) {
        while (reinterpret_cast<uintptr_t>(centers) % 64 != 0) ++centers;
        centers += offset;
    }
    std::fill(centers, centers + size, 12345.0);
    run.best.assign(static_cast<size_t>(m.n), -3.0);
    kmeans_controls controls;
    controls.path = path;
    controls.last_best_distances = run.best.data();
    printed.clear();
    std::srand(0);
    run.loss = run_kmeans_with_controls(m.view(), k, maxiter, weight, run.assignment.data(),
                                        centers, capture_print, &controls);
    run.printed = printed;
    run.path_used = controls.path_used ? controls.path_used : "";
    run.centers.assign(centers, centers + size);
    for (double* p = buffer.data(); p < buffer.data() + buffer.size(); ++p) {
        if (p < centers || p >= centers + size) {
            EXPECT_EQ(*p, 777.0) << "written outside the centers";
        }
    }
    return run;
}

kmeans_run run_reference(const sparse_fixture& m, int32_t k, int32_t maxiter,
                         const double* weight) {
    kmeans_run run;
    run.assignment.assign(static_cast<size_t>(m.n), -7);
    run.centers.assign(static_cast<size_t>(m.d) * k, 12345.0);
    run.best.assign(static_cast<size_t>(m.n), -3.0);
    printed.clear();
    std::srand(0);
    run.loss = reference_kmeans(m.view(), k, maxiter, weight, run.assignment.data(),
                                run.centers.data(), capture_print, run.best.data());
    run.printed = printed;
    return run;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expect_same_bits(const std::vector<double>& got, const std::vector<double>& want,
                      const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t e = 0; e < got.size(); ++e)
        ASSERT_TRUE(same_bits(got[e], want[e]))
            << what << " " << e << ": " << got[e] << " vs " << want[e];
}

struct fast_case {
    const char* name;
    std::function<sparse_fixture()> make;
    int32_t k;
    int32_t maxiter;
    bool weighted;
};

// k runs across the block widths: below, at and above multiples of the 4 and 8
// lanes, of the tiles' 8 and 16 clusters and of the 32 and 64 cluster blocks.
// With n >= min(block, k)*d the vector paths form the center sums
// column-major and turn them around block by block; below that they add into
// the blocks directly.
const fast_case cases[] = {
    {"no_features_k7", [] { return scattered(0, 50, 0.5, 30); }, 7, 4, false},
    {"one_feature_k5_weighted", [] { return scattered(1, 80, 0.6, 31); }, 5, 6, true},
    {"one_dense_feature_k40", [] { return shared_rows(1, 120, 1.0, 32); }, 40, 5, false},
    {"scattered_k1", [] { return scattered(30, 120, 0.2, 1); }, 1, 8, false},
    {"scattered_k3_weighted", [] { return scattered(30, 120, 0.2, 2); }, 3, 8, true},
    {"scattered_k13", [] { return scattered(40, 200, 0.15, 3); }, 13, 8, false},
    {"scattered_k33_weighted", [] { return scattered(40, 200, 0.15, 4); }, 33, 6, true},
    {"scattered_k70", [] { return scattered(60, 300, 0.1, 5); }, 70, 5, false},
    {"scattered_k150", [] { return scattered(300, 1200, 0.05, 6); }, 150, 3, false},
    {"scattered_k_equals_n", [] { return scattered(10, 40, 0.3, 7); }, 40, 6, false},
    {"empty_points", [] { return scattered(20, 150, 0.02, 8); }, 9, 6, true},
    {"dense_k5", [] { return shared_rows(7, 100, 1.0, 9); }, 5, 8, false},
    {"dense_k17_weighted", [] { return shared_rows(12, 150, 1.0, 10); }, 17, 6, true},
    {"dense_k64", [] { return shared_rows(20, 301, 1.0, 11); }, 64, 4, false},
    {"dense_k70", [] { return shared_rows(9, 250, 1.0, 12); }, 70, 4, false},
    {"shared_patterns_k8", [] { return shared_rows(25, 400, 0.3, 13); }, 8, 8, false},
    {"shared_patterns_k40_weighted", [] { return shared_rows(25, 400, 0.3, 14); }, 40, 5, true},
    {"shared_empty_patterns_k23", [] { return shared_rows(25, 300, 0.03, 15); }, 23, 5, false},
    {"many_dense_points_k70", [] { return shared_rows(5, 400, 1.0, 20); }, 70, 4, false},
    {"many_dense_points_k9_weighted", [] { return shared_rows(4, 300, 1.0, 21); }, 9, 6, true},
    {"many_band_points_k40", [] { return bands(6, 500, 22); }, 40, 5, false},
    {"many_band_points_k66_weighted", [] { return bands(6, 500, 23); }, 66, 4, true},
    {"many_shared_patterns_k20", [] { return shared_rows(5, 400, 0.5, 24); }, 20, 5, false},
    {"lattice_ties_k12", [] { return lattice(3, 200, 16); }, 12, 6, false},
    {"lattice_ties_k65", [] { return lattice(2, 300, 17); }, 65, 4, false},
    {"extremes_k6", [] { return extremes(20, 300, 18); }, 6, 5, false},
    {"extremes_k37_weighted", [] { return extremes(20, 300, 19); }, 37, 5, true},
};

std::vector<double> weights_for(int32_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> w(0.0, 2.0);
    std::vector<double> weight;
    for (int32_t i = 0; i < n; ++i) weight.push_back(i % 5 == 0 ? 0.0 : w(gen));
    return weight;
}

class EveryPath : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        const kmeans_path* path = find_kmeans_path(GetParam());
        ASSERT_NE(path, nullptr);
        if (!path->supported()) GTEST_SKIP() << "this machine cannot run " << GetParam();
    }
};

// Assignment, centers, loss, printed lines and, since the loss absorbs
// one-ulp differences of single distances, each point's best distance of the
// last pass.
TEST_P(EveryPath, MatchesTheReferenceBitForBit) {
    for (const fast_case& c : cases) {
        SCOPED_TRACE(c.name);
        const sparse_fixture m = c.make();
        const std::vector<double> weight = weights_for(m.n, 99);
        const double* w = c.weighted ? weight.data() : nullptr;
        const kmeans_run want = run_reference(m, c.k, c.maxiter, w);
        const kmeans_run got = run_path(GetParam(), m, c.k, c.maxiter, w);
        EXPECT_EQ(got.path_used, GetParam());
        EXPECT_EQ(got.printed, want.printed);
        EXPECT_EQ(got.assignment, want.assignment);
        expect_same_bits(got.best, want.best, "best distance of point");
        expect_same_bits(got.centers, want.centers, "center element");
        EXPECT_TRUE(same_bits(got.loss, want.loss)) << got.loss << " vs " << want.loss;
    }
}

// The vector paths align their working centers to the cache lines of the
// caller's array and keep what then overhangs it aside: every place of the
// array, and last blocks wider and narrower than the shift.
TEST_P(EveryPath, AnyPlaceOfTheCentersArray) {
    const fast_case chosen[] = {
        {"single_block", [] { return scattered(40, 200, 0.15, 31); }, 13, 5, false},
        {"narrow_last_block", [] { return shared_rows(9, 250, 1.0, 32); }, 70, 3, false},
        {"last_block_below_shift", [] { return lattice(2, 300, 33); }, 65, 3, false},
        {"column_major_sums", [] { return bands(6, 500, 34); }, 66, 3, true},
        {"one_cluster_one_row", [] { return scattered(1, 50, 0.8, 35); }, 1, 3, false},
    };
    for (const fast_case& c : chosen) {
        const sparse_fixture m = c.make();
        const std::vector<double> weight = weights_for(m.n, 98);
        const double* w = c.weighted ? weight.data() : nullptr;
        const kmeans_run want = run_reference(m, c.k, c.maxiter, w);
        for (int offset = 0; offset < 8; ++offset) {
            SCOPED_TRACE(std::string(c.name) + ", offset " + std::to_string(offset));
            const kmeans_run got = run_path(GetParam(), m, c.k, c.maxiter, w, offset);
            EXPECT_EQ(got.printed, want.printed);
            EXPECT_EQ(got.assignment, want.assignment);
            expect_same_bits(got.best, want.best, "best distance of point");
            expect_same_bits(got.centers, want.centers, "center element");
        }
    }
}

// Without iterations no pass runs: the hook is left alone and the centers
// come from the initial draws.
TEST_P(EveryPath, NoIterationsLeaveTheHookUntouched) {
    const sparse_fixture m = scattered(10, 30, 0.3, 21);
    const kmeans_run got = run_path(GetParam(), m, 4, 0, nullptr);
    const kmeans_run want = run_reference(m, 4, 0, nullptr);
    EXPECT_EQ(got.printed, "");
    EXPECT_EQ(got.assignment, want.assignment);
    expect_same_bits(got.centers, want.centers, "center element");
    EXPECT_EQ(got.best, std::vector<double>(30, -3.0));
}

std::vector<const char*> compiled_paths() {
    size_t count = 0;
    const kmeans_path* paths = kmeans_paths(&count);
    std::vector<const char*> names;
    for (size_t p = 0; p < count; ++p) names.push_back(paths[p].name);
    return names;
}

INSTANTIATE_TEST_SUITE_P(Kmeans, EveryPath, ::testing::ValuesIn(compiled_paths()),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

TEST(KmeansPaths, PlainComesFirstAndTheChosenOneRunsHere) {
    size_t count = 0;
    const kmeans_path* paths = kmeans_paths(&count);
    ASSERT_GE(count, 1u);
    EXPECT_STREQ(paths[0].name, "plain");
    EXPECT_TRUE(paths[0].supported());
    const kmeans_path* chosen = chosen_kmeans_path();
    EXPECT_TRUE(chosen->supported());
    // The default run is the chosen path.
    const sparse_fixture m = scattered(10, 50, 0.3, 22);
    std::vector<int32_t> assignment(50);
    std::vector<double> centers(10 * 4);
    kmeans_controls controls;
    std::srand(0);
    run_kmeans_with_controls(m.view(), 4, 3, nullptr, assignment.data(), centers.data(),
                             capture_print, &controls);
    EXPECT_STREQ(controls.path_used, chosen->name);
    std::printf("k-means paths:");
    for (size_t p = 0; p < count; ++p)
        std::printf(" %s%s", paths[p].name, paths[p].supported() ? "" : " (cannot run here)");
    std::printf("; chosen: %s\n", chosen->name);
}

// A path that is unknown or cannot run is refused before anything is drawn
// or written.
TEST(KmeansPaths, UnknownPathIsRefusedUntouched) {
    const sparse_fixture m = scattered(10, 20, 0.3, 23);
    std::vector<int32_t> assignment(20, -7);
    std::vector<double> centers(10 * 2, 5.0);
    kmeans_controls controls;
    controls.path = "sse9";
    printed.clear();
    std::srand(0);
    const int first_draw = std::rand();
    std::srand(0);
    EXPECT_THROW(run_kmeans_with_controls(m.view(), 2, 3, nullptr, assignment.data(),
                                          centers.data(), capture_print, &controls),
                 std::invalid_argument);
    EXPECT_EQ(std::rand(), first_draw);
    EXPECT_EQ(assignment, std::vector<int32_t>(20, -7));
    EXPECT_EQ(centers, std::vector<double>(20, 5.0));
    EXPECT_EQ(printed, "");
}

}  // namespace
