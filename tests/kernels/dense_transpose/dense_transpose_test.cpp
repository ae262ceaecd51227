// transpose_dense against a plain one-thread transpose, bit for bit, at
// several thread counts: shapes split by rows and by columns, sides that
// are not whole tiles, vectors and empty matrices.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "dense_transpose.h"
#include "threads.h"

namespace {

std::vector<uint64_t> bits(const std::vector<double>& v) {
    std::vector<uint64_t> b(v.size());
    if (!v.empty()) std::memcpy(b.data(), v.data(), v.size() * sizeof(double));
    return b;
}

TEST(DenseTranspose, IsThePlainTransposeOnEveryThreadCount) {
    struct shape {
        int64_t m, n;
    };
    // Small ones stay on one thread; from about 2^17 values on, the parts
    // split the rows (m >= n) or the columns, in tiles of 32.
    const shape shapes[] = {{0, 0},      {0, 7},      {5, 0},      {1, 1},      {33, 31},
                            {1, 40000},  {40000, 1},  {600, 1700}, {1700, 601}, {90, 20001},
                            {20001, 90}, {5, 300000}, {300000, 5}};
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> value(-2.0, 2.0);
    for (const shape& s : shapes) {
        std::vector<double> a(static_cast<size_t>(s.m * s.n));
        for (double& x : a) x = value(random);
        if (!a.empty()) {
            a[0] = -0.0;
            a[a.size() / 2] = std::numeric_limits<double>::quiet_NaN();
        }
        std::vector<double> want(a.size());
        for (int64_t i = 0; i < s.m; ++i)
            for (int64_t j = 0; j < s.n; ++j)
                want[static_cast<size_t>(j + i * s.n)] = a[static_cast<size_t>(i + j * s.m)];
        for (int32_t threads : {1, 2, 7, 15}) {
            SCOPED_TRACE(std::to_string(s.m) + " by " + std::to_string(s.n) + ", threads " +
                         std::to_string(threads));
            force_thread_count(threads);
            std::vector<double> out(a.size(), 7.0);
            transpose_dense(a.data(), s.m, s.n, out.data());
            EXPECT_EQ(bits(out), bits(want));
        }
    }
    clear_forced_thread_count();
}

}  // namespace
