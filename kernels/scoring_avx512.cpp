// Scoring pass for machines with AVX-512F, chosen at run time.
//
// The AVX2 scheme at twice the width: eight points share a register, one per
// lane, two registers are in flight (16 points), each point summed in its own
// lane and in feature order, so every score keeps the bits of the plain loop.
// Four features of eight points come in as eight contiguous 256-bit loads and
// are transposed in registers (unpacks and 128-bit lane shuffles); the last
// two or three features go as pairs and a single one; d = 1 has a pass of
// its own over the contiguous column. Passes larger than the cache stream
// their scores past it (scoring_blocks.h). (A d = 3 pass that picked the
// columns out of three contiguous loads with blends and one permute each
// was as fast in cache and slower out of it than these blocks.)
#include <immintrin.h>

#include <cstdint>

#include "scoring_blocks.h"
#include "scoring_paths.h"

// GCC 12's AVX-512 intrinsics fill don't-care lanes from a self-initialised
// variable, which -Wmaybe-uninitialized reports at every use.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

// Two 128-bit pairs at p and p + stride into one 256-bit register.
__attribute__((target("avx512f"), always_inline)) inline __m256d load_two_pairs(
    const double* p, int64_t stride) {
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(p)),
                                _mm_loadu_pd(p + stride), 1);
}

// Four features at p and at p + stride (two rows) in one register.
__attribute__((target("avx512f"), always_inline)) inline __m512d load_two_rows(
    const double* p, int64_t stride) {
    return _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_loadu_pd(p)),
                              _mm256_loadu_pd(p + stride), 1);
}

// Writes eight scores: with Stream, past the cache, to a 64-byte aligned out.
template <bool Stream>
__attribute__((target("avx512f"), always_inline)) inline void store_scores(double* out,
                                                                          __m512d v) {
    if (Stream)
        _mm512_stream_pd(out, v);
    else
        _mm512_storeu_pd(out, v);
}

// Scores 8*G consecutive points starting at x (row length d), prefetching
// as in scoring_avx2.cpp.
template <int G, prefetch_kind Prefetch, bool Stream>
__attribute__((target("avx512f"), always_inline)) inline void score_block(
    const double* x, int64_t d, const double* w, double* out, const double* ahead) {
    __m512d acc[G];
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) acc[g] = _mm512_setzero_pd();
    int64_t j = 0;
    for (; j + 4 <= d; j += 4) {
        if (Prefetch == prefetch_rows && (j & 7) == 0) {
#pragma GCC unroll 16
            for (int r = 0; r < 8 * G; ++r)
                _mm_prefetch(reinterpret_cast<const char*>(x + r * d + j + row_prefetch_ahead),
                             _MM_HINT_T0);
        }
        if (Prefetch == prefetch_blocks) {
            // The block holds 8G*d doubles: 8G per feature, 4G cache lines
            // per step of four features.
#pragma GCC unroll 8
            for (int l = 0; l < 4 * G; ++l)
                _mm_prefetch(reinterpret_cast<const char*>(ahead + 8 * G * j + 8 * l),
                             _MM_HINT_T0);
        }
        const __m512d w0 = _mm512_set1_pd(w[j]);
        const __m512d w1 = _mm512_set1_pd(w[j + 1]);
        const __m512d w2 = _mm512_set1_pd(w[j + 2]);
        const __m512d w3 = _mm512_set1_pd(w[j + 3]);
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) {
            const double* p = x + 8 * g * d + j;
            // Four features of eight points: z0 = points 0 | 2, z1 = 1 | 3,
            // z2 = 4 | 6, z3 = 5 | 7, each half one 256-bit load. The
            // unpacks pair the points up, and one 128-bit lane shuffle each
            // gives the four columns with the points in order.
            const __m512d z0 = load_two_rows(p, 2 * d);
            const __m512d z1 = load_two_rows(p + d, 2 * d);
            const __m512d z2 = load_two_rows(p + 4 * d, 2 * d);
            const __m512d z3 = load_two_rows(p + 5 * d, 2 * d);
            const __m512d t0 = _mm512_unpacklo_pd(z0, z1);  // features j, j+2
            const __m512d t1 = _mm512_unpackhi_pd(z0, z1);  // features j+1, j+3
            const __m512d t2 = _mm512_unpacklo_pd(z2, z3);
            const __m512d t3 = _mm512_unpackhi_pd(z2, z3);
            acc[g] = _mm512_add_pd(acc[g], _mm512_mul_pd(_mm512_shuffle_f64x2(t0, t2, 0x88), w0));
            acc[g] = _mm512_add_pd(acc[g], _mm512_mul_pd(_mm512_shuffle_f64x2(t1, t3, 0x88), w1));
            acc[g] = _mm512_add_pd(acc[g], _mm512_mul_pd(_mm512_shuffle_f64x2(t0, t2, 0xDD), w2));
            acc[g] = _mm512_add_pd(acc[g], _mm512_mul_pd(_mm512_shuffle_f64x2(t1, t3, 0xDD), w3));
        }
    }
    if (j + 2 <= d) {  // two features left
        if (Prefetch == prefetch_blocks) {
            // 2G cache lines for two features.
#pragma GCC unroll 8
            for (int l = 0; l < 2 * G; ++l)
                _mm_prefetch(reinterpret_cast<const char*>(ahead + 8 * G * j + 8 * l),
                             _MM_HINT_T0);
        }
        const __m512d w0 = _mm512_set1_pd(w[j]);
        const __m512d w1 = _mm512_set1_pd(w[j + 1]);
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) {
            const double* p = x + 8 * g * d + j;
            // a = points 0 | 2 | 4 | 6, b = points 1 | 3 | 5 | 7 (features j, j+1)
            const __m512d a = _mm512_insertf64x4(
                _mm512_castpd256_pd512(load_two_pairs(p, 2 * d)), load_two_pairs(p + 4 * d, 2 * d), 1);
            const __m512d b = _mm512_insertf64x4(
                _mm512_castpd256_pd512(load_two_pairs(p + d, 2 * d)), load_two_pairs(p + 5 * d, 2 * d), 1);
            acc[g] = _mm512_add_pd(acc[g], _mm512_mul_pd(_mm512_unpacklo_pd(a, b), w0));
            acc[g] = _mm512_add_pd(acc[g], _mm512_mul_pd(_mm512_unpackhi_pd(a, b), w1));
        }
        j += 2;
    }
    if (j < d) {  // odd d: the last feature alone
        if (Prefetch == prefetch_blocks) {  // and the last two lines of the block ahead
            _mm_prefetch(reinterpret_cast<const char*>(ahead + points_per_block * j), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(ahead + points_per_block * j + 8), _MM_HINT_T0);
        }
        const __m512d wj = _mm512_set1_pd(w[j]);
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) {
            const double* p = x + 8 * g * d + j;
            const __m512d c = _mm512_set_pd(p[7 * d], p[6 * d], p[5 * d], p[4 * d], p[3 * d],
                                            p[2 * d], p[d], p[0]);
            acc[g] = _mm512_add_pd(acc[g], _mm512_mul_pd(c, wj));
        }
    }
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) store_scores<Stream>(out + 8 * g, acc[g]);
}

// d = 1: the points are one contiguous column, score i = 0.0 + x_i*w_0.
template <bool Stream>
__attribute__((target("avx512f"), always_inline)) inline void score_single_feature(
    const double* x, int64_t n, double w0, double* scores) {
    const __m512d w = _mm512_set1_pd(w0);
    const __m512d zero = _mm512_setzero_pd();
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
#pragma GCC unroll 4
        for (int k = 0; k < 32; k += 8)
            store_scores<Stream>(scores + i + k,
                                 _mm512_add_pd(zero, _mm512_mul_pd(_mm512_loadu_pd(x + i + k), w)));
    }
    for (; i + 8 <= n; i += 8)
        store_scores<Stream>(scores + i,
                             _mm512_add_pd(zero, _mm512_mul_pd(_mm512_loadu_pd(x + i), w)));
    for (; i < n; ++i) scores[i] = 0.0 + x[i] * w0;
}

// The pass over n points from x. With Stream, scores is 64-byte aligned and
// every whole group of eight scores is streamed past the cache.
template <bool Stream>
__attribute__((target("avx512f"))) void score_points(const double* x, int64_t n, int64_t d,
                                                     const double* weights, double* scores) {
    if (d == 1) {
        score_single_feature<Stream>(x, n, weights[0], scores);
        return;
    }
    const prefetch_kind prefetch = choose_prefetch(n, d);
    const int64_t distance = block_prefetch_distance(d);
    int64_t i = 0;
    for (; i + points_per_block <= n; i += points_per_block) {
        const double* p = x + i * d;
        if (!may_prefetch(prefetch, i, n, d))
            score_block<2, prefetch_none, Stream>(p, d, weights, scores + i, nullptr);
        else if (prefetch == prefetch_blocks)
            score_block<2, prefetch_blocks, Stream>(p, d, weights, scores + i, p + distance);
        else
            score_block<2, prefetch_rows, Stream>(p, d, weights, scores + i, nullptr);
    }
    for (; i + 8 <= n; i += 8)
        score_block<1, prefetch_none, Stream>(x + i * d, d, weights, scores + i, nullptr);
    if (i < n)
        score_dense_points_plain(dense_points{x + i * d, static_cast<int32_t>(n - i),
                                              static_cast<int32_t>(d)},
                                 weights, scores + i);
}

}  // namespace

__attribute__((target("avx512f"))) void score_dense_points_avx512(dense_points points,
                                                                  const double* weights,
                                                                  double* scores) {
    const int64_t n = points.n;
    const int64_t d = points.d;
    if (n <= 0) return;
    const int64_t head = stream_scores(n, d) ? scores_before_line(scores) : -1;
    if (head < 0 || head >= n) {
        score_points<false>(points.values, n, d, weights, scores);
        return;
    }
    // The scores before the first line boundary one by one, then the rest
    // streamed; the fence orders the streamed stores before whatever the
    // caller does next, as ordinary stores would be.
    score_dense_points_plain(dense_points{points.values, static_cast<int32_t>(head), points.d},
                             weights, scores);
    score_points<true>(points.values + head * d, n - head, d, weights, scores + head);
    _mm_sfence();
}
