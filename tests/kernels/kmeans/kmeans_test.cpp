// The k-means kernel's contract, on the entry the gateway calls (run_kmeans
// at this machine's level): results checked by hand or against a direct
// computation, the draws it takes, and what happens to points no cluster
// qualifies for. The bits of every path are kmeans_paths_test.cpp's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "kmeans.h"
#include "kmeans_paths.h"
#include "kmeans_runs.h"
#include "sparse_fixture.h"

namespace {

TEST(Kmeans, WeightsOfOneGiveTheUnweightedRun) {
    const sparse_fixture m = scattered(15, 80, 0.25, 9);
    const std::vector<double> ones(80, 1.0);
    expect_identical(run_dispatched(m, 6, 25, ones.data()), run_dispatched(m, 6, 25), false);
}

TEST(Kmeans, RepeatsFromTheSameSeed) {
    const sparse_fixture m = scattered(15, 80, 0.25, 11);
    expect_identical(run_dispatched(m, 6, 25), run_dispatched(m, 6, 25), false);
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
    const kmeans_run r = run_dispatched(m, 1, 10, weight);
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
    const kmeans_run r = run_dispatched(m, 2, 20);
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
    const kmeans_run r =
        run_kmeans_with({kmeans_runner::entry, chosen_kmeans_path().run}, m, 2, 1, nullptr);
    EXPECT_EQ(r.assignment, run_reference(m, 2, 1).assignment);
    EXPECT_EQ(std::count(r.assignment.begin(), r.assignment.end(), 0), 5)
        << "one point moved to cluster 1 by the repair";
    EXPECT_EQ(r.best, std::vector<double>(6, 0.0));
}

// Every k from 1 to n: each cluster ends with a member; with k = n, after
// every repair, exactly one.
TEST(Kmeans, EveryClusterKeepsAMember) {
    for (unsigned seed = 1; seed <= 4; ++seed) {
        const sparse_fixture m = scattered(8, 12, 0.3, seed);
        for (int32_t k = 1; k <= m.n; ++k) {
            const kmeans_run r = run_dispatched(m, k, 10);
            std::vector<int> members(static_cast<size_t>(k), 0);
            for (int32_t j : r.assignment) {
                ASSERT_TRUE(j >= 0 && j < k) << "seed " << seed << ", k = " << k;
                ++members[j];
            }
            for (int count : members) EXPECT_GE(count, 1) << "seed " << seed << ", k = " << k;
            if (k == m.n) {
                EXPECT_EQ(members, std::vector<int>(m.n, 1)) << "seed " << seed;
            }
        }
    }
}

// No iteration: nothing printed, point i starts in cluster draw() % k and
// stays there, the centers come from those draws, and the loss is NaN.
TEST(Kmeans, NoIterations) {
    const sparse_fixture m = scattered(4, 10, 0.5, 3);
    std::srand(0);
    std::vector<int32_t> drawn;
    for (int i = 0; i < 10; ++i) drawn.push_back(std::rand() % 3);
    for (int32_t maxiter : {0, -5}) {
        const kmeans_run r = run_dispatched(m, 3, maxiter);
        EXPECT_EQ(r.printed, "");
        EXPECT_EQ(r.draws, 10);
        EXPECT_EQ(r.assignment, drawn);
        EXPECT_TRUE(std::isnan(r.loss));
    }
}

// The kernel draws from the source it is handed and nothing else: the
// process's rand() state is left as it was.
TEST(Kmeans, DrawsOnlyFromTheHandedSource) {
    static unsigned state;
    state = 12345;
    const draw_source own{[](void* context) {
                              unsigned& s = *static_cast<unsigned*>(context);
                              s = s * 1103515245u + 12345u;
                              return static_cast<int>((s >> 16) & 0x7fff);
                          },
                          &state};
    const sparse_fixture m = scattered(6, 40, 0.4, 5);
    std::vector<int32_t> assignment(40);
    std::vector<double> centers(6 * 40);
    std::srand(7);
    const int untouched = std::rand();
    std::srand(7);
    run_kmeans(m.view(), 40, 5, nullptr, assignment.data(), centers.data(), own,
               print_capture<>::sink(), nullptr);
    EXPECT_EQ(std::rand(), untouched);
    std::vector<int32_t> sorted = assignment;
    std::sort(sorted.begin(), sorted.end());
    for (int32_t j = 0; j < 40; ++j) EXPECT_EQ(sorted[j], j) << "k = n leaves one point each";
}

// A cluster that the initial draws leave without members has NaN
// coordinates in the final centers when no iteration repairs it.
TEST(Kmeans, EmptyClusterHasNaNCentersWithoutIterations) {
    sparse_fixture m;
    m.d = 1;
    for (int i = 0; i < 3; ++i) m.add_column({{0, 1.0 + i}});
    const kmeans_run r = run_dispatched(m, 3, 0);
    std::vector<int> members(3, 0);
    for (int32_t j : r.assignment) ++members[j];
    ASSERT_NE(std::count(members.begin(), members.end(), 0), 0) << "the draws filled every cluster";
    for (int j = 0; j < 3; ++j) EXPECT_EQ(std::isnan(r.centers[j]), members[j] == 0) << j;
}

// Distances far above 1e15 qualify like any number. A point for which no
// cluster qualifies keeps its cluster and adds nothing to the loss: the point
// at 1e200 has norm +inf, so its distance to its own center (1e200 itself,
// norm +inf) is +inf - +inf = NaN and to the other one +inf. The nine points
// 1 .. 9 (and 2^54 times them, every distance above 2^108) form the other
// cluster, at 5 (5 * 2^54), with the loss 60 (60 * 2^108), exact in binary.
TEST(Kmeans, PointNoClusterQualifiesForAddsNothing) {
    for (double scale : {1.0, std::ldexp(1.0, 54)}) {
        sparse_fixture m;
        m.d = 1;
        for (int i = 1; i <= 9; ++i) m.add_column({{0, scale * i}});
        m.add_column({{0, 1e200}});
        const kmeans_run r =
            run_kmeans_with({kmeans_runner::entry, chosen_kmeans_path().run}, m, 2, 10, nullptr);
        const int32_t far = r.assignment[9];
        for (int i = 0; i < 9; ++i) ASSERT_NE(r.assignment[i], far) << "scale " << scale;
        EXPECT_EQ(r.centers[far], 1e200);
        EXPECT_EQ(r.centers[1 - far], scale * 5);
        EXPECT_EQ(r.best[9], std::numeric_limits<double>::infinity()) << "no cluster qualified";
        EXPECT_EQ(r.loss, 60.0 * scale * scale) << "scale " << scale;
    }
}

// NaN data poisons every distance; every point keeps its cluster and the run
// still ends with clusters in range.
TEST(Kmeans, NaNDataKeepsClustersInRange) {
    sparse_fixture m;
    m.d = 2;
    for (int i = 0; i < 8; ++i) m.add_column({{0, static_cast<double>(i)}});
    m.pr[3] = std::nan("");
    const kmeans_run r = run_dispatched(m, 3, 4);
    for (int32_t j : r.assignment) EXPECT_TRUE(j >= 0 && j < 3);
}

// Groups of points around planted centers; every coordinate a small integer
// times `scale` (exact at every scale used), zeros not stored.
struct planted_case {
    const char* name;
    int32_t d;
    std::vector<std::vector<double>> centers;  // one per group
    int32_t per_group;
    bool weighted;
};

struct planted_data {
    sparse_fixture points;
    std::vector<int> group;
    std::vector<double> weight;
};

planted_data plant(const planted_case& c, double scale) {
    planted_data p;
    p.points.d = c.d;
    const int offsets[] = {0, 1, -1, 2, -2, 3, -3, 1, -1, 0, 2, -2};
    int t = 0;
    for (size_t g = 0; g < c.centers.size(); ++g) {
        for (int32_t q = 0; q < c.per_group; ++q) {
            std::vector<std::pair<int, double>> entries;
            for (int32_t r = 0; r < c.d; ++r) {
                const double x = c.centers[g][r] + offsets[t++ % 12];
                if (x != 0.0) entries.emplace_back(r, scale * x);
            }
            p.points.add_column(entries);
            p.group.push_back(static_cast<int>(g));
            p.weight.push_back(1.0 + (q % 3) * 0.5);
        }
    }
    return p;
}

// The loss as defined: the (weighted) sum of the squared distances from each
// point to the center of its cluster, coordinate by coordinate.
double direct_loss(const planted_data& p, const std::vector<int32_t>& assignment,
                   const std::vector<double>& centers, bool weighted) {
    const sparse_fixture& m = p.points;
    double loss = 0.0;
    for (int32_t i = 0; i < m.n; ++i) {
        std::vector<double> x(static_cast<size_t>(m.d), 0.0);
        for (uint64_t t = m.jc[i]; t < m.jc[i + 1]; ++t) x[m.ir[t]] = m.pr[t];
        double sum = 0.0;
        for (int32_t r = 0; r < m.d; ++r) {
            const double diff = x[r] - centers[static_cast<size_t>(assignment[i]) * m.d + r];
            sum += diff * diff;
        }
        loss += weighted ? p.weight[i] * sum : sum;
    }
    return loss;
}

// The same clusters at every scale, the planted groups, and the loss is the
// loss, also where every distance lies far above 1e15 (from 1e8 on).
TEST(Kmeans, PlantedGroupsAtEveryScale) {
    const planted_case cases[] = {
        {"two groups on a line", 1, {{10}, {1000}}, 10, false},
        {"two groups on a line, weighted", 1, {{10}, {1000}}, 10, true},
        {"three groups in the plane", 2, {{0, 0}, {40, 0}, {0, 40}}, 8, false},
        {"three groups in 5 features, weighted",
         5,
         {{0, 0, 30, 0, 0}, {30, 0, 0, 0, 30}, {0, 30, 0, 30, 0}},
         7,
         true},
    };
    for (const planted_case& c : cases) {
        const int32_t k = static_cast<int32_t>(c.centers.size());
        std::vector<int32_t> at_one;
        for (double scale : {1.0, 1e4, 1e8, 1e12}) {
            SCOPED_TRACE(std::string(c.name) + ", scale " + std::to_string(scale));
            const planted_data p = plant(c, scale);
            const kmeans_run r =
                run_dispatched(p.points, k, 50, c.weighted ? p.weight.data() : nullptr);
            if (at_one.empty()) at_one = r.assignment;
            EXPECT_EQ(r.assignment, at_one) << "other clusters than at scale 1";
            std::map<int, int32_t> cluster_of_group;
            for (int32_t i = 0; i < p.points.n; ++i)
                cluster_of_group.emplace(p.group[i], r.assignment[i]);
            for (int32_t i = 0; i < p.points.n; ++i)
                EXPECT_EQ(r.assignment[i], cluster_of_group[p.group[i]]) << "point " << i;
            EXPECT_EQ(cluster_of_group.size(), static_cast<size_t>(k));
            const double want = direct_loss(p, r.assignment, r.centers, c.weighted);
            EXPECT_GT(want, 0.0);
            EXPECT_NEAR(r.loss, want, 1e-9 * want);
        }
    }
}

}  // namespace
