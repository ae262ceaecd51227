// k-means++ seeding by the stored entries by feature (kmeanspp_points)
// chooses the points of the dense method (kmeanspp_points_dense, every point
// against a dense array of the candidates) bit for bit, on one thread and
// on several, and falls back to it where its sums would differ.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "dispatch.h"
#include "kmeans_cases.h"
#include "kmeans_seeding.h"
#include "kmeans_seeding_paths.h"
#include "simd_choice.h"
#include "sparse_fixture.h"
#include "stop.h"
#include "threads.h"

namespace {

typedef void (*seeding_fn)(const sparse_columns&, int32_t, const double*, kmeans_random&, int32_t*,
                           const stop_poll*);

std::vector<int32_t> seed_with(seeding_fn seeding, const sparse_columns& data, int32_t k,
                               const double* weight, uint64_t seed) {
    std::vector<int32_t> chosen(static_cast<size_t>(k), -1);
    kmeans_random random(seed);
    seeding(data, k, weight, random, chosen.data(), nullptr);
    return chosen;
}

std::vector<int32_t> seed_dense(const sparse_columns& data, int32_t k, const double* weight,
                                uint64_t seed) {
    return seed_with(kmeanspp_points_dense, data, k, weight, seed);
}

std::vector<int32_t> seed_fast(const sparse_columns& data, int32_t k, const double* weight,
                               uint64_t seed) {
    return seed_with(kmeanspp_points, data, k, weight, seed);
}

// Several chunks of 4096 points (the last one short): rows of Zipf-like
// popularity in increasing order, values of both signs with stored +0 and
// -0 among them, every seventh point a copy of the one before (distances
// of 0) and some points empty.
sparse_fixture popular_rows(int32_t d, int32_t n, int32_t per_point, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<double> popularity;
    for (int32_t r = 0; r < d; ++r) popularity.push_back(1.0 / (r + 1));
    std::discrete_distribution<int> row(popularity.begin(), popularity.end());
    std::uniform_int_distribution<int> rank(0, d - 1);
    std::vector<int> feature_of_rank(static_cast<size_t>(d));
    for (int r = 0; r < d; ++r) feature_of_rank[static_cast<size_t>(r)] = r;
    std::shuffle(feature_of_rank.begin(), feature_of_rank.end(), gen);
    std::normal_distribution<double> value(0.0, 1.0);
    sparse_fixture m;
    m.d = d;
    std::vector<std::pair<int, double>> previous;
    for (int32_t i = 0; i < n; ++i) {
        if (i % 7 == 6) {
            m.add_column(previous);
            continue;
        }
        std::vector<bool> taken(static_cast<size_t>(d), false);
        const int draws = i % 101 == 0 ? 0 : 1 + static_cast<int>(gen() % (2 * per_point));
        for (int q = 0; q < draws; ++q)
            taken[static_cast<size_t>(feature_of_rank[row(gen)])] = true;
        std::vector<std::pair<int, double>> entries;
        for (int r = 0; r < d; ++r)
            if (taken[static_cast<size_t>(r)]) {
                const unsigned kind = gen() % 23;
                entries.push_back({r, kind == 0 ? 0.0 : kind == 1 ? -0.0 : value(gen)});
            }
        m.add_column(entries);
        previous = entries;
    }
    return m;
}

// The same points with the rows of some columns in decreasing order.
sparse_fixture with_unsorted_columns(sparse_fixture m) {
    for (int32_t i = 0; i < m.n; i += 13)
        for (uint64_t a = m.jc[i], b = m.jc[i + 1]; a + 1 < b; ++a, --b) {
            std::swap(m.ir[a], m.ir[b - 1]);
            std::swap(m.pr[a], m.pr[b - 1]);
        }
    return m;
}

struct fixture_case {
    std::string name;
    sparse_fixture data;
    bool by_feature;  // whether the entries by feature apply
};

std::vector<fixture_case> chunked_cases() {
    std::vector<fixture_case> cases;
    const sparse_fixture popular = popular_rows(300, 4 * 4096 + 1000, 6, 5);
    cases.push_back({"popular_rows", popular, true});
    cases.push_back({"unsorted_rows", with_unsorted_columns(popular), false});
    // Far more features than stored entries: each part finds its entries
    // of a feature by search.
    cases.push_back({"wide", popular_rows(200000, 2 * 4096 + 17, 2, 6), true});
    sparse_fixture repeated_row = popular;
    for (int32_t i = 0; i < repeated_row.n; ++i)
        if (repeated_row.jc[i + 1] - repeated_row.jc[i] >= 2) {
            repeated_row.ir[repeated_row.jc[i] + 1] = repeated_row.ir[repeated_row.jc[i]];
            break;
        }
    cases.push_back({"a_row_twice", repeated_row, false});
    sparse_fixture infinite = popular;
    infinite.pr[infinite.pr.size() / 2] = std::numeric_limits<double>::infinity();
    cases.push_back({"an_infinite_value", infinite, false});
    return cases;
}

TEST(KmeansStart, ByFeatureChoosesTheDensePointsOnEveryThreadCount) {
    set_seeding_grain(1);
    for (const fixture_case& c : chunked_cases()) {
        const sparse_columns data = c.data.view();
        EXPECT_EQ(seeding_by_feature_applies(data), c.by_feature) << c.name;
        const std::vector<double> w = kmeans_cases::weights_for(data.n, 3);
        for (const double* weight : {static_cast<const double*>(nullptr), w.data()})
            for (int32_t k : {1, 2, 9, 40}) {
                force_thread_count(1);
                const std::vector<int32_t> want = seed_dense(data, k, weight, 17);
                for (int32_t threads : {1, 2, 3, 4, 8}) {
                    force_thread_count(threads);
                    EXPECT_EQ(seed_fast(data, k, weight, 17), want)
                        << c.name << " k " << k << (weight ? " weighted" : "") << " threads "
                        << threads;
                }
            }
    }
    clear_forced_thread_count();
    set_seeding_grain(0);
}

// Counts of candidates with lanes fixed at compile time (k = 160: 7 a step,
// k = 450: 8), on several chunks of points: steps taking the chunks from
// the first and from the last, each on every thread count.
TEST(KmeansStart, ByFeatureChoosesTheDensePointsWithManyCandidates) {
    set_seeding_grain(1);
    const sparse_fixture popular = popular_rows(300, 4 * 4096 + 1000, 6, 7);
    const sparse_columns data = popular.view();
    const std::vector<double> w = kmeans_cases::weights_for(data.n, 5);
    for (const double* weight : {static_cast<const double*>(nullptr), w.data()})
        for (int32_t k : {160, 450}) {
            force_thread_count(1);
            const std::vector<int32_t> want = seed_dense(data, k, weight, 23);
            for (int32_t threads : {1, 3, 8}) {
                force_thread_count(threads);
                EXPECT_EQ(seed_fast(data, k, weight, 23), want)
                    << "k " << k << (weight ? " weighted" : "") << " threads " << threads;
            }
        }
    clear_forced_thread_count();
    set_seeding_grain(0);
}

// The kernel's fixtures (negative values, empty points, ties and points at
// distance 0, huge, infinite and NaN values, weights with zeros) with k up
// to n: the candidates run out of distinct points and draws fall on
// points of weight 0.
TEST(KmeansStart, ByFeatureChoosesTheDensePointsUpToKEqualsN) {
    for (const auto& c : kmeans_cases::cases) {
        const sparse_fixture f = c.make();
        const sparse_columns data = f.view();
        if (data.n < 1) continue;
        const std::vector<double> w = kmeans_cases::weights_for(data.n, 4);
        const double* weight = c.weighted ? w.data() : nullptr;
        for (int32_t k : {1, c.k, data.n / 2 + 1, data.n}) {
            if (k < 1 || k > data.n) continue;
            for (uint64_t seed : {0u, 5u})
                EXPECT_EQ(seed_fast(data, k, weight, seed), seed_dense(data, k, weight, seed))
                    << c.name << " k " << k << " seed " << seed;
        }
    }
}

// Every level's path of a step (the candidates side by side in vector
// lanes) chooses the dense method's points: counts of candidates from 1 (the
// first step) to 9 (k = 1100: more than one AVX-512 register), the entries
// found by their chunk bounds and by search, with and without weights, on
// several threads.
class SeedingEveryLevel : public ::testing::TestWithParam<simd_level> {
protected:
    void SetUp() override {
        if (!force_simd_level(GetParam()))
            GTEST_SKIP() << "this processor cannot run " << simd_level_name(GetParam());
    }
    void TearDown() override { clear_forced_simd_level(); }
};

TEST_P(SeedingEveryLevel, ChoosesTheDensePoints) {
    struct level_case {
        std::string name;
        sparse_fixture data;
        std::vector<int32_t> ks;
    };
    const level_case cases[] = {
        {"popular_rows", popular_rows(300, 4 * 4096 + 1000, 6, 11), {1, 40, 450}},
        {"wide", popular_rows(200000, 2 * 4096 + 17, 2, 12), {9, 160}},
        {"nine_a_step", popular_rows(200, 1500, 6, 13), {1100}},
    };
    set_seeding_grain(1);
    for (const level_case& c : cases) {
        const sparse_columns data = c.data.view();
        const std::vector<double> w = kmeans_cases::weights_for(data.n, 6);
        for (const double* weight : {static_cast<const double*>(nullptr), w.data()})
            for (int32_t k : c.ks) {
                force_thread_count(1);
                const std::vector<int32_t> want = seed_dense(data, k, weight, 29);
                for (int32_t threads : {1, 3, 8}) {
                    force_thread_count(threads);
                    EXPECT_EQ(seed_fast(data, k, weight, 29), want)
                        << c.name << " k " << k << (weight ? " weighted" : "") << " threads "
                        << threads;
                }
            }
    }
    clear_forced_thread_count();
    set_seeding_grain(0);
}

INSTANTIATE_TEST_SUITE_P(Levels, SeedingEveryLevel,
                         ::testing::Values(simd_level::plain, simd_level::sse2, simd_level::avx2,
                                           simd_level::avx512),
                         [](const ::testing::TestParamInfo<simd_level>& info) {
                             return std::string(simd_level_name(info.param));
                         });

// Documents of unit length over Zipf-like features (so that some features
// are stored for more than a fifth of the points), values of (1 + log tf)
// times a feature's weight; `sign` flips every third value; every
// eleventh point a copy of the one before; each value times `scale`.
sparse_fixture unit_documents(int32_t d, int32_t n, int32_t draws, unsigned seed, bool sign,
                              double scale) {
    std::mt19937 gen(seed);
    std::vector<double> popularity;
    for (int32_t r = 0; r < d; ++r) popularity.push_back(1.0 / std::pow(r + 1.0, 1.05));
    std::discrete_distribution<int> feature(popularity.begin(), popularity.end());
    sparse_fixture m;
    m.d = d;
    std::vector<std::pair<int, double>> previous;
    for (int32_t i = 0; i < n; ++i) {
        if (i % 11 == 10) {
            m.add_column(previous);
            continue;
        }
        std::vector<int> tf(static_cast<size_t>(d), 0);
        const int here = draws / 2 + static_cast<int>(gen() % static_cast<unsigned>(draws));
        for (int q = 0; q < here; ++q) ++tf[static_cast<size_t>(feature(gen))];
        std::vector<std::pair<int, double>> entries;
        double length = 0.0;
        for (int r = 0; r < d; ++r)
            if (tf[static_cast<size_t>(r)] > 0) {
                const double v = (1.0 + std::log(tf[static_cast<size_t>(r)])) * std::log(2.0 + r);
                entries.push_back({r, v});
                length += v * v;
            }
        for (auto& e : entries) {
            e.second = e.second / std::sqrt(length) * scale;
            if (sign && gen() % 3 == 0) e.second = -e.second;
        }
        m.add_column(entries);
        previous = entries;
    }
    return m;
}

// The bound that spares a step the dots of points no candidate can bring
// nearer chooses the dense method's points on every level and thread
// count: documents of unit length (where it keeps most points), with
// values of both signs, scaled far down (squares below the normal range:
// the margin must hold without relative rounding) and far up (the bound
// is left out), with and without weights.
TEST_P(SeedingEveryLevel, BoundChoosesTheDensePoints) {
    struct bound_case {
        std::string name;
        sparse_fixture data;
        bool bounded;  // whether the vector paths keep points by the bound
    };
    const bound_case cases[] = {
        {"unit", unit_documents(3000, 2 * 4096 + 500, 40, 31, false, 1.0), true},
        {"signed", unit_documents(3000, 2 * 4096 + 77, 40, 32, true, 1.0), false},
        {"tiny", unit_documents(3000, 2 * 4096 + 77, 40, 33, false, 0x1p-530), false},
        {"huge", unit_documents(3000, 2 * 4096 + 77, 40, 34, false, 0x1p110), false},
    };
    const bool vector_level = GetParam() == simd_level::avx2 || GetParam() == simd_level::avx512;
    // The dense method's points, the same on every level: formed once.
    static std::map<std::string, std::vector<int32_t>> dense_points;
    set_seeding_grain(1);
    for (const bound_case& c : cases) {
        const sparse_columns data = c.data.view();
        const std::vector<double> w = kmeans_cases::weights_for(data.n, 7);
        for (const double* weight : {static_cast<const double*>(nullptr), w.data()})
            for (int32_t k : {60, 400}) {
                force_thread_count(1);
                const std::string key = c.name + (weight ? " weighted " : " ") + std::to_string(k);
                if (dense_points.count(key) == 0)
                    dense_points[key] = seed_dense(data, k, weight, 37);
                const std::vector<int32_t>& want = dense_points[key];
                for (int32_t threads : {1, 3, 8, 15}) {
                    force_thread_count(threads);
                    EXPECT_EQ(seed_fast(data, k, weight, 37), want)
                        << c.name << " k " << k << (weight ? " weighted" : "") << " threads "
                        << threads;
                    if (c.bounded && vector_level && k == 400) {
                        EXPECT_GT(seeding_points_bounded(), data.n * int64_t{40})
                            << c.name << " threads " << threads;
                    }
                    if (!vector_level || c.name == "huge") {
                        EXPECT_EQ(seeding_points_bounded(), 0) << c.name;
                    }
                }
            }
    }
    clear_forced_thread_count();
    set_seeding_grain(0);
}

// Each forced level takes its own entry of the steps' paths, sse2 the plain
// one below it.
TEST(KmeansStart, ForcedLevelChoosesTheStepPath) {
    size_t count = 0;
    const simd_path<seeding_chunk_fn>* table = seeding_path_table(&count);
    ASSERT_GE(count, 1u);
    EXPECT_EQ(table[0].level, simd_level::plain);
    EXPECT_EQ(table[0].run, nullptr);
    const std::pair<simd_level, simd_level> wanted[] = {
        {simd_level::plain, simd_level::plain},
        {simd_level::sse2, simd_level::plain},
#if defined(__x86_64__)
        {simd_level::avx2, simd_level::avx2},
        {simd_level::avx512, simd_level::avx512},
#endif
    };
    expect_forced_levels_choose(chosen_seeding_path, wanted, "k-means++ steps");
}

struct counting_poll {
    int polls = 0;
    int stop_at = -1;  // the poll that reports a stop (1-based); -1: never
    static bool pending(void* self) {
        counting_poll* p = static_cast<counting_poll*>(self);
        return ++p->polls == p->stop_at;
    }
};

// One poll before each center, on the calling thread; a stop ends the call
// (its threads joined) with kernel_interrupted.
TEST(KmeansStart, PollsBeforeEachCenterAndStops) {
    const sparse_fixture f = popular_rows(300, 3 * 4096, 6, 7);
    const sparse_columns data = f.view();
    set_seeding_grain(1);
    force_thread_count(3);
    std::vector<int32_t> chosen(12);
    counting_poll counter;
    const stop_poll never{counting_poll::pending, &counter};
    kmeans_random random(1);
    kmeanspp_points(data, 12, nullptr, random, chosen.data(), &never);
    EXPECT_EQ(counter.polls, 12);

    counting_poll stopper;
    stopper.stop_at = 5;
    const stop_poll stop{counting_poll::pending, &stopper};
    kmeans_random again(1);
    EXPECT_THROW(kmeanspp_points(data, 12, nullptr, again, chosen.data(), &stop),
                 kernel_interrupted);
    EXPECT_EQ(stopper.polls, 5);
    clear_forced_thread_count();
    set_seeding_grain(0);
}

}  // namespace
