// Faster tree routing, bit for bit the same as run_hcluster_predict_plain.
//
// Two things cost time in the plain loop. The node norms read the whole
// hyperplane matrix, one long chain of dependent additions per column; here
// eight columns are summed at once, each in its own lane (or its own scalar
// chain) in the same row order, so the additions overlap and the matrix is
// streamed at memory speed. Routing point after point waits at every level
// for the scattered reads of H and for a branch it cannot predict; here the
// points go down level by level, the points at one node taken together (they
// read the same column, so its popular rows stay in cache) and four points'
// inner products interleaved as independent chains, each still summed over
// its own stored entries in increasing position.
// GCC 12 warns inside its own AVX-512 intrinsics, which start from an
// undefined vector.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>

#include "hcluster.h"

namespace {

typedef void (*node_norms_fn)(const double* H, int64_t rows, int32_t d, int32_t m,
                              double* norms);

// Sums the squares of rows [r, d) of column `w` onto `norm`, in row order.
inline double finish_norm(const double* w, int32_t r, int32_t d, double norm) {
    for (; r < d; ++r) norm = norm + w[r] * w[r];
    return norm;
}

// Eight independent scalar chains, one per column; plain x86-64.
void node_norms_scalar(const double* H, int64_t rows, int32_t d, int32_t m, double* norms) {
    int32_t v = 0;
    for (; v + 8 <= m; v += 8) {
        const double* w = H + v * rows;
        double a[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
        for (int32_t r = 0; r < d; ++r)
            for (int j = 0; j < 8; ++j) a[j] = a[j] + w[j * rows + r] * w[j * rows + r];
        for (int j = 0; j < 8; ++j) norms[v + j] = a[j];
    }
    for (; v < m; ++v) norms[v] = finish_norm(H + v * rows, 0, d, 0.0);
}

// Eight columns in two vectors of four lanes: four rows of each column are
// loaded, squared and transposed so that one vector holds one row of four
// columns, then added row after row.
__attribute__((target("avx2"))) void node_norms_avx2(const double* H, int64_t rows, int32_t d,
                                                      int32_t m, double* norms) {
    int32_t v = 0;
    for (; v + 8 <= m; v += 8) {
        const double* w = H + v * rows;
        __m256d acc[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
        int32_t r = 0;
        for (; r + 4 <= d; r += 4) {
            for (int h = 0; h < 2; ++h) {
                const double* c = w + 4 * h * rows + r;
                const __m256d x0 = _mm256_loadu_pd(c);
                const __m256d x1 = _mm256_loadu_pd(c + rows);
                const __m256d x2 = _mm256_loadu_pd(c + 2 * rows);
                const __m256d x3 = _mm256_loadu_pd(c + 3 * rows);
                const __m256d s0 = _mm256_mul_pd(x0, x0);
                const __m256d s1 = _mm256_mul_pd(x1, x1);
                const __m256d s2 = _mm256_mul_pd(x2, x2);
                const __m256d s3 = _mm256_mul_pd(x3, x3);
                const __m256d t0 = _mm256_unpacklo_pd(s0, s1);
                const __m256d t1 = _mm256_unpackhi_pd(s0, s1);
                const __m256d t2 = _mm256_unpacklo_pd(s2, s3);
                const __m256d t3 = _mm256_unpackhi_pd(s2, s3);
                __m256d a = acc[h];
                a = _mm256_add_pd(a, _mm256_permute2f128_pd(t0, t2, 0x20));
                a = _mm256_add_pd(a, _mm256_permute2f128_pd(t1, t3, 0x20));
                a = _mm256_add_pd(a, _mm256_permute2f128_pd(t0, t2, 0x31));
                a = _mm256_add_pd(a, _mm256_permute2f128_pd(t1, t3, 0x31));
                acc[h] = a;
            }
        }
        double lanes[8];
        _mm256_storeu_pd(lanes, acc[0]);
        _mm256_storeu_pd(lanes + 4, acc[1]);
        for (int j = 0; j < 8; ++j) norms[v + j] = finish_norm(w + j * rows, r, d, lanes[j]);
    }
    for (; v < m; ++v) norms[v] = finish_norm(H + v * rows, 0, d, 0.0);
}

// Eight columns in the eight lanes of one vector: eight rows of each column
// are loaded, squared and transposed, then added row after row.
__attribute__((target("avx512f"))) void node_norms_avx512(const double* H, int64_t rows,
                                                           int32_t d, int32_t m, double* norms) {
    int32_t v = 0;
    for (; v + 8 <= m; v += 8) {
        const double* w = H + v * rows;
        __m512d acc = _mm512_setzero_pd();
        int32_t r = 0;
        for (; r + 8 <= d; r += 8) {
            __m512d s[8];
            for (int j = 0; j < 8; ++j) {
                const __m512d x = _mm512_loadu_pd(w + j * rows + r);
                s[j] = _mm512_mul_pd(x, x);
            }
            __m512d t[8], u[8];
            for (int j = 0; j < 8; j += 2) {
                t[j] = _mm512_unpacklo_pd(s[j], s[j + 1]);
                t[j + 1] = _mm512_unpackhi_pd(s[j], s[j + 1]);
            }
            // u[0..3] hold rows {0,4}, {1,5}, {2,6}, {3,7} of columns 0-3,
            // u[4..7] the same of columns 4-7.
            for (int h = 0; h < 2; ++h) {
                u[4 * h + 0] = _mm512_shuffle_f64x2(t[4 * h], t[4 * h + 2], 0x88);
                u[4 * h + 1] = _mm512_shuffle_f64x2(t[4 * h + 1], t[4 * h + 3], 0x88);
                u[4 * h + 2] = _mm512_shuffle_f64x2(t[4 * h], t[4 * h + 2], 0xdd);
                u[4 * h + 3] = _mm512_shuffle_f64x2(t[4 * h + 1], t[4 * h + 3], 0xdd);
            }
            acc = _mm512_add_pd(acc, _mm512_shuffle_f64x2(u[0], u[4], 0x88));  // row 0
            acc = _mm512_add_pd(acc, _mm512_shuffle_f64x2(u[1], u[5], 0x88));  // row 1
            acc = _mm512_add_pd(acc, _mm512_shuffle_f64x2(u[2], u[6], 0x88));  // row 2
            acc = _mm512_add_pd(acc, _mm512_shuffle_f64x2(u[3], u[7], 0x88));  // row 3
            acc = _mm512_add_pd(acc, _mm512_shuffle_f64x2(u[0], u[4], 0xdd));  // row 4
            acc = _mm512_add_pd(acc, _mm512_shuffle_f64x2(u[1], u[5], 0xdd));  // row 5
            acc = _mm512_add_pd(acc, _mm512_shuffle_f64x2(u[2], u[6], 0xdd));  // row 6
            acc = _mm512_add_pd(acc, _mm512_shuffle_f64x2(u[3], u[7], 0xdd));  // row 7
        }
        double lanes[8];
        _mm512_storeu_pd(lanes, acc);
        for (int j = 0; j < 8; ++j) norms[v + j] = finish_norm(w + j * rows, r, d, lanes[j]);
    }
    for (; v < m; ++v) norms[v] = finish_norm(H + v * rows, 0, d, 0.0);
}

// Inner products of four points, each with its own node's column `w[a]`,
// as four independent chains; each chain adds its point's terms in
// increasing storage position, as the plain loop does.
inline void four_dots(const unsigned long* ir, const double* pr, const uint64_t* b,
                      const uint64_t* e, const double* const* w, double* dot) {
    const uint64_t common =
        std::min(std::min(e[0] - b[0], e[1] - b[1]), std::min(e[2] - b[2], e[3] - b[3]));
    const double *w0 = w[0], *w1 = w[1], *w2 = w[2], *w3 = w[3];
    double d0 = 0.0, d1 = 0.0, d2 = 0.0, d3 = 0.0;
    for (uint64_t u = 0; u < common; ++u) {
        d0 = d0 + pr[b[0] + u] * w0[ir[b[0] + u]];
        d1 = d1 + pr[b[1] + u] * w1[ir[b[1] + u]];
        d2 = d2 + pr[b[2] + u] * w2[ir[b[2] + u]];
        d3 = d3 + pr[b[3] + u] * w3[ir[b[3] + u]];
    }
    dot[0] = d0;
    dot[1] = d1;
    dot[2] = d2;
    dot[3] = d3;
    for (int a = 0; a < 4; ++a)
        for (uint64_t t = b[a] + common; t < e[a]; ++t) dot[a] = dot[a] + pr[t] * w[a][ir[t]];
}

inline double one_dot(const unsigned long* ir, const double* pr, uint64_t b, uint64_t e,
                      const double* w) {
    double dot = 0.0;
    for (uint64_t t = b; t < e; ++t) dot = dot + pr[t] * w[ir[t]];
    return dot;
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
                        dot[0] = one_dot(ir, pr, begin[j], end[j], w[0]);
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

void run_hcluster_predict_avx512(int n, int d, unsigned long* ir, unsigned long* jc, double* pr,
                                 int k, int* leaf, double* H, double* levels) {
    route_in_blocks<node_norms_avx512>(n, d, ir, jc, pr, k, leaf, H, levels);
}
