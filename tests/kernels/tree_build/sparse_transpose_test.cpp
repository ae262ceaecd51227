// transpose_sparse against a plain one-thread transpose, bit for bit, at
// several thread counts: shapes that give it one part and many, empty
// rows and columns, a matrix with nothing stored.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sparse_fixture.h"
#include "sparse_transpose.h"
#include "threads.h"

namespace {

struct transposed {
    std::vector<uint64_t> jc, ir;
    std::vector<double> pr;
};

// Column by column, each entry appended to its row's column of the result.
transposed plain_transpose(const sparse_fixture& a) {
    std::vector<std::vector<std::pair<uint64_t, double>>> by_row(static_cast<size_t>(a.d));
    for (int32_t j = 0; j < a.n; ++j)
        for (uint64_t t = a.jc[static_cast<size_t>(j)]; t < a.jc[static_cast<size_t>(j) + 1]; ++t)
            by_row[a.ir[t]].emplace_back(static_cast<uint64_t>(j), a.pr[t]);
    transposed out;
    out.jc.push_back(0);
    for (const auto& row : by_row) {
        for (const auto& e : row) {
            out.ir.push_back(e.first);
            out.pr.push_back(e.second);
        }
        out.jc.push_back(out.ir.size());
    }
    return out;
}

// d by n, each entry stored with chance `density`; the rows from
// `empty_from` on hold nothing, and so does every third column.
sparse_fixture random_matrix(int32_t d, int32_t n, double density, int32_t empty_from,
                             unsigned seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0), value(-3.0, 3.0);
    sparse_fixture a;
    a.d = d;
    for (int32_t j = 0; j < n; ++j) {
        std::vector<std::pair<int, double>> entries;
        if (j % 3 != 2)
            for (int32_t r = 0; r < empty_from; ++r)
                if (unit(random) < density) entries.emplace_back(r, value(random));
        a.add_column(entries);
    }
    return a;
}

struct transpose_case {
    const char* name;
    int32_t d, n;
    double density;
    int32_t empty_from;
};

TEST(SparseTranspose, IsThePlainTransposeOnEveryThreadCount) {
    const transpose_case cases[] = {
        {"nothing stored", 7, 5, 0.0, 7},
        {"no columns", 4, 0, 0.5, 4},
        {"no rows", 0, 9, 0.5, 0},
        {"small, one part", 30, 40, 0.3, 25},
        {"many parts", 60, 30000, 0.25, 50},
        {"rows beyond the columns' share of scratch", 200000, 40, 0.01, 150000},
    };
    for (const transpose_case& c : cases) {
        const sparse_fixture a = random_matrix(c.d, c.n, c.density, c.empty_from, 11);
        const transposed want = plain_transpose(a);
        for (int32_t threads : {1, 2, 7, 8, 15}) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
            force_thread_count(threads);
            transposed got;
            got.jc.assign(static_cast<size_t>(c.d) + 1, ~uint64_t{0});
            got.ir.assign(a.ir.size(), ~uint64_t{0});
            got.pr.assign(a.pr.size(), -1.0);
            transpose_sparse(a.view(), got.jc.data(), got.ir.data(), got.pr.data());
            clear_forced_thread_count();
            EXPECT_EQ(got.jc, want.jc);
            EXPECT_EQ(got.ir, want.ir);
            ASSERT_EQ(got.pr.size(), want.pr.size());
            EXPECT_TRUE(want.pr.empty() || std::memcmp(got.pr.data(), want.pr.data(),
                                                       want.pr.size() * sizeof(double)) == 0);
        }
    }
}

}  // namespace
