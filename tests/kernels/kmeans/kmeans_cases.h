// The k-means fixtures shared by the tests of the paths and of the threads:
// data shaped to reach every branch of the kernel, the table of runs over
// them, and the entries of the table of paths they run on.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <vector>

#include "dispatch.h"
#include "kmeans_paths.h"
#include "kmeans_runs.h"
#include "sparse_fixture.h"

// Test names and failure messages show a path by its level.
inline void PrintTo(const simd_path<kmeans_path_fn>& path, std::ostream* os) {
    *os << simd_level_name(path.level);
}

namespace kmeans_cases {

// The kernel's table of paths, every entry, in the table's order.
inline std::vector<simd_path<kmeans_path_fn>> table_entries() {
    size_t count = 0;
    const simd_path<kmeans_path_fn>* table = kmeans_path_table(&count);
    return std::vector<simd_path<kmeans_path_fn>>(table, table + count);
}

// Runs of points sharing one row pattern (the shared-row tiles), of every
// length from 1 to 30, patterns with gaps and empty ones, between scattered
// points. With density 1 every point stores every row (dense data).
inline sparse_fixture shared_rows(int32_t d, int32_t n, double density, unsigned seed) {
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
inline sparse_fixture bands(int32_t d, int32_t n, unsigned seed) {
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
inline sparse_fixture lattice(int32_t d, int32_t n, unsigned seed) {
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

// Scattered points, some with values so large that their distances pass
// 1e15 (and overflow), some with an infinite or NaN value.
inline sparse_fixture extremes(int32_t d, int32_t n, unsigned seed) {
    sparse_fixture m = scattered(d, n, 0.3, seed);
    for (size_t e = 0; e < m.pr.size(); e += 37) m.pr[e] *= 1e8;
    if (m.pr.size() > 200) {
        m.pr[101] = std::numeric_limits<double>::infinity();
        m.pr[157] = std::nan("");
    }
    return m;
}

// Scattered points scaled so that nearly every distance lies far above 1e15.
inline sparse_fixture scaled(int32_t d, int32_t n, double scale, unsigned seed) {
    sparse_fixture m = scattered(d, n, 0.3, seed);
    for (double& v : m.pr) v *= scale;
    return m;
}

struct path_case {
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
// the blocks directly. Large k against small n leaves clusters empty after
// the initial draw and after assignment passes, so the repair runs.
inline const path_case cases[] = {
    {"no_features_k7", [] { return scattered(0, 50, 0.5, 30); }, 7, 4, false},
    {"one_point", [] { return scattered(1, 1, 1.0, 40); }, 1, 3, true},
    {"one_feature_k5_weighted", [] { return scattered(1, 80, 0.6, 31); }, 5, 6, true},
    {"one_dense_feature_k40", [] { return shared_rows(1, 120, 1.0, 32); }, 40, 5, false},
    {"scattered_k1", [] { return scattered(30, 120, 0.2, 1); }, 1, 8, false},
    {"scattered_k3_weighted", [] { return scattered(30, 120, 0.2, 2); }, 3, 8, true},
    {"scattered_k13", [] { return scattered(40, 200, 0.15, 3); }, 13, 8, false},
    {"scattered_k33_weighted", [] { return scattered(40, 200, 0.15, 4); }, 33, 6, true},
    {"scattered_k70", [] { return scattered(60, 300, 0.1, 5); }, 70, 5, false},
    {"scattered_k150", [] { return scattered(300, 1200, 0.05, 6); }, 150, 3, false},
    {"scattered_k_equals_n", [] { return scattered(10, 40, 0.3, 7); }, 40, 6, false},
    {"small_k_equals_n_weighted", [] { return scattered(8, 12, 0.3, 41); }, 12, 10, true},
    {"k_near_n_very_sparse_weighted", [] { return scattered(50, 60, 0.05, 42); }, 40, 20, true},
    {"one_iteration_weighted", [] { return scattered(30, 100, 0.1, 43); }, 7, 1, true},
    {"no_iterations", [] { return scattered(30, 100, 0.1, 44); }, 7, 0, false},
    {"negative_iterations", [] { return scattered(10, 30, 0.3, 45); }, 4, -5, false},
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
    {"scaled_1e8_k3", [] { return scaled(6, 200, 1e8, 46); }, 3, 8, false},
    {"scaled_1e12_k40_weighted", [] { return scaled(20, 300, 1e12, 47); }, 40, 5, true},
};

// Weights in [0, 2), every fifth one exactly 0.
inline std::vector<double> weights_for(int32_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> w(0.0, 2.0);
    std::vector<double> weight;
    for (int32_t i = 0; i < n; ++i) weight.push_back(i % 5 == 0 ? 0.0 : w(gen));
    return weight;
}

}  // namespace kmeans_cases
