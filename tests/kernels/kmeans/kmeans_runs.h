// One k-means run, as the gateway makes it (std::srand(0), then std::rand
// as the draw), on the dispatched entry, one path of the table or the
// reference, with everything it gives back; the bit-for-bit comparison of
// two runs; random scattered points.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bits.h"
#include "kmeans.h"
#include "kmeans_paths.h"
#include "kmeans_reference.h"
#include "print_capture.h"
#include "sparse_fixture.h"

struct kmeans_run {
    std::vector<int32_t> assignment;
    std::vector<double> centers;
    std::vector<double> best;  // best distance of the last pass; -3 where untouched
    double loss = 0.0;
    std::string printed;
    long draws = 0;  // calls of the draw
};

// std::rand, counted.
inline long& draw_count() {
    static long count = 0;
    return count;
}
inline int counted_rand() {
    ++draw_count();
    return std::rand();
}
inline int counted_rand_draw(void*) { return counted_rand(); }
inline draw_source counted_source() { return draw_source{&counted_rand_draw, nullptr}; }

// Which code runs: the dispatched entry (run_kmeans), a table entry, or the
// reference.
struct kmeans_runner {
    enum { dispatched, entry, reference } kind;
    kmeans_path_fn path = nullptr;  // for entry
};

// Runs with the outputs preset to garbage. With offset >= 0 the centers
// array starts that many doubles after a 64-byte boundary inside a larger
// buffer whose other elements must stay untouched.
inline kmeans_run run_kmeans_with(const kmeans_runner& runner, const sparse_fixture& m, int32_t k,
                                  int32_t maxiter, const double* weight, int offset = -1) {
    kmeans_run run;
    run.assignment.assign(static_cast<size_t>(m.n), -7);
    run.best.assign(static_cast<size_t>(m.n), -3.0);
    const size_t size = static_cast<size_t>(m.d) * k;
    std::vector<double> buffer(size + 32, 777.0);
    double* centers = buffer.data();
    if (offset >= 0) {
        while (reinterpret_cast<uintptr_t>(centers) % 64 != 0) ++centers;
        centers += offset;
    }
    std::fill(centers, centers + size, 12345.0);
    print_capture<>::text.clear();
    draw_count() = 0;
    std::srand(0);
    switch (runner.kind) {
        case kmeans_runner::dispatched:
            run.loss = run_kmeans(m.view(), k, maxiter, weight, run.assignment.data(), centers,
                                  counted_source(), print_capture<>::sink(), nullptr);
            break;
        case kmeans_runner::entry:
            run.loss =
                runner.path(m.view(), k, maxiter, weight, run.assignment.data(), centers,
                            counted_source(), print_capture<>::sink(), nullptr, run.best.data());
            break;
        case kmeans_runner::reference:
            run.loss =
                reference_kmeans(m.view(), k, maxiter, weight, run.assignment.data(), centers,
                                 print_capture<>::print, run.best.data(), counted_rand);
            break;
    }
    run.printed = print_capture<>::text;
    run.draws = draw_count();
    run.centers.assign(centers, centers + size);
    for (const double* p = buffer.data(); p < buffer.data() + buffer.size(); ++p)
        if (p < centers || p >= centers + size) {
            EXPECT_EQ(*p, 777.0) << "written outside the centers";
        }
    return run;
}

inline kmeans_run run_dispatched(const sparse_fixture& m, int32_t k, int32_t maxiter,
                                 const double* weight = nullptr) {
    return run_kmeans_with({kmeans_runner::dispatched}, m, k, maxiter, weight);
}

inline kmeans_run run_reference(const sparse_fixture& m, int32_t k, int32_t maxiter,
                                const double* weight = nullptr) {
    return run_kmeans_with({kmeans_runner::reference}, m, k, maxiter, weight);
}

inline void expect_same_bits(const std::vector<double>& got, const std::vector<double>& want,
                             const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t e = 0; e < got.size(); ++e)
        ASSERT_EQ(bits_of(got[e]), bits_of(want[e]))
            << what << " " << e << ": " << got[e] << " vs " << want[e];
}

// The same printed lines, assignment, centers and loss, bit for bit, from
// the same draws. With `with_best`, each point's best distance of the last
// pass too: the loss absorbs one-ulp differences of single distances.
inline void expect_identical(const kmeans_run& got, const kmeans_run& want, bool with_best) {
    EXPECT_EQ(got.printed, want.printed);
    EXPECT_EQ(got.draws, want.draws);
    EXPECT_EQ(got.assignment, want.assignment);
    if (with_best) expect_same_bits(got.best, want.best, "best distance of point");
    expect_same_bits(got.centers, want.centers, "center element");
    EXPECT_EQ(bits_of(got.loss), bits_of(want.loss)) << got.loss << " vs " << want.loss;
}

inline std::vector<int> random_rows(std::mt19937& gen, int32_t d, double density) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<int> rows;
    for (int r = 0; r < d; ++r)
        if (unit(gen) < density) rows.push_back(r);
    return rows;
}

inline std::vector<double> random_values(std::mt19937& gen, size_t count, double scale) {
    std::normal_distribution<double> value(0.0, scale);
    std::vector<double> values;
    for (size_t e = 0; e < count; ++e) values.push_back(value(gen));
    return values;
}

// Scattered points: most pairs of consecutive points differ in their rows.
inline sparse_fixture scattered(int32_t d, int32_t n, double density, unsigned seed) {
    std::mt19937 gen(seed);
    sparse_fixture m;
    m.d = d;
    for (int32_t i = 0; i < n; ++i) {
        const std::vector<int> rows = random_rows(gen, d, density);
        m.add_column(rows, random_values(gen, rows.size(), 2.0));
    }
    return m;
}
