// Faster tree routing (the sse2 and avx2 paths of treeroute_kernel.h), bit for bit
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
// queueing.
//
// Halfway down, the points are sorted by the subtree they are in, and each
// subtree (or a piece of a crowded one) is taken the rest of the way by one
// thread, a level at a time with the points of each node together: a deep
// column is read once for all the points at its node, from cache, right
// after its norm has been formed from the same lines by the first thread
// whose points reach it. Reading the deep columns once, in long streams,
// instead of once for the norms and again at scattered rows for the points,
// and not at all where no point goes (most deep nodes of an unbalanced
// tree), is what lets the threads share the memory system; the deep levels
// read the points' entries again at each level instead, which the caches
// serve.
//
// The order in which points are routed does not touch any result: every
// inner product is still summed over its own point's stored entries in
// increasing position, every comparison made as in the plain loop, and
// every norm summed over its column's rows in order, by one thread.
//
// The driver (treeroute_parts.h) hands the threads runs of points for the
// top half and the pieces of subtrees for the bottom. Scratch beyond the
// node norms, for a chunk of points: the sorted order and a second array
// for the walk's splits (an int a point each), each point's norm (a
// double), one count per subtree (2^(k/2) + 1 ints), the pieces, per
// thread four arrays of 2^(k - k/2) + 1 ints (the nodes with points and
// their starts, at this level and the next), and a byte a node for the
// stage of its norm.
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>

#include "treeroute_kernel.h"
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

inline void prefetch_columns(const double* const w[4], int32_t r, int32_t d) {
    if (r + norm_prefetch_rows < d)
        for (int j = 0; j < 4; ++j) __builtin_prefetch(w[j] + r + norm_prefetch_rows, 0, 0);
}

// Four scalar chains, one per column; plain code (SSE2 on x86-64). The
// columns need not be neighbours: each stream is requested ahead on its
// own.
inline void four_norms_scalar(const double* const w[4], int32_t d, double out[4]) {
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    const double *w0 = w[0], *w1 = w[1], *w2 = w[2], *w3 = w[3];
    int32_t r = 0;
    for (; r + 8 <= d; r += 8) {
        prefetch_columns(w, r, d);
        for (int32_t q = r; q < r + 8; ++q) {
            a0 = a0 + w0[q] * w0[q];
            a1 = a1 + w1[q] * w1[q];
            a2 = a2 + w2[q] * w2[q];
            a3 = a3 + w3[q] * w3[q];
        }
    }
    out[0] = finish_norm(w0, r, d, a0);
    out[1] = finish_norm(w1, r, d, a1);
    out[2] = finish_norm(w2, r, d, a2);
    out[3] = finish_norm(w3, r, d, a3);
}

#if defined(__x86_64__)
// Four columns in the four lanes of one vector: four rows of each column
// are loaded and squared, then transposed so that one vector holds one row
// of the four columns, and added row after row.
__attribute__((target("avx2"))) void four_norms_avx2(const double* const w[4], int32_t d,
                                                     double out[4]) {
    __m256d a = _mm256_setzero_pd();
    int32_t r = 0;
    for (; r + 8 <= d; r += 4) {
        if ((r & 7) == 0) prefetch_columns(w, r, d);
        const __m256d x0 = _mm256_loadu_pd(w[0] + r);
        const __m256d x1 = _mm256_loadu_pd(w[1] + r);
        const __m256d x2 = _mm256_loadu_pd(w[2] + r);
        const __m256d x3 = _mm256_loadu_pd(w[3] + r);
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
    for (int j = 0; j < 4; ++j) out[j] = finish_norm(w[j], r, d, lanes[j]);
}
#endif

// The norms of nodes [v0, m), four neighbours at a time (a last one to
// three alone, each in a single chain).
template <void (*four)(const double* const*, int32_t, double*)>
void range_norms(const double* H, int64_t rows, int32_t d, int32_t v0, int32_t m, double* norms) {
    int32_t v = v0;
    for (; v + 4 <= m; v += 4) {
        const double* const w[4] = {H + v * rows, H + (v + 1) * rows, H + (v + 2) * rows,
                                    H + (v + 3) * rows};
        four(w, d, norms + v);
    }
    for (; v < m; ++v) norms[v] = finish_norm(H + v * rows, 0, d, 0.0);
}

// The norms of the listed nodes, four at a time; a last group of one to
// three fills its other lanes with its last column again (read from cache,
// the copies' sums thrown away), so it too sums four chains at once.
template <void (*four)(const double* const*, int32_t, double*)>
void listed_norms(const double* H, int64_t rows, int32_t d, const int32_t* nodes, int32_t count,
                  double* norms) {
    for (int32_t j = 0; j < count; j += 4) {
        const double* w[4];
        for (int32_t q = 0; q < 4; ++q)
            w[q] = H + static_cast<int64_t>(nodes[j + q < count ? j + q : count - 1]) * rows;
        double out[4];
        four(w, d, out);
        for (int32_t q = 0; q < 4 && j + q < count; ++q) norms[nodes[j + q]] = out[q];
    }
}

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
    double* point_norms;  // nullptr, or each point's norm at point - point_base
    int32_t point_base;
};

// Routes the `count` (at most block_points) points `point` from the root,
// at the nodes their path bits `p` name, down to level l1, updating `p`.
void route_block(const tree_view& T, const int32_t* point, int32_t count, int32_t l1, int32_t* p) {
    uint64_t begin[block_points], end[block_points];
    double s[block_points];
    for (int32_t j = 0; j < count; ++j) {
        begin[j] = T.jc[point[j]];
        end[j] = T.jc[point[j] + 1];
        double norm = 0.0;
        for (uint64_t t = begin[j]; t < end[j]; ++t) norm = norm + T.pr[t] * T.pr[t];
        s[j] = norm;
        if (T.point_norms) T.point_norms[point[j] - T.point_base] = norm;
    }
    auto request_level = [&](int32_t base) {
        for (int32_t j = 0; j < count; ++j) {
            const int32_t v = base - 1 + p[j];
            if (T.norms[v] != 0.0) prefetch_rows(T.ir, begin[j], end[j], T.H + v * T.rows);
        }
    };
    for (int32_t l = 0, base = 1; l < l1; ++l, base *= 2) {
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

// Routes the `n` points from `first_point` on, in blocks, from the root
// down to level l1; their path bits are in `leaf`. While a block is routed,
// the next block's stored entries are requested.
void route_in_blocks(const tree_view& T, int32_t first_point, int32_t n, int32_t l1,
                     int32_t* leaf) {
    int32_t point[block_points], p[block_points];
    for (int32_t first = 0; first < n; first += block_points) {
        const int32_t count = std::min(block_points, n - first);
        for (int32_t j = 0; j < count; ++j) {
            point[j] = first_point + first + j;
            p[j] = leaf[point[j]];
        }
        const int32_t after = std::min(n, first + 2 * block_points);
        for (int32_t j = first + block_points; j < after; ++j) {
            const int32_t q = first_point + j;
            for (uint64_t t = T.jc[q]; t < T.jc[q + 1]; t += 8) {
                __builtin_prefetch(T.ir + t, 0, 3);
                __builtin_prefetch(T.pr + t, 0, 3);
            }
        }
        route_block(T, point, count, l1, p);
        for (int32_t j = 0; j < count; ++j) leaf[point[j]] = p[j];
    }
}

// The top half of the tree (down to level l1, at least 1) for points
// [i0, i1), in storage order, keeping each point's norm for the bottom half
// (a tree of up to three levels: the whole tree, l1 = depth). The driver
// then sorts the points by the subtree they have entered and hands them to
// route_subtree.
void route_top(const route_job& job, int32_t i0, int32_t i1, int32_t l1) {
    const sparse_columns& data = *job.data;
    const int32_t d = data.d;
    const int64_t rows = static_cast<int64_t>(d) + 1;
    const tree_view T{data.ir,       data.jc, data.pr,   d,          job.depth,
                      rows,          job.H,   job.norms, job.levels, job.point_norms,
                      job.point_base};
    for (int32_t i = i0; i < i1; ++i) job.leaf[i] = 0;
    if (l1 > 0) route_in_blocks(T, i0, i1 - i0, l1, job.leaf);
}

// While another thread forms a norm this one needs.
inline void pause_briefly() {
#if defined(__x86_64__)
    _mm_pause();
#endif
}

// How many points ahead a subtree's walk requests a point's stored entries.
constexpr int32_t point_lookahead = 4;

// A whole subtree (or a piece of one), one level at a time, the points of
// each node together (see subtree_job). The norms of the level's nodes with
// points that no thread has formed yet are formed four nodes at a time, and
// those nodes' points routed right after, while the four columns are still
// in cache. Each node's points are then split stably into its two
// children's, which lie side by side in the other array, and the two arrays
// change roles for the next level. Only the nodes that hold points are
// listed, so a level costs its points and the columns they reach, not its
// nodes.
void route_subtree(const route_job& job, const treeroute_detail::subtree_job& sub,
                   treeroute_detail::listed_norms_fn listed_norms) {
    const sparse_columns& data = *job.data;
    const uint64_t* const ir = data.ir;
    const uint64_t* const jc = data.jc;
    const double* const pr = data.pr;
    const int32_t d = data.d;
    const int32_t k = job.depth;
    const int64_t rows = static_cast<int64_t>(d) + 1;
    const double* const point_norms = job.point_norms - job.point_base;
    double* const norms = sub.norms;
    const int32_t below = k - sub.top;
    const int64_t most = (int64_t{1} << below) + 1;
    // The nodes (numbered within the level of the subtree) that hold
    // points, and where their points start; the last ends at sub.count.
    int32_t* node = sub.segments;
    int32_t* start = sub.segments + most;
    int32_t* next_node = sub.segments + 2 * most;
    int32_t* next_start = sub.segments + 3 * most;
    int32_t live = sub.count > 0 ? 1 : 0;
    node[0] = 0;
    start[0] = 0;
    int32_t* cur = sub.at;
    int32_t* nxt = sub.spare;
    for (int32_t l = sub.top, q = 0; l < k; ++l, ++q) {
        const int32_t first = (int32_t{1} << l) - 1 + sub.subtree * (int32_t{1} << q);
        int32_t next_live = 0;
        auto route_node = [&](int32_t c) {
            const int32_t j = node[c];
            const int32_t v = first + j;
            const int32_t s0 = start[c];
            const int32_t s1 = c + 1 < live ? start[c + 1] : sub.count;
            int32_t left = s0;
            if (norms[v] == 0.0) {
                // No inner product at a node without weights: the first
                // child, level value 0.
                for (int32_t t = s0; t < s1; ++t) {
                    const int32_t i = cur[t];
                    job.levels[static_cast<int64_t>(i) * k + l] = 0.0;
                    nxt[left++] = i;
                }
            } else {
                const double* const w = job.H + v * rows;
                const double norm = norms[v];
                const double threshold = w[d];
                int32_t right = s1;
                auto request = [&](int32_t t) {
                    if (t < s1) {
                        const int32_t ahead = cur[t];
                        for (uint64_t e = jc[ahead]; e < jc[ahead + 1]; e += 8) {
                            __builtin_prefetch(ir + e, 0, 3);
                            __builtin_prefetch(pr + e, 0, 3);
                        }
                    }
                };
                // Ordered comparison: a NaN on either side gives bit 0. Both
                // places are written and one is kept, with no branch on the
                // outcome, so that the next points' sums can start before
                // this one is known.
                auto place = [&](int32_t i, double dot) {
                    job.levels[static_cast<int64_t>(i) * k + l] =
                        (norm + point_norms[i]) - (dot + dot);
                    const int32_t bit = dot > threshold ? 1 : 0;
                    nxt[left] = i;
                    nxt[right - 1] = i;
                    left += 1 - bit;
                    right -= bit;
                };
                int32_t t = s0;
                // Two points at a time, their sums in two chains side by
                // side (each still in its own entries' order).
                for (; t + 1 < s1; t += 2) {
                    request(t + point_lookahead);
                    request(t + point_lookahead + 1);
                    const int32_t i0 = cur[t];
                    const int32_t i1 = cur[t + 1];
                    const uint64_t* const ir0 = ir + jc[i0];
                    const double* const pr0 = pr + jc[i0];
                    const uint64_t* const ir1 = ir + jc[i1];
                    const double* const pr1 = pr + jc[i1];
                    const uint64_t n0 = jc[i0 + 1] - jc[i0];
                    const uint64_t n1 = jc[i1 + 1] - jc[i1];
                    const uint64_t both = n0 < n1 ? n0 : n1;
                    double dot0 = 0.0, dot1 = 0.0;
                    uint64_t e = 0;
                    for (; e < both; ++e) {
                        dot0 = dot0 + pr0[e] * w[ir0[e]];
                        dot1 = dot1 + pr1[e] * w[ir1[e]];
                    }
                    for (uint64_t f = e; f < n0; ++f) dot0 = dot0 + pr0[f] * w[ir0[f]];
                    for (uint64_t f = e; f < n1; ++f) dot1 = dot1 + pr1[f] * w[ir1[f]];
                    place(i0, dot0);
                    place(i1, dot1);
                }
                if (t < s1) place(cur[t], sparse_dot(ir, pr, jc[cur[t]], jc[cur[t] + 1], w));
                std::reverse(nxt + left, nxt + s1);
            }
            if (left > s0) {
                next_node[next_live] = 2 * j;
                next_start[next_live++] = s0;
            }
            if (s1 > left) {
                next_node[next_live] = 2 * j + 1;
                next_start[next_live++] = left;
            }
        };
        if (l >= sub.form_from) {
            // From the next node with points on, up to four nodes whose
            // norms no thread has taken yet are claimed, formed in one call
            // and published; then the points of the nodes passed over are
            // routed, while the claimed columns are still in cache, after
            // waiting for any of them another thread is forming (it
            // publishes before it waits for anything itself).
            for (int32_t c = 0; c < live;) {
                int32_t claimed[4];
                int32_t claims = 0;
                int32_t end = c;
                for (; end < live && claims < 4; ++end) {
                    const int32_t v = first + node[end];
                    uint8_t stage = sub.state[v].load(std::memory_order_acquire);
                    if (stage == 0 &&
                        sub.state[v].compare_exchange_strong(stage, 1, std::memory_order_acquire))
                        claimed[claims++] = v;
                }
                if (claims > 0) {
                    listed_norms(job.H, rows, d, claimed, claims, norms);
                    for (int32_t q = 0; q < claims; ++q)
                        sub.state[claimed[q]].store(2, std::memory_order_release);
                }
                for (; c < end; ++c) {
                    const std::atomic<uint8_t>& stage = sub.state[first + node[c]];
                    while (stage.load(std::memory_order_acquire) != 2) pause_briefly();
                    route_node(c);
                }
            }
        } else {
            for (int32_t c = 0; c < live; ++c) route_node(c);
        }
        live = next_live;
        std::swap(cur, nxt);
        std::swap(node, next_node);
        std::swap(start, next_start);
    }
    const int32_t first_leaf = sub.subtree << below;
    for (int32_t c = 0; c < live; ++c) {
        const int32_t s1 = c + 1 < live ? start[c + 1] : sub.count;
        for (int32_t t = start[c]; t < s1; ++t) job.leaf[cur[t]] = first_leaf + node[c];
    }
}

}  // namespace

void route_by_subtrees(const sparse_columns& data, int32_t depth, const double* hyperplanes,
                       int32_t* leaf, double* levels, const stop_poll* stop) {
    treeroute_detail::route_with({range_norms<four_norms_scalar>, route_top, route_subtree,
                                  listed_norms<four_norms_scalar>, block_points},
                                 data, depth, hyperplanes, leaf, levels, stop);
}

#if defined(__x86_64__)
void route_by_subtrees_avx2(const sparse_columns& data, int32_t depth, const double* hyperplanes,
                            int32_t* leaf, double* levels, const stop_poll* stop) {
    treeroute_detail::route_with({range_norms<four_norms_avx2>, route_top, route_subtree,
                                  listed_norms<four_norms_avx2>, block_points},
                                 data, depth, hyperplanes, leaf, levels, stop);
}
#endif
