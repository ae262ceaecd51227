// The routing kernel, on every path this processor runs: the fixed cases by
// hand, and bit-for-bit agreement with the reference transcription on random
// trees and points.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "treeroute.h"
#include "reference_route.h"

// Test names and failure messages show a path by its name.
void PrintTo(const hcluster_path& path, std::ostream* os) { *os << path.name; }

namespace {

const double nan_value = std::numeric_limits<double>::quiet_NaN();

// Points in compressed-column form, built column by column.
struct sparse_points {
    int d = 0;
    std::vector<unsigned long> jc{0};
    std::vector<unsigned long> ir;
    std::vector<double> pr;

    int n() const { return static_cast<int>(jc.size()) - 1; }
    void add_entry(unsigned long row, double value) {
        ir.push_back(row);
        pr.push_back(value);
    }
    void close_point() { jc.push_back(ir.size()); }
    // Stores the nonzero entries of a dense column.
    void add_dense(const std::vector<double>& x) {
        for (size_t r = 0; r < x.size(); ++r)
            if (x[r] != 0.0) add_entry(r, x[r]);
        close_point();
    }
};

struct route_result {
    std::vector<int> leaf;
    std::vector<double> levels;
};

route_result route(hcluster_predict_fn fn, sparse_points& x, int k, std::vector<double>& H) {
    route_result out;
    out.leaf.assign(x.n(), -7);
    out.levels.assign(static_cast<size_t>(k) * x.n(), -7.0);
    fn(x.n(), x.d, x.ir.data(), x.jc.data(), x.pr.data(), k, out.leaf.data(), H.data(),
       out.levels.data());
    return out;
}

uint64_t bits_of(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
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

// The plain reference, every compiled path this processor runs, and the
// dispatched entry point.
std::vector<hcluster_path> paths_under_test() {
    int count = 0;
    const hcluster_path* paths = list_hcluster_paths(&count);
    std::vector<hcluster_path> all(paths, paths + count);
    all.push_back(hcluster_path{"dispatched", run_hcluster_predict});
    return all;
}

class RoutePath : public ::testing::TestWithParam<hcluster_path> {
protected:
    route_result run(sparse_points& x, int k, std::vector<double>& H) {
        return route(GetParam().route, x, k, H);
    }
};

// d = 2, k = 2: node 0 w = (1, 0) b = 0.5, node 1 w = (0, 1) b = 0, node 2 w = 0 b = -1.
sparse_points worked_points() {
    sparse_points x;
    x.d = 2;
    x.add_dense({1, 2});
    x.add_dense({-1, 3});
    x.add_dense({0, 0});
    x.add_dense({0, -2});
    return x;
}
std::vector<double> worked_tree() { return {1, 0, 0.5, 0, 1, 0, 0, 0, -1}; }

TEST_P(RoutePath, WorkedExample) {
    sparse_points x = worked_points();
    std::vector<double> H = worked_tree();
    const route_result got = run(x, 2, H);
    EXPECT_EQ(got.leaf, (std::vector<int>{2, 1, 0, 0}));
    // The first point reaches the all-zero node 2: bit 0, value 0, although
    // its inner product 0 is above the threshold -1.
    EXPECT_EQ(got.levels, (std::vector<double>{4, 0, 13, 5, 1, 1, 5, 9}));
}

TEST_P(RoutePath, DepthZeroReadsNoTree) {
    sparse_points x = worked_points();
    int leaf[4] = {-7, -7, -7, -7};
    double untouched = -7.0;
    GetParam().route(x.n(), x.d, x.ir.data(), x.jc.data(), x.pr.data(), 0, leaf, nullptr,
                     &untouched);
    EXPECT_EQ(std::vector<int>(leaf, leaf + 4), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(untouched, -7.0);
}

TEST_P(RoutePath, NoPointsWritesNothing) {
    sparse_points x;
    x.d = 2;
    std::vector<double> H = worked_tree();
    int leaf = -7;
    double level = -7.0;
    GetParam().route(0, 2, x.ir.data(), x.jc.data(), x.pr.data(), 2, &leaf, H.data(), &level);
    EXPECT_EQ(leaf, -7);
    EXPECT_EQ(level, -7.0);
}

TEST_P(RoutePath, NoFeaturesSendsEveryPointToLeafZero) {
    sparse_points x;
    x.d = 0;
    x.close_point();
    x.close_point();
    std::vector<double> H = {-1, -2, -3};  // thresholds only, all below the inner product 0
    const route_result got = run(x, 2, H);
    EXPECT_EQ(got.leaf, (std::vector<int>{0, 0}));
    EXPECT_EQ(got.levels, (std::vector<double>(4, 0.0)));
}

TEST_P(RoutePath, ZeroNormNodesAndTies) {
    sparse_points x;
    x.d = 2;
    x.add_dense({1, 1});
    x.close_point();  // no stored entries
    // Node 0: w = (1, 1), b = 2, so the first point ties (bit 0) and the
    // empty point has dot 0 < 2 (bit 0). Node 1: weights whose squares
    // underflow to 0, threshold -5: a zero-norm node, bit 0, value 0.
    // Node 2: unused.
    std::vector<double> H = {1, 1, 2, 1e-170, -1e-170, -5, 3, 4, 0};
    const route_result got = run(x, 2, H);
    EXPECT_EQ(got.leaf, (std::vector<int>{0, 0}));
    EXPECT_EQ(got.levels, (std::vector<double>{0, 0, 2, 0}));
}

TEST_P(RoutePath, EmptyPointTakesBitOneOnlyBelowNegativeThreshold) {
    sparse_points x;
    x.d = 3;
    x.close_point();
    // Node 0: norm 9, threshold -0.5 -> bit 1, value 9. Node 2: norm 4,
    // threshold 0 -> 0 > 0 fails, bit 0, value 4.
    std::vector<double> H = {0, 3, 0, -0.5, 1, 1, 1, -1, 2, 0, 0, 0};
    const route_result got = run(x, 2, H);
    EXPECT_EQ(got.leaf, (std::vector<int>{2}));
    EXPECT_EQ(got.levels, (std::vector<double>{9, 4}));
}

TEST_P(RoutePath, NaNRules) {
    struct nan_case {
        const char* what;
        std::vector<double> point;
        std::vector<double> H;  // d = 2, k = 2
        std::vector<int> leaf;
        std::vector<bool> level_is_nan;
        std::vector<double> level;  // where not NaN
    };
    const std::vector<nan_case> cases = {
        {"NaN in the point: NaN at nonzero nodes, bit 0; 0 at zero-norm nodes",
         {nan_value, 1}, {1, 0, -9, 0, 0, -9, 5, 5, 5}, {0}, {true, false}, {0, 0}},
        {"NaN weight: NaN norm counts as nonzero, NaN value, bit 0",
         {1, 1}, {nan_value, 0, -9, 1, 1, -9, 0, 0, 0}, {1}, {true, false}, {0, 0}},
        {"NaN threshold: bit 0, value computed",
         {1, 1}, {1, 0, nan_value, 0, 1, nan_value, 0, 0, 0}, {0}, {false, false}, {1, 1}},
    };
    for (const nan_case& c : cases) {
        sparse_points x;
        x.d = 2;
        for (size_t r = 0; r < c.point.size(); ++r) x.add_entry(r, c.point[r]);
        x.close_point();
        std::vector<double> H = c.H;
        const route_result got = run(x, 2, H);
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
    sparse_points x = worked_points();
    std::vector<double> H = worked_tree();
    for (int k : {-1, -2147483647 - 1, 31}) {
        int leaf[4] = {-7, -7, -7, -7};
        double levels[8] = {-7, -7, -7, -7, -7, -7, -7, -7};
        EXPECT_THROW(GetParam().route(x.n(), x.d, x.ir.data(), x.jc.data(), x.pr.data(), k, leaf,
                                      H.data(), levels),
                     std::bad_alloc)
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
// dominated by the two norms would round away.
struct random_case {
    int n, d, k;
    double density;
    bool integers;
    bool nans;
    bool shuffled_rows;  // stored rows out of order, repeated
    unsigned seed;
    bool near = false;
};

void make_random(const random_case& c, sparse_points& x, std::vector<double>& H) {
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
        if (u < 0.1 && !c.near) {
            x.close_point();  // empty
            continue;
        }
        if (c.shuffled_rows) {
            const int count = static_cast<int>(unit(rng) * 3 * c.density * c.d);
            for (int e = 0; e < count && c.d > 0; ++e) {
                row = static_cast<int>(unit(rng) * c.d);
                x.add_entry(row, value());
            }
        } else {
            for (row = 0; row < c.d; ++row)
                if (unit(rng) < c.density)
                    x.add_entry(row, unit(rng) < 0.05 && !c.near ? 0.0 : value());
        }
        if (c.nans && unit(rng) < 0.03 && !x.pr.empty()) x.pr.back() = nan_value;
        x.close_point();
    }
    const int m = (1 << c.k) - 1;
    H.assign(static_cast<size_t>(c.d + 1) * m, 0.0);
    for (int v = 0; v < m; ++v) {
        double* w = &H[static_cast<size_t>(v) * (c.d + 1)];
        const double kind = unit(rng);
        if (kind < 0.1) {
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

TEST_P(RoutePath, AgreesWithReferenceBitForBit) {
    const std::vector<random_case> cases = {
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
    };
    for (const random_case& c : cases) {
        SCOPED_TRACE("seed " + std::to_string(c.seed));
        sparse_points x;
        std::vector<double> H;
        make_random(c, x, H);
        route_result want;
        want.leaf.assign(x.n(), -7);
        want.levels.assign(static_cast<size_t>(c.k) * x.n(), -7.0);
        reference_route(x.n(), x.d, x.ir.data(), x.jc.data(), x.pr.data(), c.k, want.leaf.data(),
                        H.data(), want.levels.data());
        expect_same_bits(run(x, c.k, H), want);
    }
}

INSTANTIATE_TEST_SUITE_P(AllPaths, RoutePath, ::testing::ValuesIn(paths_under_test()),
                         [](const ::testing::TestParamInfo<hcluster_path>& info) {
                             return std::string(info.param.name);
                         });

TEST(RoutePaths, PlainComesFirstAndChosenIsListed) {
    int count = 0;
    const hcluster_path* paths = list_hcluster_paths(&count);
    ASSERT_GE(count, 1);
    EXPECT_STREQ(paths[0].name, "plain");
    EXPECT_EQ(paths[0].route, run_hcluster_predict_plain);
    EXPECT_EQ(&chosen_hcluster_path(), &paths[count - 1]);
}

}  // namespace
