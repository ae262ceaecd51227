// The routing kernel, on every path of its table: the fixed cases by hand,
// and bit-for-bit agreement with the reference transcription
// (reference_route.h, the one reference of this kernel) on random trees and
// points. The plain path is an entry like the others and is held to the
// reference too.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bits.h"
#include "dispatch.h"
#include "reference_route.h"
#include "simd_choice.h"
#include "sparse_fixture.h"
#include "stop.h"
#include "threads.h"
#include "treeroute_kernel.h"
#include "treeroute_parts.h"

namespace {

const double nan_value = std::numeric_limits<double>::quiet_NaN();

// A path under test: a table entry, or the dispatched entry point.
struct route_path {
    std::string name;
    simd_level level;  // what the processor must run
    route_fn run;
};

void PrintTo(const route_path& path, std::ostream* os) { *os << path.name; }

// Stores the nonzero entries of a dense column.
void add_dense(sparse_fixture& x, const std::vector<double>& column) {
    std::vector<std::pair<int, double>> entries;
    for (size_t r = 0; r < column.size(); ++r)
        if (column[r] != 0.0) entries.emplace_back(static_cast<int>(r), column[r]);
    x.add_column(entries);
}

struct route_result {
    std::vector<int32_t> leaf;
    std::vector<double> levels;
};

route_result route(route_fn fn, const sparse_fixture& x, int32_t k, const std::vector<double>& H) {
    route_result out;
    out.leaf.assign(static_cast<size_t>(x.n), -7);
    out.levels.assign(static_cast<size_t>(k) * x.n, -7.0);
    fn(x.view(), k, H.data(), out.leaf.data(), out.levels.data(), nullptr);
    return out;
}

// Every leaf equal, and every level value equal bit for bit (NaNs included).
void expect_same_bits(const route_result& got, const route_result& want) {
    ASSERT_EQ(got.leaf.size(), want.leaf.size());
    ASSERT_EQ(got.levels.size(), want.levels.size());
    for (size_t i = 0; i < want.leaf.size(); ++i)
        ASSERT_EQ(got.leaf[i], want.leaf[i]) << "leaf of point " << i;
    for (size_t t = 0; t < want.levels.size(); ++t)
        ASSERT_EQ(bits_of(got.levels[t]), bits_of(want.levels[t]))
            << "level value " << t << ": " << got.levels[t] << " vs " << want.levels[t];
}

// Every entry of the table, and the dispatched entry point.
std::vector<route_path> paths_under_test() {
    size_t count = 0;
    const simd_path<route_fn>* table = route_path_table(&count);
    std::vector<route_path> all;
    for (size_t p = 0; p < count; ++p)
        all.push_back({simd_level_name(table[p].level), table[p].level, table[p].run});
    all.push_back({"dispatched", simd_level::plain, route_points_down_tree});
    return all;
}

class RoutePath : public ::testing::TestWithParam<route_path> {
protected:
    void SetUp() override {
        if (static_cast<int>(GetParam().level) > static_cast<int>(detected_simd_level()))
            GTEST_SKIP() << "this processor cannot run the " << GetParam().name << " path";
    }
    route_result run(const sparse_fixture& x, int32_t k, const std::vector<double>& H) {
        return route(GetParam().run, x, k, H);
    }
};

// d = 2, k = 2: node 0 w = (1, 0) b = 0.5, node 1 w = (0, 1) b = 0, node 2 w = 0 b = -1.
sparse_fixture worked_points() {
    sparse_fixture x;
    x.d = 2;
    add_dense(x, {1, 2});
    add_dense(x, {-1, 3});
    add_dense(x, {0, 0});
    add_dense(x, {0, -2});
    return x;
}
std::vector<double> worked_tree() { return {1, 0, 0.5, 0, 1, 0, 0, 0, -1}; }

TEST_P(RoutePath, WorkedExample) {
    const route_result got = run(worked_points(), 2, worked_tree());
    EXPECT_EQ(got.leaf, (std::vector<int32_t>{2, 1, 0, 0}));
    // The first point reaches the all-zero node 2: bit 0, value 0, although
    // its inner product 0 is above the threshold -1.
    EXPECT_EQ(got.levels, (std::vector<double>{4, 0, 13, 5, 1, 1, 5, 9}));
}

TEST_P(RoutePath, DepthZeroReadsNoTree) {
    const sparse_fixture x = worked_points();
    int32_t leaf[4] = {-7, -7, -7, -7};
    double untouched = -7.0;
    GetParam().run(x.view(), 0, nullptr, leaf, &untouched, nullptr);
    EXPECT_EQ(std::vector<int32_t>(leaf, leaf + 4), (std::vector<int32_t>{0, 0, 0, 0}));
    EXPECT_EQ(untouched, -7.0);
}

TEST_P(RoutePath, NoPointsWritesNothing) {
    sparse_fixture x;
    x.d = 2;
    const std::vector<double> H = worked_tree();
    int32_t leaf = -7;
    double level = -7.0;
    GetParam().run(x.view(), 2, H.data(), &leaf, &level, nullptr);
    EXPECT_EQ(leaf, -7);
    EXPECT_EQ(level, -7.0);
}

TEST_P(RoutePath, NoFeaturesSendsEveryPointToLeafZero) {
    sparse_fixture x;
    x.d = 0;
    x.add_column({});
    x.add_column({});
    const std::vector<double> H = {-1, -2, -3};  // thresholds only, all below the inner product 0
    const route_result got = run(x, 2, H);
    EXPECT_EQ(got.leaf, (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(got.levels, (std::vector<double>(4, 0.0)));
}

TEST_P(RoutePath, ZeroNormNodesAndTies) {
    sparse_fixture x;
    x.d = 2;
    add_dense(x, {1, 1});
    x.add_column({});  // no stored entries
    // Node 0: w = (1, 1), b = 2, so the first point ties (bit 0) and the
    // empty point has dot 0 < 2 (bit 0). Node 1: weights whose squares
    // underflow to 0, threshold -5: a zero-norm node, bit 0, value 0.
    // Node 2: unused.
    const std::vector<double> H = {1, 1, 2, 1e-170, -1e-170, -5, 3, 4, 0};
    const route_result got = run(x, 2, H);
    EXPECT_EQ(got.leaf, (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(got.levels, (std::vector<double>{0, 0, 2, 0}));
}

TEST_P(RoutePath, EmptyPointTakesBitOneOnlyBelowNegativeThreshold) {
    sparse_fixture x;
    x.d = 3;
    x.add_column({});
    // Node 0: norm 9, threshold -0.5 -> bit 1, value 9. Node 2: norm 4,
    // threshold 0 -> 0 > 0 fails, bit 0, value 4.
    const std::vector<double> H = {0, 3, 0, -0.5, 1, 1, 1, -1, 2, 0, 0, 0};
    const route_result got = run(x, 2, H);
    EXPECT_EQ(got.leaf, (std::vector<int32_t>{2}));
    EXPECT_EQ(got.levels, (std::vector<double>{9, 4}));
}

TEST_P(RoutePath, NaNRules) {
    struct nan_case {
        const char* what;
        std::vector<double> point;
        std::vector<double> H;  // d = 2, k = 2
        std::vector<int32_t> leaf;
        std::vector<bool> level_is_nan;
        std::vector<double> level;  // where not NaN
    };
    const std::vector<nan_case> cases = {
        {"NaN in the point: NaN at nonzero nodes, bit 0; 0 at zero-norm nodes",
         {nan_value, 1},
         {1, 0, -9, 0, 0, -9, 5, 5, 5},
         {0},
         {true, false},
         {0, 0}},
        {"NaN weight: NaN norm counts as nonzero, NaN value, bit 0",
         {1, 1},
         {nan_value, 0, -9, 1, 1, -9, 0, 0, 0},
         {1},
         {true, false},
         {0, 0}},
        {"NaN threshold: bit 0, value computed",
         {1, 1},
         {1, 0, nan_value, 0, 1, nan_value, 0, 0, 0},
         {0},
         {false, false},
         {1, 1}},
    };
    for (const nan_case& c : cases) {
        sparse_fixture x;
        x.d = 2;
        x.add_column({0, 1}, c.point);
        const route_result got = run(x, 2, c.H);
        EXPECT_EQ(got.leaf, c.leaf) << c.what;
        for (int l = 0; l < 2; ++l) {
            if (c.level_is_nan[l])
                EXPECT_TRUE(std::isnan(got.levels[l])) << c.what << ", level " << l;
            else
                EXPECT_EQ(got.levels[l], c.level[l]) << c.what << ", level " << l;
        }
    }
}

TEST_P(RoutePath, DepthOutsideRangeThrowsBeforeWriting) {
    const sparse_fixture x = worked_points();
    const std::vector<double> H = worked_tree();
    for (int32_t k : {-1, -2147483647 - 1, 31}) {
        int32_t leaf[4] = {-7, -7, -7, -7};
        double levels[8] = {-7, -7, -7, -7, -7, -7, -7, -7};
        EXPECT_THROW(GetParam().run(x.view(), k, H.data(), leaf, levels, nullptr),
                     std::invalid_argument)
            << "k = " << k;
        EXPECT_EQ(leaf[0], -7);
        EXPECT_EQ(levels[0], -7.0);
    }
}

// Random trees and points. Trees hold zero-norm nodes (all zero, and weights
// too small to square), points hold empty columns and explicit zeros;
// `integers` makes ties between inner product and threshold common, `nans`
// sprinkles NaNs over points and nodes. With `near`, points and weights all
// lie close to one vector: the level values then cancel down to a small
// rest that shows the last bits of every inner product, which a level value
// dominated by the two norms would round away. With `one_subtree`, the
// nodes of the upper half of the tree have no weights, so every point goes
// down the leftmost subtree: one crowded subtree cut in many pieces, whose
// threads all reach the same deep nodes at once and share their norms.
struct random_case {
    int n, d, k;
    double density;
    bool integers;
    bool nans;
    bool shuffled_rows;  // stored rows out of order, repeated
    unsigned seed;
    bool near = false;
    bool one_subtree = false;
};

void make_random(const random_case& c, sparse_fixture& x, std::vector<double>& H) {
    std::mt19937_64 rng(c.seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<double> centre(c.d);
    double centre_norm = 0.0;
    for (double& x : centre) {
        x = gauss(rng);
        centre_norm += x * x;
    }
    int row = 0;  // the row the next value is for
    auto value = [&]() {
        if (c.near) return centre[row] + 1e-3 * gauss(rng);
        return c.integers ? std::floor(unit(rng) * 7.0) - 3.0 : gauss(rng);
    };
    x.d = c.d;
    for (int i = 0; i < c.n; ++i) {
        const double u = unit(rng);
        std::vector<std::pair<int, double>> entries;
        if (u < 0.1 && !c.near) {
            x.add_column(entries);  // empty
            continue;
        }
        if (c.shuffled_rows) {
            const int count = static_cast<int>(unit(rng) * 3 * c.density * c.d);
            for (int e = 0; e < count && c.d > 0; ++e) {
                row = static_cast<int>(unit(rng) * c.d);
                entries.emplace_back(row, value());
            }
        } else {
            for (row = 0; row < c.d; ++row)
                if (unit(rng) < c.density)
                    entries.emplace_back(row, unit(rng) < 0.05 && !c.near ? 0.0 : value());
        }
        // NaN in the last stored entry so far (of this point or an earlier one).
        if (c.nans && unit(rng) < 0.03) {
            if (!entries.empty())
                entries.back().second = nan_value;
            else if (!x.pr.empty())
                x.pr.back() = nan_value;
        }
        x.add_column(entries);
    }
    const int m = (1 << c.k) - 1;
    H.assign(static_cast<size_t>(c.d + 1) * m, 0.0);
    for (int v = 0; v < m; ++v) {
        double* w = &H[static_cast<size_t>(v) * (c.d + 1)];
        const double kind = unit(rng);
        if (c.one_subtree && v < (1 << (c.k / 2)) - 1) {
            // no weights: the first child
        } else if (kind < 0.1) {
            // all weights zero
        } else if (kind < 0.15) {
            for (int r = 0; r < c.d; ++r) w[r] = (unit(rng) < 0.5 ? 1e-170 : -1e-170);
        } else {
            for (row = 0; row < c.d; ++row) w[row] = value();
            if (c.nans && unit(rng) < 0.05 && c.d > 0) w[c.d / 2] = nan_value;
        }
        w[c.d] = c.integers ? std::floor(unit(rng) * 5.0) - 2.0 : 0.5 * gauss(rng);
        if (c.near) w[c.d] = centre_norm * (1.0 + 1e-6 * gauss(rng));
        if (c.nans && unit(rng) < 0.05) w[c.d] = nan_value;
    }
}

const std::vector<random_case>& random_cases() {
    static const std::vector<random_case> cases = {
        {200, 1, 3, 0.9, false, false, false, 1},
        {300, 7, 5, 0.5, false, false, false, 2},
        {300, 7, 5, 0.6, true, false, false, 3},
        {250, 40, 6, 0.2, false, true, false, 4},
        {500, 300, 8, 0.05, false, false, false, 5},
        {400, 33, 7, 0.1, true, false, false, 6},
        {150, 60, 4, 0.3, false, false, true, 7},
        {1000, 17, 10, 0.4, false, false, false, 8},
        {64, 9, 1, 1.0, true, true, false, 9},
        {777, 1000, 9, 0.02, false, false, false, 10},
        {300, 50, 6, 1.0, false, false, false, 11, true},
        {500, 400, 7, 0.3, false, false, false, 12, true},
        {2000, 30, 10, 0.3, false, false, false, 13, false, true},
        {1500, 12, 8, 0.5, true, false, false, 14, false, true},
    };
    return cases;
}

route_result reference_result(const sparse_fixture& x, int32_t k, const std::vector<double>& H) {
    route_result want;
    std::vector<int> leaf(static_cast<size_t>(x.n), -7);
    want.levels.assign(static_cast<size_t>(k) * x.n, -7.0);
    reference_route(x.n, x.d, x.ir.data(), x.jc.data(), x.pr.data(), k, leaf.data(), H.data(),
                    want.levels.data());
    want.leaf.assign(leaf.begin(), leaf.end());
    return want;
}

TEST_P(RoutePath, AgreesWithReferenceBitForBit) {
    for (const random_case& c : random_cases()) {
        SCOPED_TRACE("seed " + std::to_string(c.seed));
        sparse_fixture x;
        std::vector<double> H;
        make_random(c, x, H);
        expect_same_bits(run(x, c.k, H), reference_result(x, c.k, H));
    }
}

// A thread count forced, and the work cut as `t` says, for one scope.
struct threads_and_chunks {
    threads_and_chunks(int32_t threads, const treeroute_detail::route_tuning& t) {
        force_thread_count(threads);
        treeroute_detail::tuning = t;
    }
    ~threads_and_chunks() {
        clear_forced_thread_count();
        treeroute_detail::tuning = treeroute_detail::default_tuning;
    }
};

// Small inputs cut small: many chunks of nodes and points, each over many
// threads; and the extreme, chunks of one block (or point) and one group
// of nodes.
const treeroute_detail::route_tuning small_chunks = {20000, 500, 100};
const treeroute_detail::route_tuning tiny_chunks = {1, 1, 1};

// Every thread count, more threads than points included, gives the
// reference's bits: the points split into ranges, the nodes' norms by
// node, each range routed by one thread as on one.
TEST_P(RoutePath, SameBitsForEveryThreadCount) {
    for (const random_case& c : random_cases()) {
        sparse_fixture x;
        std::vector<double> H;
        make_random(c, x, H);
        const route_result want = reference_result(x, c.k, H);
        for (const treeroute_detail::route_tuning& t : {small_chunks, tiny_chunks}) {
            for (int32_t threads : {1, 2, 3, 7, 16, c.n + 5}) {
                SCOPED_TRACE("seed " + std::to_string(c.seed) + ", " + std::to_string(threads) +
                             " threads, chunks of " + std::to_string(t.chunk_work));
                threads_and_chunks scope(threads, t);
                expect_same_bits(run(x, c.k, H), want);
            }
        }
    }
}

// A stop poll that counts its calls, notes the threads it is called on and
// reports a stop from call `stop_at` on (0-based; -1 never).
struct counting_poll {
    int64_t calls = 0;
    int64_t stop_at = -1;
    bool off_calling_thread = false;
    std::thread::id caller = std::this_thread::get_id();
    static bool pending(void* context) {
        counting_poll& p = *static_cast<counting_poll*>(context);
        p.off_calling_thread = p.off_calling_thread || std::this_thread::get_id() != p.caller;
        return p.stop_at >= 0 && p.calls++ >= p.stop_at;
    }
    stop_poll poll() { return stop_poll{&pending, this}; }
};

// The poll is asked on the calling thread before every chunk, as often for
// every thread count; without a stop the results are the reference's, and
// a stop at any chosen poll ends the call there with kernel_interrupted.
TEST_P(RoutePath, StopPollIsAskedBetweenChunksOnTheCallingThread) {
    const random_case c = {1000, 17, 10, 0.4, false, false, false, 8};
    sparse_fixture x;
    std::vector<double> H;
    make_random(c, x, H);
    const route_result want = reference_result(x, c.k, H);
    int64_t polls = -1;
    for (int32_t threads : {1, 3, 16}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        threads_and_chunks scope(threads, small_chunks);
        counting_poll never;
        never.stop_at = std::numeric_limits<int64_t>::max();
        const stop_poll p = never.poll();
        route_result got;
        got.leaf.assign(static_cast<size_t>(x.n), -7);
        got.levels.assign(static_cast<size_t>(c.k) * x.n, -7.0);
        GetParam().run(x.view(), c.k, H.data(), got.leaf.data(), got.levels.data(), &p);
        expect_same_bits(got, want);
        EXPECT_FALSE(never.off_calling_thread);
        if (polls < 0) polls = never.calls;
        EXPECT_EQ(never.calls, polls) << "polls depend on the thread count";
    }
    ASSERT_GT(polls, 4) << "the input should give several chunks of nodes and of points";
    for (int64_t stop_at : {int64_t{0}, int64_t{1}, polls / 2, polls - 1}) {
        SCOPED_TRACE("stop at poll " + std::to_string(stop_at));
        threads_and_chunks scope(7, small_chunks);
        counting_poll stopping;
        stopping.stop_at = stop_at;
        const stop_poll p = stopping.poll();
        std::vector<int32_t> leaf(static_cast<size_t>(x.n));
        std::vector<double> levels(static_cast<size_t>(c.k) * x.n);
        EXPECT_THROW(GetParam().run(x.view(), c.k, H.data(), leaf.data(), levels.data(), &p),
                     kernel_interrupted);
        EXPECT_EQ(stopping.calls, stop_at + 1) << "asked again after the stop";
    }
}

INSTANTIATE_TEST_SUITE_P(AllPaths, RoutePath, ::testing::ValuesIn(paths_under_test()),
                         [](const ::testing::TestParamInfo<route_path>& info) {
                             return info.param.name;
                         });

// The table: plain first, then sse2 and avx2, in increasing level.
TEST(RoutePaths, TableIsPlainSse2Avx2) {
    size_t count = 0;
    const simd_path<route_fn>* table = route_path_table(&count);
    std::vector<std::string> names;
    for (size_t p = 0; p < count; ++p) names.push_back(simd_level_name(table[p].level));
#if defined(__x86_64__)
    EXPECT_EQ(names, (std::vector<std::string>{"plain", "sse2", "avx2"}));
#else
    EXPECT_EQ(names, (std::vector<std::string>{"plain", "sse2"}));
#endif
}

// Each forced level takes its own entry, avx512 the avx2 one below it; a
// level the processor lacks cannot be forced.
TEST(RoutePaths, ForcedLevelChoosesTheEntry) {
    const std::pair<simd_level, simd_level> wanted[] = {
        {simd_level::plain, simd_level::plain},
        {simd_level::sse2, simd_level::sse2},
        {simd_level::avx2, simd_level::avx2},
        {simd_level::avx512, simd_level::avx2},
    };
    expect_forced_levels_choose(chosen_route_path, wanted, "routing");
}

// The choice follows FASTPREDICT_SIMD, capped at the processor. ctest runs
// this test (and the dispatched entry's) again with FASTPREDICT_SIMD=plain;
// without a level in the environment it has nothing to check.
TEST(RoutePaths, ChosenFollowsTheEnvironment) {
    size_t count = 0;
    const simd_path<route_fn>* table = route_path_table(&count);
    expect_choice_follows_environment(table, count, chosen_route_path);
}

}  // namespace
