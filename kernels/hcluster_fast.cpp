// Faster tree routing, bit for bit the same as run_hcluster_predict_plain.
//
// The node norms read the whole hyperplane matrix. The plain loop sums one
// column at a time, a single chain of dependent additions that cannot keep
// up with memory; here four columns are summed at once, each in its own
// chain (or vector lane) in the same row order, with each column's stream
// requested a little ahead. Four streams, not eight: more parallel streams
// measured slower here, the memory system serving few long streams best.
//
// Routing point after point waits at every level for the scattered reads of
// H, and for a branch it cannot predict before the next level's reads can
// start. Here the points go down in blocks: a block takes one level at a
// time, four points' inner products interleaved as independent chains (each
// still summed over its own stored entries in increasing position), and as
// soon as the block's next nodes are known, their columns are requested at
// the points' rows, so that those reads overlap instead of queueing.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>

#include "hcluster.h"

namespace {

typedef void (*node_norms_fn)(const double* H, int64_t rows, int32_t d, int32_t m,
                              double* norms);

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

// Four scalar chains, one per column; plain x86-64.
void node_norms_scalar(const double* H, int64_t rows, int32_t d, int32_t m, double* norms) {
    int32_t v = 0;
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

// Four columns in the four lanes of one vector: four rows of each column
// are loaded and squared, then transposed so that one vector holds one row
// of the four columns, and added row after row.
__attribute__((target("avx2"))) void node_norms_avx2(const double* H, int64_t rows, int32_t d,
                                                      int32_t m, double* norms) {
    int32_t v = 0;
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

// Adds the terms of positions [t, e) to `dot`, in order.
inline double continue_dot(const unsigned long* ir, const double* pr, uint64_t t, uint64_t e,
                           const double* w, double dot) {
    for (; t < e; ++t) dot = dot + pr[t] * w[ir[t]];
    return dot;
}

// Inner products of four points, each with its own node's column `w[a]`,
// as four independent chains; each chain adds its point's terms in
// increasing storage position, as the plain loop does.
inline void four_dots(const unsigned long* ir, const double* pr, const uint64_t* b,
                      const uint64_t* e, const double* const* w, double* dot) {
    const uint64_t common =
        std::min(std::min(e[0] - b[0], e[1] - b[1]), std::min(e[2] - b[2], e[3] - b[3]));
    const double *w0 = w[0], *w1 = w[1], *w2 = w[2], *w3 = w[3];
    const uint64_t b0 = b[0], b1 = b[1], b2 = b[2], b3 = b[3];
    double d0 = 0.0, d1 = 0.0, d2 = 0.0, d3 = 0.0;
    for (uint64_t u = 0; u < common; ++u) {
        d0 = d0 + pr[b0 + u] * w0[ir[b0 + u]];
        d1 = d1 + pr[b1 + u] * w1[ir[b1 + u]];
        d2 = d2 + pr[b2 + u] * w2[ir[b2 + u]];
        d3 = d3 + pr[b3 + u] * w3[ir[b3 + u]];
    }
    dot[0] = continue_dot(ir, pr, b0 + common, e[0], w0, d0);
    dot[1] = continue_dot(ir, pr, b1 + common, e[1], w1, d1);
    dot[2] = continue_dot(ir, pr, b2 + common, e[2], w2, d2);
    dot[3] = continue_dot(ir, pr, b3 + common, e[3], w3, d3);
}

inline double point_norm(const double* pr, uint64_t b, uint64_t e) {
    double s = 0.0;
    for (uint64_t t = b; t < e; ++t) s = s + pr[t] * pr[t];
    return s;
}

// Points routed together. Between the moment a point's next node is known
// (and its reads of that column are requested) and the moment they are
// used, the other points of the block go by: about block_points * 50
// stored entries of work, enough to cover a trip to memory, while the
// block's own entries stay in the first-level cache.
constexpr int32_t block_points = 32;

template <node_norms_fn form_norms>
void route_in_blocks(int n, int d, unsigned long* ir, unsigned long* jc, double* pr, int k,
                     int* leaf, double* H, double* levels) {
    if (k < 0 || k > 30) throw std::bad_alloc();
    const int32_t m = static_cast<int32_t>(std::pow(2.0, k)) - 1;
    const int64_t rows = static_cast<int64_t>(d) + 1;
    std::unique_ptr<double[]> norms_owner(new double[m]());
    double* const norms = norms_owner.get();
    form_norms(H, rows, d, m, norms);

    for (int32_t first = 0; first < n; first += block_points) {
        const int32_t count = std::min(block_points, n - first);
        uint64_t begin[block_points], end[block_points];
        double s[block_points];
        int32_t p[block_points];
        for (int32_t j = 0; j < count; ++j) {
            begin[j] = jc[first + j];
            end[j] = jc[first + j + 1];
            s[j] = point_norm(pr, begin[j], end[j]);
            p[j] = 0;
        }
        for (int32_t l = 0, base = 1; l < k; ++l, base *= 2) {
            for (int32_t j = 0; j < count;) {
                // Four points at nodes of nonzero norm go together; any
                // other point on its own.
                int32_t lanes = 1;
                if (j + 4 <= count) {
                    lanes = 4;
                    for (int a = 0; a < 4; ++a)
                        if (norms[base - 1 + p[j + a]] == 0.0) lanes = 1;
                }
                const double* w[4];
                double dot[4];
                for (int a = 0; a < lanes; ++a) w[a] = H + (base - 1 + p[j + a]) * rows;
                if (lanes == 4) {
                    four_dots(ir, pr, begin + j, end + j, w, dot);
                } else {
                    const int32_t v = base - 1 + p[j];
                    if (norms[v] == 0.0) {
                        // No inner product at a node without weights: the
                        // first child, level value 0.
                        levels[static_cast<int64_t>(first + j) * k + l] = 0.0;
                        p[j] = 2 * p[j];
                        lanes = 0;
                        ++j;
                    } else {
                        dot[0] = continue_dot(ir, pr, begin[j], end[j], w[0], 0.0);
                    }
                }
                for (int a = 0; a < lanes; ++a, ++j) {
                    const double norm = norms[base - 1 + p[j]];
                    levels[static_cast<int64_t>(first + j) * k + l] =
                        (norm + s[j]) - (dot[a] + dot[a]);
                    // Ordered comparison: a NaN on either side gives bit 0.
                    p[j] = 2 * p[j] + (dot[a] > w[a][d] ? 1 : 0);
                }
            }
            // The block's next nodes are known: ask for their columns at the
            // points' rows while the rest of this level finishes... and the
            // next level starts with the first point, whose reads were
            // requested longest ago.
            if (l + 1 < k) {
                for (int32_t j = 0; j < count; ++j) {
                    const int32_t v = 2 * base - 1 + p[j];
                    if (norms[v] == 0.0) continue;
                    const double* wv = H + v * rows;
                    for (uint64_t t = begin[j]; t < end[j]; ++t) __builtin_prefetch(wv + ir[t], 0, 3);
                }
            }
        }
        for (int32_t j = 0; j < count; ++j) leaf[first + j] = p[j];
    }
}

}  // namespace

void run_hcluster_predict_levels(int n, int d, unsigned long* ir, unsigned long* jc, double* pr,
                                 int k, int* leaf, double* H, double* levels) {
    route_in_blocks<node_norms_scalar>(n, d, ir, jc, pr, k, leaf, H, levels);
}

void run_hcluster_predict_avx2(int n, int d, unsigned long* ir, unsigned long* jc, double* pr,
                               int k, int* leaf, double* H, double* levels) {
    route_in_blocks<node_norms_avx2>(n, d, ir, jc, pr, k, leaf, H, levels);
}
