// The scoring kernel by layer: the plain loop is the reference; every entry
// of the table gives its bits on a table of shapes, and entries this
// processor cannot run are skipped with the reason.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "bits.h"
#include "kernel_paths.h"
#include "scoring.h"
#include "scoring_blocks.h"
#include "scoring_paths.h"

// Test names and messages show a level by its name.
void PrintTo(simd_level level, std::ostream* os) { *os << simd_level_name(level); }

namespace {

std::vector<simd_path<score_pass_fn>> table() {
    std::size_t count = 0;
    const simd_path<score_pass_fn>* paths = scoring_paths(&count);
    return std::vector<simd_path<score_pass_fn>>(paths, paths + count);
}

bool runs_here(simd_level level) {
    return static_cast<int>(level) <= static_cast<int>(detected_simd_level());
}

enum class values { ordinary, wide_range, special };

// Values whose sums are sensitive to the order of the additions and to
// fusing: wide_range spreads exponents over 2^-20 .. 2^20 with mixed signs,
// so any reordering or fused multiply-add shows in the low bits; special
// mixes in subnormals, signed zeros, huge values that overflow, infinities
// and NaNs.
double draw(std::mt19937_64& rng, values kind) {
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const double u = unit(rng);
    if (kind == values::ordinary) return u;
    const double spread = std::ldexp(u, static_cast<int>(rng() % 41) - 20);
    if (kind == values::wide_range) return spread;
    switch (rng() % 16) {
        case 0:
            return std::numeric_limits<double>::denorm_min() * static_cast<double>(rng() % 1000);
        case 1: return -std::numeric_limits<double>::min() * u;  // subnormal or tiny
        case 2: return -0.0;
        case 3: return 0.0;
        case 4: return std::ldexp(u, 1000 + static_cast<int>(rng() % 23));  // products overflow
        case 5:
            return rng() % 2 ? std::numeric_limits<double>::infinity()
                             : -std::numeric_limits<double>::infinity();
        case 6: return std::numeric_limits<double>::quiet_NaN();
        default: return spread;
    }
}

struct scored {
    std::vector<double> plain;
    std::vector<double> points;   // one spare element in front, to misalign
    std::vector<double> weights;  // likewise
};

// Runs `path` on n points of d values placed `offset` doubles into their
// buffers, and checks every score against the plain loop on the same data:
// bit for bit, except that a NaN need only meet a NaN (which payload wins
// when two NaNs meet depends on the operand order within one addition).
// Also checks that nothing is written outside the n scores.
void expect_same_as_plain(const simd_path<score_pass_fn>& path, int32_t n, int32_t d, values kind,
                          std::size_t offset, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<double> x(offset + static_cast<std::size_t>(n) * d + 1);
    std::vector<double> w(offset + static_cast<std::size_t>(d) + 1);
    for (double& v : x) v = draw(rng, kind);
    for (double& v : w) v = draw(rng, kind);
    const dense_points points{x.data() + offset, n, d};
    const double* weights = w.data() + offset;

    std::vector<double> expected(n);
    score_dense_points_plain(points, weights, expected.data());

    const double guard = -12345.678;
    std::vector<double> got(offset + n + 2, guard);
    path.run(points, weights, got.data() + offset);

    for (std::size_t k = 0; k < offset; ++k) ASSERT_EQ(bits_of(got[k]), bits_of(guard));
    ASSERT_EQ(bits_of(got[offset + n]), bits_of(guard)) << "wrote past the last score";
    for (int32_t i = 0; i < n; ++i) {
        const double e = expected[i], g = got[offset + i];
        if (std::isnan(e)) {
            ASSERT_TRUE(std::isnan(g))
                << simd_level_name(path.level) << " n=" << n << " d=" << d << " point " << i;
        } else {
            ASSERT_EQ(bits_of(g), bits_of(e))
                << simd_level_name(path.level) << " n=" << n << " d=" << d << " point " << i
                << ": got " << g << ", plain loop " << e;
        }
    }
}

// Sizes around every width and block length the paths use (2, 4, 8 lanes;
// 16 points a block; prefetch from three blocks on; rows of 512 doubles and
// more go without prefetch), d = 0 and odd d.
const int32_t point_counts[] = {0,  1,  2,  3,  4,  5,  7,  8,  9,  15,  16, 17,
                                31, 33, 47, 48, 49, 50, 63, 64, 65, 100, 131};
const int32_t feature_counts[] = {0,  1,  2,  3,  4,   5,   7,   8,   9,
                                  10, 16, 17, 31, 100, 511, 512, 513, 1000};

// One test suite per table entry; an entry above this processor's level is
// skipped with the reason, never dropped.
class ScoringPath : public ::testing::TestWithParam<simd_level> {
protected:
    void SetUp() override {
        for (const simd_path<score_pass_fn>& entry : table())
            if (entry.level == GetParam()) path = entry;
        ASSERT_EQ(path.level, GetParam()) << "no table entry for " << simd_level_name(GetParam());
        if (!runs_here(path.level))
            GTEST_SKIP() << "this processor cannot run " << simd_level_name(path.level)
                         << " (it runs up to " << simd_level_name(detected_simd_level()) << ")";
    }
    std::string name() const { return simd_level_name(path.level); }
    simd_path<score_pass_fn> path{simd_level::plain, nullptr};
};

TEST_P(ScoringPath, MatchesThePlainLoopBitForBit) {
    for (values kind : {values::ordinary, values::wide_range, values::special})
        for (int32_t d : feature_counts)
            for (int32_t n : point_counts) {
                if (static_cast<int64_t>(n) * d > 40000 && n % 16 != 1) continue;
                for (std::size_t offset : {0, 1}) {
                    SCOPED_TRACE(name() + " kind " + std::to_string(static_cast<int>(kind)) +
                                 " n " + std::to_string(n) + " d " + std::to_string(d) +
                                 " offset " + std::to_string(offset));
                    expect_same_as_plain(path, n, d, kind, offset,
                                         1000003u * n + 7919u * d + static_cast<unsigned>(kind));
                    if (HasFatalFailure()) return;
                }
            }
}

// Inputs beyond 1 MB, where the paths prefetch ahead of the block they sum:
// short rows, rows whose block is past the least distance, the longest rows
// that prefetch, and long rows that do not.
TEST_P(ScoringPath, LargeInputsMatchThePlainLoop) {
    const int32_t cases[][2] = {{70001, 3}, {20011, 10}, {1313, 101},
                                {300, 511}, {301, 1000}, {17, 9000}};
    for (const auto& c : cases)
        for (values kind : {values::wide_range, values::special}) {
            SCOPED_TRACE(name() + " n " + std::to_string(c[0]) + " d " + std::to_string(c[1]));
            expect_same_as_plain(path, c[0], c[1], kind, 1, 77u * c[0] + c[1]);
            if (HasFatalFailure()) return;
        }
}

// Passes too large for the cache may write their scores with non-temporal
// stores from the first 64-byte line boundary of the score array on, the
// scores before it one by one. Every position of the array within a line
// (offsets 0 to 7 doubles from the vector's 16-byte aligned start), on d = 1,
// which has a pass of its own, and on blocks of odd short and of long rows,
// with point counts that leave a tail behind the last whole group. These
// passes take eight features a step on AVX-512: 23 leaves four, two and one
// behind the last step, 100 leaves four.
TEST_P(ScoringPath, PassesThatStreamTheirScoresMatchThePlainLoop) {
    const int32_t cases[][2] = {{1600007, 1}, {800003, 3},  {230013, 13},
                                {150011, 23}, {33013, 100}, {3301, 1000}};
    for (const auto& c : cases) {
        ASSERT_TRUE(stream_scores(c[0], c[1]))
            << "n " << c[0] << " d " << c[1] << " no longer streams; enlarge the case";
        for (std::size_t offset = 0; offset < 8; ++offset) {
            SCOPED_TRACE(name() + " n " + std::to_string(c[0]) + " d " + std::to_string(c[1]) +
                         " offset " + std::to_string(offset));
            expect_same_as_plain(path, c[0], c[1], values::special, offset,
                                 31u * c[0] + c[1] + offset);
            if (HasFatalFailure()) return;
        }
    }
}

// A point whose running sum overflows and comes back: the order decides
// between inf and a finite score, and between +0.0 and -0.0.
TEST_P(ScoringPath, OrderSensitiveEndsAgree) {
    const double big = std::ldexp(1.0, 1023);
    const int32_t d = 3;
    // score 0: (0 + big*2) overflows to inf; then inf + (-big*2) = NaN
    // score 1: (0 + big) + big = inf, then + (-big) stays inf
    // score 2: (0 + -0.0) + -0.0 = +0.0 + -0.0 = +0.0, then + -0.0 = +0.0
    // score 3: the plain sum of small values
    const double rows[] = {big, -big, 1.0, big, big, -big, -0.0, -0.0, -0.0, 1e-300, 1e-300, 3.0};
    const double w[] = {2.0, 2.0, 0.0};
    const double w1[] = {1.0, 1.0, 1.0};
    // Many copies so the rows also pass through the vector blocks.
    std::vector<double> x;
    for (int copy = 0; copy < 40; ++copy) x.insert(x.end(), rows, rows + 12);
    const int32_t n = static_cast<int32_t>(x.size() / d);
    std::vector<double> s(n), s1(n);
    path.run(dense_points{x.data(), n, d}, w, s.data());
    path.run(dense_points{x.data(), n, d}, w1, s1.data());
    for (int32_t i = 0; i < n; i += 4) {
        EXPECT_TRUE(std::isnan(s[i])) << i;
        EXPECT_EQ(s1[i + 1], std::numeric_limits<double>::infinity()) << i;
        EXPECT_EQ(bits_of(s1[i + 2]), bits_of(0.0)) << i;
        EXPECT_EQ(s1[i + 3], (0.0 + 1e-300) + 1e-300 + 3.0) << i;
    }
}

std::vector<simd_level> table_levels() {
    std::vector<simd_level> levels;
    for (const simd_path<score_pass_fn>& entry : table()) levels.push_back(entry.level);
    return levels;
}

INSTANTIATE_TEST_SUITE_P(Table, ScoringPath, ::testing::ValuesIn(table_levels()),
                         [](const ::testing::TestParamInfo<simd_level>& info) {
                             return std::string(simd_level_name(info.param));
                         });

// Where the first line boundary lies, and arrays that never reach one.
TEST(ScoringPaths, ScoresBeforeTheFirstLineBoundary) {
    alignas(64) double line[16];
    for (int k = 0; k < 8; ++k) EXPECT_EQ(scores_before_line(line + k), (8 - k) % 8) << k;
    const uintptr_t odd = reinterpret_cast<uintptr_t>(line) + 4;
    EXPECT_EQ(scores_before_line(reinterpret_cast<const double*>(odd)), -1);
    // Passes that fit the cache keep ordinary stores.
    EXPECT_FALSE(stream_scores(1000, 100));
    EXPECT_FALSE(stream_scores(0, 1000));
}

// The test data do catch a change of order or a fused multiply-add: each
// moves many scores. Without this the test above could pass on data where
// any order gives the same bits.
TEST(ScoringPaths, TestDataDetectAChangedOrderOfAddition) {
    for (values kind : {values::ordinary, values::wide_range}) {
        SCOPED_TRACE(static_cast<int>(kind));
        std::mt19937_64 rng(42);
        const int32_t n = 64, d = 17;
        std::vector<double> x(n * d), w(d), plain(n);
        for (double& v : x) v = draw(rng, kind);
        for (double& v : w) v = draw(rng, kind);
        score_dense_points_plain(dense_points{x.data(), n, d}, w.data(), plain.data());
        int changed = 0, fused_changed = 0;
        for (int32_t i = 0; i < n; ++i) {
            double backwards = 0.0, fused = 0.0;
            for (int32_t j = d - 1; j >= 0; --j) backwards += x[i * d + j] * w[j];
            for (int32_t j = 0; j < d; ++j) fused = std::fma(x[i * d + j], w[j], fused);
            changed += bits_of(backwards) != bits_of(plain[i]);
            fused_changed += bits_of(fused) != bits_of(plain[i]);
        }
        EXPECT_GT(changed, n / 8);
        EXPECT_GT(fused_changed, n / 8);
    }
}

// The reference itself, on cases worked by hand.
TEST(ScoringPaths, PlainLoopAddsInFeatureOrder) {
    // The worked example: scores -1.5 and 5.5.
    const double x[] = {1.0, 2.0, 3.0, -4.0};
    const double w[] = {0.5, -1.0};
    double scores[2] = {99.0, 99.0};
    score_dense_points_plain({x, 2, 2}, w, scores);
    EXPECT_EQ(scores[0], -1.5);
    EXPECT_EQ(scores[1], 5.5);

    // The order of the additions shows: (0 + 1e17*1) + 1*1 + (-1e17)*1 is 0
    // in feature order (the 1 is lost against 1e17), 1 if the 1 were added last.
    const double y[] = {1e17, 1.0, -1e17};
    const double ones[] = {1.0, 1.0, 1.0};
    double s = 99.0;
    score_dense_points_plain({y, 1, 3}, ones, &s);
    EXPECT_EQ(s, 0.0);

    // d = 0: every score is +0.0.
    double empty[3] = {7.0, 7.0, 7.0};
    score_dense_points_plain({x, 3, 0}, w, empty);
    for (double v : empty) EXPECT_EQ(bits_of(v), bits_of(0.0));
}

// One entry per level, plain first and a real entry like the others, so a
// call at any level finds its own entry.
TEST(ScoringPaths, TableHasOneEntryPerLevelInOrder) {
    const std::vector<simd_path<score_pass_fn>> paths = table();
    ASSERT_EQ(paths.size(), static_cast<std::size_t>(simd_level_count));
    for (int k = 0; k < simd_level_count; ++k) {
        EXPECT_EQ(paths[k].level, static_cast<simd_level>(k));
        EXPECT_NE(paths[k].run, nullptr);
    }
    EXPECT_EQ(paths[0].run, &score_dense_points_plain);
}

// score_dense_points and the report of what runs follow the active level:
// each level this processor has, forced, takes the entry of the level the
// table of measured preferences allows at or below it on this processor; a
// level it lacks cannot be forced.
TEST(ScoringPaths, ForcedLevelChoosesItsEntryEverywhere) {
    const double x[] = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
    const double w[] = {0.5, -1.0};
    const std::vector<simd_path<score_pass_fn>> paths = table();
    for (const simd_path<score_pass_fn>& entry : paths) {
        SCOPED_TRACE(simd_level_name(entry.level));
        if (!runs_here(entry.level)) {
            EXPECT_FALSE(force_simd_level(entry.level));
            continue;
        }
        ASSERT_TRUE(force_simd_level(entry.level));
        const simd_level taken =
            preferred_simd_level(kernel_kind::scoring, detected_cpu(), entry.level);
        EXPECT_LE(static_cast<int>(taken), static_cast<int>(entry.level));
        EXPECT_EQ(chosen_scoring_path().level, taken);
        EXPECT_EQ(chosen_scoring_path().run, paths[static_cast<int>(taken)].run);
        kernel_path_use uses[kernel_count];
        report_kernel_paths(uses);
        EXPECT_STREQ(uses[0].kernel, "scoring");
        EXPECT_STREQ(uses[0].path, simd_level_name(taken));
        double s[3] = {0, 0, 0};
        score_dense_points(dense_points{x, 3, 2}, w, s);
        EXPECT_EQ(s[0], -1.5);
        EXPECT_EQ(s[1], -2.5);
        EXPECT_EQ(s[2], -3.5);
    }
    clear_forced_simd_level();
    EXPECT_EQ(chosen_scoring_path().level,
              preferred_simd_level(kernel_kind::scoring, detected_cpu(), active_simd_level()));
}

}  // namespace
