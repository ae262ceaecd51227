#include "sparse_transpose.h"

#include <algorithm>
#include <vector>

#include "big_scratch.h"
#include "threads.h"

void transpose_sparse(const sparse_columns& a, uint64_t* jc, uint64_t* ir, double* pr) {
    const int64_t rows = a.d;
    const int64_t stored = static_cast<int64_t>(a.jc[a.n]);
    // Parts over a's columns; a part's count of each row needs a row's
    // worth of scratch, so small matrices take fewer parts.
    const int64_t by_scratch = stored / std::max<int64_t>(rows, 1) + 1;
    const int32_t parts = static_cast<int32_t>(
        std::min<int64_t>(threads_for_work(stored + a.n, 1 << 16), by_scratch));
    // Each part's entries of every row, then where they go: within a row
    // (a column of the transpose) the parts' entries come one after
    // another, each part's in column order, so the rows stay ascending.
    big_scratch<uint64_t> place =
        allocate_big_scratch<uint64_t>(static_cast<size_t>(parts) * static_cast<size_t>(rows));
    thread_team team(parts - 1);
    team.run(parts, [&](int32_t part) {
        uint64_t* const count = place.get() + static_cast<size_t>(part) * rows;
        std::fill(count, count + rows, uint64_t{0});
        const index_range columns = partition(a.n, parts, part);
        for (uint64_t t = a.jc[columns.begin]; t < a.jc[columns.end]; ++t) ++count[a.ir[t]];
    });
    // The starts, by row ranges: each range's total first, then its places.
    std::vector<uint64_t> range_total(static_cast<size_t>(parts) + 1, 0);
    team.run(parts, [&](int32_t part) {
        const index_range r = partition(rows, parts, part);
        uint64_t total = 0;
        for (int64_t row = r.begin; row < r.end; ++row)
            for (int32_t p = 0; p < parts; ++p) total += place[static_cast<size_t>(p) * rows + row];
        range_total[static_cast<size_t>(part) + 1] = total;
    });
    for (int32_t part = 0; part < parts; ++part)
        range_total[static_cast<size_t>(part) + 1] += range_total[static_cast<size_t>(part)];
    team.run(parts, [&](int32_t part) {
        const index_range r = partition(rows, parts, part);
        uint64_t at = range_total[static_cast<size_t>(part)];
        for (int64_t row = r.begin; row < r.end; ++row) {
            jc[row] = at;
            for (int32_t p = 0; p < parts; ++p) {
                uint64_t& slot = place[static_cast<size_t>(p) * rows + row];
                const uint64_t count = slot;
                slot = at;
                at += count;
            }
        }
    });
    jc[rows] = static_cast<uint64_t>(stored);
    team.run(parts, [&](int32_t part) {
        uint64_t* const next = place.get() + static_cast<size_t>(part) * rows;
        const index_range columns = partition(a.n, parts, part);
        for (int64_t column = columns.begin; column < columns.end; ++column)
            for (uint64_t t = a.jc[column]; t < a.jc[column + 1]; ++t) {
                const uint64_t e = next[a.ir[t]]++;
                ir[e] = static_cast<uint64_t>(column);
                pr[e] = a.pr[t];
            }
    });
}
