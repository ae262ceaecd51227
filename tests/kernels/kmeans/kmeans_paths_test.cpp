// Every path of the k-means kernel's table against the one reference of this
// kernel (kmeans_reference.cpp, the loop written plainly from the
// definition), bit for bit: assignment, centers, loss, printed lines, the
// draws taken and each point's best distance of the last pass. The plain
// path is an entry like the others and is held to the reference too.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "dispatch.h"
#include "kmeans_cases.h"
#include "kmeans_paths.h"
#include "kmeans_runs.h"
#include "simd_choice.h"
#include "sparse_fixture.h"

namespace {

using namespace kmeans_cases;

class EveryPath : public ::testing::TestWithParam<simd_path<kmeans_path_fn>> {
protected:
    void SetUp() override {
        if (static_cast<int>(GetParam().level) > static_cast<int>(detected_simd_level()))
            GTEST_SKIP() << "this processor cannot run the " << simd_level_name(GetParam().level)
                         << " path";
    }
    kmeans_run run(const sparse_fixture& m, int32_t k, int32_t maxiter, const double* weight,
                   int offset = -1) {
        return run_kmeans_with({kmeans_runner::entry, GetParam().run}, m, k, maxiter, weight,
                               offset);
    }
};

TEST_P(EveryPath, MatchesTheReferenceBitForBit) {
    for (const path_case& c : cases) {
        SCOPED_TRACE(c.name);
        const sparse_fixture m = c.make();
        const std::vector<double> weight = weights_for(m.n, 99);
        const double* w = c.weighted ? weight.data() : nullptr;
        expect_identical(run(m, c.k, c.maxiter, w), run_reference(m, c.k, c.maxiter, w), true);
    }
}

// The vector paths align their working centers to the cache lines of the
// caller's array and keep what then overhangs it aside: every place of the
// array, and last blocks wider and narrower than the shift.
TEST_P(EveryPath, AnyPlaceOfTheCentersArray) {
    const path_case chosen[] = {
        {"single_block", [] { return scattered(40, 200, 0.15, 31); }, 13, 5, false},
        {"narrow_last_block", [] { return shared_rows(9, 250, 1.0, 32); }, 70, 3, false},
        {"last_block_below_shift", [] { return lattice(2, 300, 33); }, 65, 3, false},
        {"column_major_sums", [] { return bands(6, 500, 34); }, 66, 3, true},
        {"one_cluster_one_row", [] { return scattered(1, 50, 0.8, 35); }, 1, 3, false},
    };
    for (const path_case& c : chosen) {
        const sparse_fixture m = c.make();
        const std::vector<double> weight = weights_for(m.n, 98);
        const double* w = c.weighted ? weight.data() : nullptr;
        const kmeans_run want = run_reference(m, c.k, c.maxiter, w);
        for (int offset = 0; offset < 8; ++offset) {
            SCOPED_TRACE(std::string(c.name) + ", offset " + std::to_string(offset));
            expect_identical(run(m, c.k, c.maxiter, w, offset), want, true);
        }
    }
}

// Without iterations no pass runs: the best distances are left alone.
TEST_P(EveryPath, NoIterationsLeaveTheBestDistancesUntouched) {
    const sparse_fixture m = scattered(10, 30, 0.3, 21);
    const kmeans_run got = run(m, 4, 0, nullptr);
    EXPECT_EQ(got.printed, "");
    EXPECT_EQ(got.best, std::vector<double>(30, -3.0));
}

INSTANTIATE_TEST_SUITE_P(Table, EveryPath, ::testing::ValuesIn(table_entries()),
                         [](const ::testing::TestParamInfo<simd_path<kmeans_path_fn>>& info) {
                             return std::string(simd_level_name(info.param.level));
                         });

// The table: plain first, then avx2 and avx512, in increasing level.
TEST(KmeansPaths, TableIsPlainAvx2Avx512) {
    std::vector<std::string> names;
    for (const auto& entry : table_entries()) names.push_back(simd_level_name(entry.level));
#if defined(__x86_64__)
    EXPECT_EQ(names, (std::vector<std::string>{"plain", "avx2", "avx512"}));
#else
    EXPECT_EQ(names, (std::vector<std::string>{"plain"}));
#endif
}

// Each forced level takes its own entry, sse2 the plain one below it; a level
// the processor lacks cannot be forced.
TEST(KmeansPaths, ForcedLevelChoosesTheEntry) {
    const std::pair<simd_level, simd_level> wanted[] = {
        {simd_level::plain, simd_level::plain},
        {simd_level::sse2, simd_level::plain},
        {simd_level::avx2, simd_level::avx2},
        {simd_level::avx512, simd_level::avx512},
    };
    expect_forced_levels_choose(chosen_kmeans_path, wanted, "k-means");
}

// The choice follows FASTPREDICT_SIMD, capped at the processor. ctest runs
// this test again with FASTPREDICT_SIMD=plain; without a level in the
// environment it has nothing to check.
TEST(KmeansPaths, ChosenFollowsTheEnvironment) {
    size_t count = 0;
    const simd_path<kmeans_path_fn>* table = kmeans_path_table(&count);
    expect_choice_follows_environment(table, count, chosen_kmeans_path);
}

}  // namespace
