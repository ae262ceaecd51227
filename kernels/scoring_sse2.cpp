// Scoring pass for any x86-64 (SSE2 is part of the base instruction set).
//
// One point's sum is a single chain of dependent additions, so the plain loop
// waits on the adder's latency for every feature. Here two points share a
// register, one per lane, and eight registers are in flight: 16 points are
// summed at once, each in its own lane and in feature order, so every score
// keeps the bits of the plain loop.
#include <emmintrin.h>

#include <cstdint>

#include "scoring_blocks.h"
#include "scoring_paths.h"

namespace {

// Scores 2*G consecutive points starting at x (row length d). Two features
// of two points are loaded as two contiguous pairs and transposed with one
// unpack each. With prefetch_blocks, `ahead` is a block of the same size
// whose cache lines are requested a little at a time while this one is
// summed; with prefetch_rows, each row is requested a little ahead of itself.
template <int G, prefetch_kind Prefetch>
inline void score_block(const double* x, int64_t d, const double* w, double* out,
                        const double* ahead) {
    __m128d acc[G];
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) acc[g] = _mm_setzero_pd();
    int64_t j = 0;
    for (; j + 2 <= d; j += 2) {
        if (Prefetch == prefetch_rows && (j & 7) == 0) {
#pragma GCC unroll 16
            for (int r = 0; r < 2 * G; ++r)
                _mm_prefetch(reinterpret_cast<const char*>(x + r * d + j + row_prefetch_ahead),
                             _MM_HINT_T0);
        }
        if (Prefetch == prefetch_blocks) {
            // The block holds 2G*d doubles and this loop takes d/2 steps:
            // 4G doubles of the block ahead per step (2G per feature), G/2 cache
            // lines.
#pragma GCC unroll 8
            for (int l = 0; l < G / 2; ++l)
                _mm_prefetch(reinterpret_cast<const char*>(ahead + 2 * G * j + 8 * l),
                             _MM_HINT_T0);
        }
        const __m128d wpair = _mm_loadu_pd(w + j);
        const __m128d w0 = _mm_unpacklo_pd(wpair, wpair);
        const __m128d w1 = _mm_unpackhi_pd(wpair, wpair);
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            const double* p = x + 2 * g * d + j;
            const __m128d a = _mm_loadu_pd(p);      // point 2g,   features j, j+1
            const __m128d b = _mm_loadu_pd(p + d);  // point 2g+1, features j, j+1
            acc[g] = _mm_add_pd(acc[g], _mm_mul_pd(_mm_unpacklo_pd(a, b), w0));
            acc[g] = _mm_add_pd(acc[g], _mm_mul_pd(_mm_unpackhi_pd(a, b), w1));
        }
    }
    if (j < d) {  // odd d: the last feature alone
        if (Prefetch == prefetch_blocks) {  // and the last two lines of the block ahead
            _mm_prefetch(reinterpret_cast<const char*>(ahead + points_per_block * j), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(ahead + points_per_block * j + 8), _MM_HINT_T0);
        }
        const __m128d wj = _mm_load1_pd(w + j);
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            const double* p = x + 2 * g * d + j;
            const __m128d c = _mm_loadh_pd(_mm_load_sd(p), p + d);
            acc[g] = _mm_add_pd(acc[g], _mm_mul_pd(c, wj));
        }
    }
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) _mm_storeu_pd(out + 2 * g, acc[g]);
}

// d = 1: the points are one contiguous column, score i = 0.0 + x_i*w_0.
void score_single_feature(const double* x, int64_t n, double w0, double* scores) {
    const __m128d w = _mm_set1_pd(w0);
    const __m128d zero = _mm_setzero_pd();
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm_storeu_pd(scores + i, _mm_add_pd(zero, _mm_mul_pd(_mm_loadu_pd(x + i), w)));
        _mm_storeu_pd(scores + i + 2, _mm_add_pd(zero, _mm_mul_pd(_mm_loadu_pd(x + i + 2), w)));
        _mm_storeu_pd(scores + i + 4, _mm_add_pd(zero, _mm_mul_pd(_mm_loadu_pd(x + i + 4), w)));
        _mm_storeu_pd(scores + i + 6, _mm_add_pd(zero, _mm_mul_pd(_mm_loadu_pd(x + i + 6), w)));
    }
    for (; i + 2 <= n; i += 2)
        _mm_storeu_pd(scores + i, _mm_add_pd(zero, _mm_mul_pd(_mm_loadu_pd(x + i), w)));
    if (i < n) scores[i] = 0.0 + x[i] * w0;
}

}  // namespace

void score_dense_points_sse2(dense_points points, const double* weights, double* scores) {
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
            score_block<8, prefetch_none>(x, d, weights, scores + i, nullptr);
        else if (prefetch == prefetch_blocks)
            score_block<8, prefetch_blocks>(x, d, weights, scores + i, x + distance);
        else
            score_block<8, prefetch_rows>(x, d, weights, scores + i, nullptr);
    }
    for (; i + 2 <= n; i += 2)
        score_block<1, prefetch_none>(points.values + i * d, d, weights, scores + i, nullptr);
    if (i < n)
        score_dense_points_plain(dense_points{points.values + i * d, 1, points.d}, weights,
                                 scores + i);
}
