#include "dense_transpose.h"

#include <algorithm>

#include "threads.h"

namespace {

// Square tiles of this side: a tile of `a` and of `out` (8 KiB each) stay
// in the first-level cache while one is read down its columns and the other
// written down its own.
constexpr int64_t tile = 32;

}  // namespace

void transpose_dense(const double* a, int64_t m, int64_t n, double* out) {
    // Parts over whole tiles of a's rows (out's columns) or, when a has the
    // fewer rows, of its columns (out's rows): each part writes only its own
    // elements of out.
    const int32_t parts = threads_for_work(m * n, int64_t{1} << 17);
    const bool by_rows = m >= n;
    run_parts(parts, [&](int32_t part) {
        const index_range rows =
            by_rows ? partition_aligned(m, parts, part, tile) : index_range{0, m};
        const index_range columns =
            by_rows ? index_range{0, n} : partition_aligned(n, parts, part, tile);
        for (int64_t j0 = columns.begin; j0 < columns.end; j0 += tile) {
            const int64_t j1 = std::min(columns.end, j0 + tile);
            for (int64_t i0 = rows.begin; i0 < rows.end; i0 += tile) {
                const int64_t i1 = std::min(rows.end, i0 + tile);
                for (int64_t i = i0; i < i1; ++i) {
                    double* const column = out + i * n;
                    for (int64_t j = j0; j < j1; ++j) column[j] = a[i + j * m];
                }
            }
        }
    });
}
