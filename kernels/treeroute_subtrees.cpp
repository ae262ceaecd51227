// Faster tree routing (the sse2 and avx2 paths of treeroute.h), bit for bit
// the same as the plain path.
//
// The node norms read the whole hyperplane matrix. The plain loop sums one
// column at a time, a single chain of dependent additions that cannot keep
// up with memory; here four columns are summed at once, each in its own
// chain (or vector lane) in the same row order, with each column's stream
// requested a little ahead. Four streams, not eight: more parallel streams
// measured slower here, the memory system serving few long streams best.
//
// Routing point after point waits at every level for the scattered reads of
// H: the next level's reads cannot start before the point's branch is known.
// Here the points go down in blocks, a block taking one level at a time; as
// soon as the block's next nodes are known, their columns are requested at
// the points' rows, so that the reads of many points overlap instead of
// queueing. Halfway down, the points are re-sorted by the subtree they are
// in, so that consecutive blocks meet the same deep columns. The order in
// which points are routed does not touch any result: every inner product is
// still summed over its own point's stored entries in increasing position,
// every comparison made as in the plain loop.
//
// The driver (treeroute_parts.h) hands the threads runs of points for each
// half and sorts in between. Scratch beyond the node norms: the sorted order
// (an int a point of a chunk) and one count per subtree (2^(k/2) + 1 ints).
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>

#include "treeroute.h"
#include "treeroute_parts.h"

namespace {

using treeroute_detail::route_job;

// How far ahead, in rows, each column stream is requested.
constexpr int32_t norm_prefetch_rows = 256;

// Sums the squares of rows [r, d) of column `w` onto `norm`, in row order.
inline double finish_norm(const double* w, int32_t r, int32_t d, double norm) {
    for (; r < d; ++r) norm = norm + w[r] * w[r];
    return norm;
}

inline void prefetch_columns(const double* w, int64_t rows, int32_t r, int32_t d) {
    if (r + norm_prefetch_rows < d)
        for (int j = 0; j < 4; ++j) __builtin_prefetch(w + j * rows + r + norm_prefetch_rows, 0, 0);
}

// Four scalar chains, one per column; plain code (SSE2 on x86-64).
void node_norms_scalar(const double* H, int64_t rows, int32_t d, int32_t v0, int32_t m,
                       double* norms) {
    int32_t v = v0;
    for (; v + 4 <= m; v += 4) {
        const double* w = H + v * rows;
        double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
        const double *w1 = w + rows, *w2 = w + 2 * rows, *w3 = w + 3 * rows;
        int32_t r = 0;
        for (; r + 8 <= d; r += 8) {
            prefetch_columns(w, rows, r, d);
            for (int32_t q = r; q < r + 8; ++q) {
                a0 = a0 + w[q] * w[q];
                a1 = a1 + w1[q] * w1[q];
                a2 = a2 + w2[q] * w2[q];
                a3 = a3 + w3[q] * w3[q];
            }
        }
        norms[v] = finish_norm(w, r, d, a0);
        norms[v + 1] = finish_norm(w1, r, d, a1);
        norms[v + 2] = finish_norm(w2, r, d, a2);
        norms[v + 3] = finish_norm(w3, r, d, a3);
    }
    for (; v < m; ++v) norms[v] = finish_norm(H + v * rows, 0, d, 0.0);
}

#if defined(__x86_64__)
// Four columns in the four lanes of one vector: four rows of each column
// are loaded and squared, then transposed so that one vector holds one row
// of the four columns, and added row after row.
__attribute__((target("avx2"))) void node_norms_avx2(const double* H, int64_t rows, int32_t d,
                                                     int32_t v0, int32_t m, double* norms) {
    int32_t v = v0;
    for (; v + 4 <= m; v += 4) {
        const double* w = H + v * rows;
        __m256d a = _mm256_setzero_pd();
        int32_t r = 0;
        for (; r + 8 <= d; r += 4) {
            if ((r & 7) == 0) prefetch_columns(w, rows, r, d);
            const double* c = w + r;
            const __m256d x0 = _mm256_loadu_pd(c);
            const __m256d x1 = _mm256_loadu_pd(c + rows);
            const __m256d x2 = _mm256_loadu_pd(c + 2 * rows);
            const __m256d x3 = _mm256_loadu_pd(c + 3 * rows);
            const __m256d s0 = _mm256_mul_pd(x0, x0);
            const __m256d s1 = _mm256_mul_pd(x1, x1);
            const __m256d s2 = _mm256_mul_pd(x2, x2);
            const __m256d s3 = _mm256_mul_pd(x3, x3);
            const __m256d t0 = _mm256_unpacklo_pd(s0, s1);  // rows r, r+2 of columns 0, 1
            const __m256d t1 = _mm256_unpackhi_pd(s0, s1);  // rows r+1, r+3
            const __m256d t2 = _mm256_unpacklo_pd(s2, s3);
            const __m256d t3 = _mm256_unpackhi_pd(s2, s3);
            a = _mm256_add_pd(a, _mm256_permute2f128_pd(t0, t2, 0x20));  // row r
            a = _mm256_add_pd(a, _mm256_permute2f128_pd(t1, t3, 0x20));  // row r+1
            a = _mm256_add_pd(a, _mm256_permute2f128_pd(t0, t2, 0x31));  // row r+2
            a = _mm256_add_pd(a, _mm256_permute2f128_pd(t1, t3, 0x31));  // row r+3
        }
        double lanes[4];
        _mm256_storeu_pd(lanes, a);
        for (int j = 0; j < 4; ++j) norms[v + j] = finish_norm(w + j * rows, r, d, lanes[j]);
    }
    for (; v < m; ++v) norms[v] = finish_norm(H + v * rows, 0, d, 0.0);
}
#endif

// The inner product of a point (positions [t, e)) with the column `w`,
// its terms added in increasing position.
inline double sparse_dot(const uint64_t* ir, const double* pr, uint64_t t, uint64_t e,
                         const double* w) {
    double dot = 0.0;
    for (; t < e; ++t) dot = dot + pr[t] * w[ir[t]];
    return dot;
}

// Asks for the lines of column `w` at a point's stored rows.
inline void prefetch_rows(const uint64_t* ir, uint64_t t, uint64_t e, const double* w) {
    for (; t < e; ++t) __builtin_prefetch(w + ir[t], 0, 3);
}

// Points routed together, one level at a time. Once the block has taken a
// level, its next nodes are known and their columns are requested at the
// points' rows; each point reads them one level's work later, after the
// rest of the block (about block_points * 50 stored entries) has gone by,
// enough to cover a trip to memory, while the block's own entries stay in
// the first-level cache. The points' inner products need no explicit
// interleaving: with no branch on their outcome, the processor overlaps
// consecutive points' chains (four explicit chains measured no faster).
constexpr int32_t block_points = 32;

struct tree_view {
    const uint64_t* ir;
    const uint64_t* jc;
    const double* pr;
    int32_t d;
    int32_t k;
    int64_t rows;  // d + 1
    const double* H;
    const double* norms;
    double* levels;
};

// Routes the `count` (at most block_points) points `point` from level l0,
// at the nodes their path bits `p` name, down to level l1, updating `p`.
void route_block(const tree_view& T, const int32_t* point, int32_t count, int32_t l0, int32_t l1,
                 int32_t* p) {
    uint64_t begin[block_points], end[block_points];
    double s[block_points];
    for (int32_t j = 0; j < count; ++j) {
        begin[j] = T.jc[point[j]];
        end[j] = T.jc[point[j] + 1];
        double norm = 0.0;
        for (uint64_t t = begin[j]; t < end[j]; ++t) norm = norm + T.pr[t] * T.pr[t];
        s[j] = norm;
    }
    auto request_level = [&](int32_t base) {
        for (int32_t j = 0; j < count; ++j) {
            const int32_t v = base - 1 + p[j];
            if (T.norms[v] != 0.0) prefetch_rows(T.ir, begin[j], end[j], T.H + v * T.rows);
        }
    };
    if (l0 > 0) request_level(1 << l0);
    for (int32_t l = l0, base = 1 << l0; l < l1; ++l, base *= 2) {
        for (int32_t j = 0; j < count; ++j) {
            const int32_t v = base - 1 + p[j];
            double* out = T.levels + static_cast<int64_t>(point[j]) * T.k + l;
            if (T.norms[v] == 0.0) {
                // No inner product at a node without weights: the first
                // child, level value 0.
                *out = 0.0;
                p[j] = 2 * p[j];
            } else {
                const double* w = T.H + v * T.rows;
                const double dot = sparse_dot(T.ir, T.pr, begin[j], end[j], w);
                *out = (T.norms[v] + s[j]) - (dot + dot);
                // Ordered comparison: a NaN on either side gives bit 0.
                p[j] = 2 * p[j] + (dot > w[T.d] ? 1 : 0);
            }
        }
        if (l + 1 < l1) request_level(2 * base);
    }
}

// Routes the `n` points from `first` on, in blocks taken in the order
// `order` lists them (nullptr: first, first + 1, ...), from level l0 down to
// level l1; their path bits are in `leaf`. While a block is routed, the next
// block's stored entries are requested.
void route_in_blocks(const tree_view& T, int32_t first_point, int32_t n, const int32_t* order,
                     int32_t l0, int32_t l1, int32_t* leaf) {
    int32_t point[block_points], p[block_points];
    for (int32_t first = 0; first < n; first += block_points) {
        const int32_t count = std::min(block_points, n - first);
        for (int32_t j = 0; j < count; ++j) {
            point[j] = order ? order[first + j] : first_point + first + j;
            p[j] = leaf[point[j]];
        }
        const int32_t after = std::min(n, first + 2 * block_points);
        for (int32_t j = first + block_points; j < after; ++j) {
            const int32_t q = order ? order[j] : first_point + j;
            for (uint64_t t = T.jc[q]; t < T.jc[q + 1]; t += 8) {
                __builtin_prefetch(T.ir + t, 0, 3);
                __builtin_prefetch(T.pr + t, 0, 3);
            }
        }
        route_block(T, point, count, l0, l1, p);
        for (int32_t j = 0; j < count; ++j) leaf[point[j]] = p[j];
    }
}

// The top half of the tree (down to level l1) for points [i0, i1), in
// storage order. The driver then sorts the points by the subtree they have
// entered, so that the blocks that follow one another share their deep
// nodes and those columns' lines stay in cache from block to block, and
// hands them to route_sorted. (Sorting at more levels measured no faster:
// each sort scatters the reads of the points' own entries once more.)
void route_top(const route_job& job, int32_t i0, int32_t i1, int32_t l1) {
    const sparse_columns& data = *job.data;
    const int32_t d = data.d;
    const int64_t rows = static_cast<int64_t>(d) + 1;
    const tree_view T{data.ir, data.jc, data.pr, d, job.depth, rows, job.H, job.norms, job.levels};
    for (int32_t i = i0; i < i1; ++i) job.leaf[i] = 0;
    if (l1 > 0) route_in_blocks(T, i0, i1 - i0, nullptr, 0, l1, job.leaf);
}

void route_sorted(const route_job& job, const int32_t* order, int32_t count, int32_t l0) {
    const sparse_columns& data = *job.data;
    const int32_t d = data.d;
    const int64_t rows = static_cast<int64_t>(d) + 1;
    const tree_view T{data.ir, data.jc, data.pr, d, job.depth, rows, job.H, job.norms, job.levels};
    route_in_blocks(T, 0, count, order, l0, job.depth, job.leaf);
}

}  // namespace

void route_by_subtrees(const sparse_columns& data, int32_t depth, const double* hyperplanes,
                       int32_t* leaf, double* levels, const stop_poll* stop) {
    treeroute_detail::route_with({node_norms_scalar, route_top, route_sorted, block_points}, data,
                                 depth, hyperplanes, leaf, levels, stop);
}

#if defined(__x86_64__)
void route_by_subtrees_avx2(const sparse_columns& data, int32_t depth, const double* hyperplanes,
                            int32_t* leaf, double* levels, const stop_poll* stop) {
    treeroute_detail::route_with({node_norms_avx2, route_top, route_sorted, block_points}, data,
                                 depth, hyperplanes, leaf, levels, stop);
}
#endif
