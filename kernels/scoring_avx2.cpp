// Scoring pass for machines with AVX2, chosen at run time.
//
// Four points share a register, one per lane, and four registers are in
// flight: 16 points are summed at once, each in its own lane and in feature
// order, so every score keeps the bits of the plain loop. A lane's column is
// built from contiguous loads: two features of four points come in as four
// 128-bit pairs, joined by one insert and split by one unpack per column.
// (Gathers would fill a column in one instruction, but are slower than even
// the plain loop.)
//
// Only this file's functions carry the AVX2 target, so the rest of the
// program still runs on any x86-64. Multiplications and additions stay
// separate (the build passes -ffp-contract=off; a test disassembles the
// kernel objects to prove that no fused multiply-add slipped in).
#include <immintrin.h>

#include <cstdint>

#include "scoring_blocks.h"
#include "scoring_paths.h"

namespace {

// Scores 4*G consecutive points starting at x (row length d). With
// prefetch_blocks, `ahead` is a block of the same size whose cache lines are
// requested a little at a time while this one is summed; with prefetch_rows,
// each row is requested a little ahead of itself.
template <int G, prefetch_kind Prefetch>
__attribute__((target("avx2"), always_inline)) inline void score_block(
    const double* x, int64_t d, const double* w, double* out, const double* ahead) {
    __m256d acc[G];
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) acc[g] = _mm256_setzero_pd();
    int64_t j = 0;
    for (; j + 2 <= d; j += 2) {
        if (Prefetch == prefetch_rows && (j & 7) == 0) {
#pragma GCC unroll 16
            for (int r = 0; r < 4 * G; ++r)
                _mm_prefetch(reinterpret_cast<const char*>(x + r * d + j + row_prefetch_ahead),
                             _MM_HINT_T0);
        }
        if (Prefetch == prefetch_blocks) {
            // The block holds 4G*d doubles and this loop takes d/2 steps:
            // 8G doubles of the block ahead per step (4G per feature), G cache
            // lines.
#pragma GCC unroll 4
            for (int l = 0; l < G; ++l)
                _mm_prefetch(reinterpret_cast<const char*>(ahead + 4 * G * j + 8 * l),
                             _MM_HINT_T0);
        }
        const __m256d w0 = _mm256_broadcast_sd(w + j);
        const __m256d w1 = _mm256_broadcast_sd(w + j + 1);
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) {
            const double* p = x + 4 * g * d + j;
            // a = point 0 | point 2, b = point 1 | point 3 (features j, j+1)
            __m256d a = _mm256_castpd128_pd256(_mm_loadu_pd(p));
            a = _mm256_insertf128_pd(a, _mm_loadu_pd(p + 2 * d), 1);
            __m256d b = _mm256_castpd128_pd256(_mm_loadu_pd(p + d));
            b = _mm256_insertf128_pd(b, _mm_loadu_pd(p + 3 * d), 1);
            acc[g] = _mm256_add_pd(acc[g], _mm256_mul_pd(_mm256_unpacklo_pd(a, b), w0));
            acc[g] = _mm256_add_pd(acc[g], _mm256_mul_pd(_mm256_unpackhi_pd(a, b), w1));
        }
    }
    if (j < d) {  // odd d: the last feature alone
        if (Prefetch == prefetch_blocks) {  // and the last two lines of the block ahead
            _mm_prefetch(reinterpret_cast<const char*>(ahead + points_per_block * j), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(ahead + points_per_block * j + 8), _MM_HINT_T0);
        }
        const __m256d wj = _mm256_broadcast_sd(w + j);
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) {
            const double* p = x + 4 * g * d + j;
            const __m128d lo = _mm_loadh_pd(_mm_load_sd(p), p + d);
            const __m128d hi = _mm_loadh_pd(_mm_load_sd(p + 2 * d), p + 3 * d);
            const __m256d c = _mm256_insertf128_pd(_mm256_castpd128_pd256(lo), hi, 1);
            acc[g] = _mm256_add_pd(acc[g], _mm256_mul_pd(c, wj));
        }
    }
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) _mm256_storeu_pd(out + 4 * g, acc[g]);
}

// d = 1: the points are one contiguous column, score i = 0.0 + x_i*w_0.
__attribute__((target("avx2"))) void score_single_feature(const double* x, int64_t n,
                                                          double w0, double* scores) {
    const __m256d w = _mm256_set1_pd(w0);
    const __m256d zero = _mm256_setzero_pd();
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
#pragma GCC unroll 4
        for (int k = 0; k < 16; k += 4)
            _mm256_storeu_pd(scores + i + k,
                             _mm256_add_pd(zero, _mm256_mul_pd(_mm256_loadu_pd(x + i + k), w)));
    }
    for (; i + 4 <= n; i += 4)
        _mm256_storeu_pd(scores + i, _mm256_add_pd(zero, _mm256_mul_pd(_mm256_loadu_pd(x + i), w)));
    for (; i < n; ++i) scores[i] = 0.0 + x[i] * w0;
}

}  // namespace

__attribute__((target("avx2"))) void score_dense_points_avx2(dense_points points,
                                                             const double* weights,
                                                             double* scores) {
    const int64_t n = points.n;
    const int64_t d = points.d;
    if (n <= 0) return;
    if (d == 1) {
        score_single_feature(points.values, n, weights[0], scores);
        return;
    }
    const prefetch_kind prefetch = choose_prefetch(n, d);
    const int64_t distance = block_prefetch_distance(d);
    int64_t i = 0;
    for (; i + points_per_block <= n; i += points_per_block) {
        const double* x = points.values + i * d;
        if (!may_prefetch(prefetch, i, n, d))
            score_block<4, prefetch_none>(x, d, weights, scores + i, nullptr);
        else if (prefetch == prefetch_blocks)
            score_block<4, prefetch_blocks>(x, d, weights, scores + i, x + distance);
        else
            score_block<4, prefetch_rows>(x, d, weights, scores + i, nullptr);
    }
    for (; i + 4 <= n; i += 4)
        score_block<1, prefetch_none>(points.values + i * d, d, weights, scores + i, nullptr);
    if (i < n)
        score_dense_points_plain(dense_points{points.values + i * d, static_cast<int32_t>(n - i),
                                              points.d},
                                 weights, scores + i);
}
