// tree_build against the node loop it replaces (one kmeans_fit a node, each
// node's points found by a scan of all points, the partition start on the C
// library's rand), bit for bit, at several thread counts; and its stop
// polls.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bits.h"
#include "dispatch.h"
#include "kmeans_dense.h"
#include "kmeans_fit.h"
#include "sparse_fixture.h"
#include "threads.h"
#include "tree_build.h"
#include "tree_two_means.h"

namespace {

struct tree {
    std::vector<double> hyperplanes;
    std::vector<int32_t> leaf;
};

// The node loop, one node at a time in node order.
tree reference_tree(const sparse_fixture& x, const tree_build_options& o) {
    const int32_t d = x.d, n = x.n;
    const size_t nodes = (size_t{1} << o.depth) - 1;
    tree t;
    t.hyperplanes.assign((static_cast<size_t>(d) + 1) * nodes, 0.0);
    std::vector<int64_t> node(static_cast<size_t>(n), 1);
    for (int32_t level = 0; level < o.depth; ++level) {
        for (int64_t v = int64_t{1} << level; v < int64_t{1} << (level + 1); ++v) {
            std::vector<int32_t> members;
            for (int32_t i = 0; i < n; ++i)
                if (node[static_cast<size_t>(i)] == v) members.push_back(i);
            for (int32_t i : members) node[static_cast<size_t>(i)] = 2 * v;
            int32_t positive = 0;
            for (int32_t i : members)
                positive += (o.weight == nullptr || o.weight[i] > 0.0) ? 1 : 0;
            if (positive < 2) continue;
            sparse_fixture p;
            p.d = d;
            std::vector<double> w;
            for (int32_t i : members) {
                std::vector<std::pair<int, double>> entries;
                for (uint64_t s = x.jc[static_cast<size_t>(i)];
                     s < x.jc[static_cast<size_t>(i) + 1]; ++s)
                    entries.emplace_back(static_cast<int>(x.ir[s]), x.pr[s]);
                p.add_column(entries);
                if (o.weight) w.push_back(o.weight[i]);
            }
            kmeans_fit_options f;
            f.k = 2;
            f.start = o.start;
            f.maxiter = o.maxiter;
            f.seed = o.seed;
            f.weight = o.weight ? w.data() : nullptr;
            kmeans_fit_result r;
            kmeans_fit(p.view(), f, kmeans_context{}, r);
            bool finite = r.kept == 2;
            for (double c : r.centers) finite = finite && std::isfinite(c);
            if (!finite) continue;
            double* column = t.hyperplanes.data() + static_cast<size_t>(v - 1) * (d + 1);
            double norm1 = 0.0, norm2 = 0.0;
            for (int32_t row = 0; row < d; ++row) {
                const double c1 = r.centers[static_cast<size_t>(row)];
                const double c2 = r.centers[static_cast<size_t>(d + row)];
                column[row] = c2 - c1;
                norm1 += c1 * c1;
                norm2 += c2 * c2;
            }
            column[d] = (norm2 - norm1) / 2.0;
            for (int32_t i : members) {
                double dot = 0.0;
                for (uint64_t s = x.jc[static_cast<size_t>(i)];
                     s < x.jc[static_cast<size_t>(i) + 1]; ++s)
                    dot += x.pr[s] * column[x.ir[s]];
                node[static_cast<size_t>(i)] = 2 * v + (dot > column[d] ? 1 : 0);
            }
        }
    }
    t.leaf.resize(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i)
        t.leaf[static_cast<size_t>(i)] =
            static_cast<int32_t>(node[static_cast<size_t>(i)] - (int64_t{1} << o.depth));
    return t;
}

tree built_tree(const sparse_fixture& x, const tree_build_options& o,
                const kmeans_context& context = kmeans_context{}) {
    tree t;
    // NaN on entry: every element must be written.
    t.hyperplanes.assign((static_cast<size_t>(x.d) + 1) * ((size_t{1} << o.depth) - 1),
                         std::nan(""));
    t.leaf.assign(static_cast<size_t>(x.n), -1);
    tree_build(x.view(), o, context, t.hyperplanes.data(), t.leaf.data());
    return t;
}

// Groups of points around `groups` centers, some rows shared, every tenth
// point a copy of the one before, one point empty.
sparse_fixture grouped_points(int32_t d, int32_t n, int32_t groups, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> noise(0.0, 0.3);
    std::uniform_int_distribution<int> row(0, d - 1);
    sparse_fixture x;
    x.d = d;
    std::vector<std::pair<int, double>> last;
    for (int32_t i = 0; i < n; ++i) {
        std::vector<std::pair<int, double>> entries;
        if (i % 10 == 9) {
            entries = last;
        } else if (i != n / 2) {
            const int g = i % groups;
            std::vector<double> dense(static_cast<size_t>(d), 0.0);
            for (int e = 0; e < 4; ++e) dense[static_cast<size_t>((g * 3 + e) % d)] = 2.0 * (g + 1);
            for (int e = 0; e < 2; ++e) dense[static_cast<size_t>(row(gen))] += noise(gen);
            for (int r = 0; r < d; ++r)
                if (dense[static_cast<size_t>(r)] != 0.0)
                    entries.emplace_back(r, dense[static_cast<size_t>(r)]);
        }
        x.add_column(entries);
        last = entries;
    }
    return x;
}

struct restore_settings {
    ~restore_settings() { clear_forced_thread_count(); }
};

const char* start_name(kmeans_start_kind s) {
    return s == kmeans_start_kind::plus     ? "plus"
           : s == kmeans_start_kind::sample ? "sample"
                                            : "partition";
}

TEST(TreeBuild, GivesTheNodeLoopsTreeOnEveryThreadCount) {
    restore_settings restore;
    const sparse_fixture x = grouped_points(12, 400, 7, 5);
    // Weights: none; positive; zero on the first 150 points and a block of
    // ten beyond, so that whole nodes have no point of positive weight.
    // And two points of weight 1 among zeros: the root splits them, and a
    // node holding only one point of positive weight stays unsplit.
    std::vector<double> positive(400), zeros(400), lone(400, 0.0);
    lone[7] = lone[390] = 1.0;
    for (size_t i = 0; i < 400; ++i) {
        positive[i] = 0.5 + static_cast<double>(i % 7) / 4.0;
        zeros[i] = i < 150 || (i >= 300 && i < 310) ? 0.0 : 1.0 + static_cast<double>(i % 3);
    }
    const struct {
        int32_t depth;
        kmeans_start_kind start;
        int32_t maxiter;
        uint64_t seed;
        const double* weight;
    } cases[] = {
        {0, kmeans_start_kind::plus, 100, 0, nullptr},
        {1, kmeans_start_kind::plus, 100, 0, nullptr},
        {3, kmeans_start_kind::sample, 100, 4, positive.data()},
        {4, kmeans_start_kind::partition, 100, 11, nullptr},
        {5, kmeans_start_kind::plus, 2, 3, zeros.data()},
        {5, kmeans_start_kind::partition, 100, 4294967295u, zeros.data()},
        {6, kmeans_start_kind::sample, 1, 9, nullptr},
        {3, kmeans_start_kind::plus, 100, 2, lone.data()},
        {9, kmeans_start_kind::plus, 100, 1, nullptr},  // nodes run out of points
    };
    for (const auto& c : cases) {
        tree_build_options o;
        o.depth = c.depth;
        o.start = c.start;
        o.maxiter = c.maxiter;
        o.seed = c.seed;
        o.weight = c.weight;
        const tree expected = reference_tree(x, o);
        for (const int32_t threads : {1, 2, 3, 8}) {
            SCOPED_TRACE("depth " + std::to_string(c.depth) + ", " + start_name(c.start) + ", " +
                         std::to_string(threads) + " threads");
            force_thread_count(threads);
            const tree t = built_tree(x, o);
            EXPECT_EQ(bits_of(t.hyperplanes), bits_of(expected.hyperplanes));
            EXPECT_EQ(t.leaf, expected.leaf);
        }
    }
}

TEST(TreeBuild, TinyInputsLeaveEveryNodeUnsplit) {
    for (const int32_t n : {0, 1}) {
        const sparse_fixture x = grouped_points(3, n, 1, 2);
        tree_build_options o;
        o.depth = 3;
        const tree t = built_tree(x, o);
        EXPECT_EQ(t.hyperplanes, std::vector<double>(4 * 7, 0.0));
        EXPECT_EQ(t.leaf, std::vector<int32_t>(static_cast<size_t>(n), 0));
    }
}

// Counts the polls; reports a stop at poll number `stop_at` (from 0).
struct counting_poll {
    int64_t polls = 0;
    int64_t stop_at = -1;
    static bool pending(void* self) {
        counting_poll* p = static_cast<counting_poll*>(self);
        return p->polls++ == p->stop_at;
    }
    kmeans_context context() {
        return kmeans_context{print_sink{nullptr, nullptr}, {&pending, this}};
    }
};

// The polls are the same on every thread count; a stop at any of them ends
// the build there with kernel_interrupted.
TEST(TreeBuild, PollsAreFixedByTheSizesAndAStopEndsTheBuild) {
    restore_settings restore;
    const sparse_fixture x = grouped_points(12, 400, 7, 5);
    tree_build_options o;
    o.depth = 4;
    std::vector<int64_t> polls;
    for (const int32_t threads : {1, 3, 8, 15}) {
        force_thread_count(threads);
        counting_poll p;
        built_tree(x, o, p.context());
        polls.push_back(p.polls);
    }
    ASSERT_GE(polls[0], 3);
    EXPECT_EQ(polls, std::vector<int64_t>(4, polls[0]));
    for (const int32_t threads : {1, 8})
        for (const int64_t at : {int64_t{0}, polls[0] / 2, polls[0] - 1}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, stop at poll " + std::to_string(at));
            force_thread_count(threads);
            counting_poll p;
            p.stop_at = at;
            EXPECT_THROW(built_tree(x, o, p.context()), kernel_interrupted);
            EXPECT_EQ(p.polls, at + 1);
        }
}

// tf-idf-like points: a few entries each from rows of Zipf-like popularity,
// values of both signs over several scales times 2^scale, every seventh
// point a copy of the one before, every 97th empty; or, with `distinct`
// above 0, only that many distinct points, repeated (fits whose two starts
// coincide, so that a cluster empties and is refilled).
sparse_fixture document_points(int32_t d, int32_t n, int scale, int distinct, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::lognormal_distribution<double> size(0.0, 1.0);
    sparse_fixture x;
    x.d = d;
    std::vector<std::vector<std::pair<int, double>>> made;
    for (int32_t i = 0; i < n; ++i) {
        std::vector<std::pair<int, double>> entries;
        if (distinct > 0 && static_cast<int32_t>(made.size()) == distinct) {
            entries = made[static_cast<size_t>(gen() % static_cast<unsigned>(distinct))];
        } else if (i % 7 == 6 && !made.empty()) {
            entries = made.back();
        } else if (i % 97 != 0) {
            std::vector<double> dense(static_cast<size_t>(d), 0.0);
            const int terms = 2 + static_cast<int>(gen() % 9);
            for (int e = 0; e < terms; ++e) {
                const int row = static_cast<int>(std::pow(static_cast<double>(d), unit(gen))) - 1;
                const double v = size(gen) * (unit(gen) < 0.2 ? -1.0 : 1.0);
                dense[static_cast<size_t>((row * 37) % d)] += std::ldexp(v, scale);
            }
            for (int r = 0; r < d; ++r)
                if (dense[static_cast<size_t>(r)] != 0.0)
                    entries.emplace_back(r, dense[static_cast<size_t>(r)]);
        }
        x.add_column(entries);
        made.push_back(entries);
    }
    return x;
}

struct restore_grains {
    ~restore_grains() {
        clear_forced_thread_count();
        clear_forced_simd_level();
        set_two_means_grain(0);
    }
};

class TreeBuildThreadedNodes : public ::testing::TestWithParam<simd_level> {};

// With every node's fit split into parts (the least work of a thread set
// to 1), nodes side by side taking and giving back threads between their
// passes, at every thread count and instruction-set level: the tree of the
// node loop run on one thread at the plain level, bit for bit.
TEST_P(TreeBuildThreadedNodes, GiveThePlainOneThreadNodeLoopsTree) {
    restore_grains restore;
    if (!force_simd_level(GetParam()))
        GTEST_SKIP() << simd_level_name(GetParam()) << ": this processor lacks it";
    clear_forced_simd_level();
    const sparse_fixture docs = document_points(60, 2500, 0, 0, 3);
    const sparse_fixture tiny = document_points(45, 1200, -700, 0, 4);
    const sparse_fixture repeated = document_points(30, 900, 0, 3, 5);
    std::vector<double> positive(2500), zeros(2500), huge(2500);
    for (size_t i = 0; i < 2500; ++i) {
        positive[i] = 0.25 + static_cast<double>(i % 5) / 3.0;
        zeros[i] = i % 4 == 1 || (i >= 600 && i < 900) ? 0.0 : 1.0 + static_cast<double>(i % 3);
        huge[i] = std::ldexp(1.0 + static_cast<double>(i % 11), 600);
    }
    const struct {
        const char* name;
        const sparse_fixture* x;
        int32_t depth;
        kmeans_start_kind start;
        int32_t maxiter;
        uint64_t seed;
        const double* weight;
    } cases[] = {
        {"plus", &docs, 5, kmeans_start_kind::plus, 100, 0, nullptr},
        {"sample, weights", &docs, 4, kmeans_start_kind::sample, 100, 7, positive.data()},
        {"partition, zero weights", &docs, 4, kmeans_start_kind::partition, 100, 12, zeros.data()},
        {"partition, 3 passes", &docs, 4, kmeans_start_kind::partition, 3, 5, nullptr},
        {"tiny values, huge weights", &tiny, 3, kmeans_start_kind::plus, 100, 2, huge.data()},
        {"repeated points", &repeated, 4, kmeans_start_kind::sample, 100, 1, nullptr},
        {"repeated points, weights", &repeated, 4, kmeans_start_kind::sample, 100, 6, zeros.data()},
    };
    for (const auto& c : cases) {
        tree_build_options o;
        o.depth = c.depth;
        o.start = c.start;
        o.maxiter = c.maxiter;
        o.seed = c.seed;
        o.weight = c.weight;
        force_thread_count(1);
        force_simd_level(simd_level::plain);
        set_two_means_grain(0);
        const tree expected = reference_tree(*c.x, o);
        force_simd_level(GetParam());
        set_two_means_grain(1);
        for (const int32_t threads : {1, 2, 7, 8, 15}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
            force_thread_count(threads);
            const tree t = built_tree(*c.x, o);
            EXPECT_EQ(bits_of(t.hyperplanes), bits_of(expected.hyperplanes));
            EXPECT_EQ(t.leaf, expected.leaf);
        }
    }
}

// The values of sparse points, dense: points as columns (d by n) or as rows
// (n by d); a zero now and then -0, which their sparse copy does not store.
std::vector<double> dense_values(const sparse_fixture& x, bool rows) {
    std::vector<double> values(static_cast<size_t>(x.d) * static_cast<size_t>(x.n), 0.0);
    for (int32_t i = 0; i < x.n; ++i) {
        const auto at = [&](int32_t r) -> double& {
            return values[rows ? static_cast<size_t>(r) * x.n + i
                               : static_cast<size_t>(i) * x.d + r];
        };
        if (i % 3 == 0) at((i * 7) % x.d) = -0.0;
        for (uint64_t t = x.jc[static_cast<size_t>(i)]; t < x.jc[static_cast<size_t>(i) + 1]; ++t)
            at(static_cast<int32_t>(x.ir[t])) = x.pr[t];
    }
    return values;
}

class TreeBuildDensePoints : public ::testing::TestWithParam<simd_level> {};

// Dense points, as rows and as columns, with every node's fit split into
// parts (a node of every point read in place, the others and any scaled
// node copied), at every thread count and instruction-set level: the tree
// of their sparse copy on one thread at the plain level, bit for bit.
TEST_P(TreeBuildDensePoints, GiveTheTreeOfTheirSparseCopy) {
    restore_grains restore;
    if (!force_simd_level(GetParam()))
        GTEST_SKIP() << simd_level_name(GetParam()) << ": this processor lacks it";
    clear_forced_simd_level();
    const sparse_fixture docs = document_points(40, 1500, 0, 0, 6);
    const sparse_fixture huge = document_points(25, 700, 900, 0, 7);
    const sparse_fixture repeated = document_points(30, 600, 0, 3, 8);
    std::vector<double> zeros(1500), tiny(1500);
    for (size_t i = 0; i < 1500; ++i) {
        zeros[i] = i % 4 == 1 || (i >= 300 && i < 700) ? 0.0 : 1.0 + static_cast<double>(i % 3);
        tiny[i] = std::ldexp(1.0 + static_cast<double>(i % 5), -800);
    }
    const struct {
        const char* name;
        const sparse_fixture* x;
        int32_t depth;
        kmeans_start_kind start;
        int32_t maxiter;
        const double* weight;
    } cases[] = {
        {"plus", &docs, 5, kmeans_start_kind::plus, 100, nullptr},
        {"sample, zero weights", &docs, 4, kmeans_start_kind::sample, 100, zeros.data()},
        {"partition, 2 passes", &docs, 3, kmeans_start_kind::partition, 2, nullptr},
        {"huge values, tiny weights", &huge, 4, kmeans_start_kind::plus, 100, tiny.data()},
        {"repeated points", &repeated, 4, kmeans_start_kind::sample, 100, nullptr},
    };
    for (const auto& c : cases) {
        tree_build_options o;
        o.depth = c.depth;
        o.start = c.start;
        o.maxiter = c.maxiter;
        o.seed = 3;
        o.weight = c.weight;
        force_thread_count(1);
        force_simd_level(simd_level::plain);
        set_two_means_grain(0);
        const tree expected = built_tree(*c.x, o);
        force_simd_level(GetParam());
        set_two_means_grain(1);
        for (const bool rows : {false, true}) {
            const std::vector<double> values = dense_values(*c.x, rows);
            const strided_points points = rows ? points_in_rows(values.data(), c.x->n, c.x->d)
                                               : points_in_columns(values.data(), c.x->d, c.x->n);
            for (const int32_t threads : {1, 2, 7, 8, 15}) {
                SCOPED_TRACE(std::string(c.name) + (rows ? ", rows, " : ", columns, ") +
                             std::to_string(threads) + " threads");
                force_thread_count(threads);
                tree t;
                t.hyperplanes.assign(expected.hyperplanes.size(), std::nan(""));
                t.leaf.assign(expected.leaf.size(), -1);
                tree_build(points, o, kmeans_context{}, t.hyperplanes.data(), t.leaf.data());
                EXPECT_EQ(bits_of(t.hyperplanes), bits_of(expected.hyperplanes));
                EXPECT_EQ(t.leaf, expected.leaf);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryLevel, TreeBuildDensePoints,
                         ::testing::Values(simd_level::plain, simd_level::sse2, simd_level::avx2,
                                           simd_level::avx512),
                         [](const ::testing::TestParamInfo<simd_level>& info) {
                             return std::string(simd_level_name(info.param));
                         });

INSTANTIATE_TEST_SUITE_P(EveryLevel, TreeBuildThreadedNodes,
                         ::testing::Values(simd_level::plain, simd_level::sse2, simd_level::avx2,
                                           simd_level::avx512),
                         [](const ::testing::TestParamInfo<simd_level>& info) {
                             return std::string(simd_level_name(info.param));
                         });

}  // namespace
