// The AVX-512 scoring pass: eight points per register. Passes that fit the
// cache sum two registers a block (16 points) and take two features of eight
// points as four 256-bit registers of two 128-bit pairs each, joined by one
// 512-bit insert and split by one unpack per column (avx512_pairs). Passes
// larger than the cache sum three registers a block (24 rows side by side,
// more lines in flight) and take eight features a step: twice four features
// of eight points, each as eight contiguous 256-bit loads transposed in
// registers (unpacks and 128-bit lane shuffles), the second four from the
// same rows right after the first, so that a step reads a whole 64-byte line
// of every row; the last four, two or one features go as one transpose, a
// pair and a single one. They stream their scores past the cache
// (scoring_blocks.h). (A d = 3 pass that picked the columns out of three
// contiguous loads with blends and one permute each was as fast in cache and
// slower out of it than these blocks.)
//
// Rows of 1,000 features or more in a pass that fits the cache go back to
// the four-feature transposes, four features a step, each product
// broadcasting its weight where it is used: in blocks of four registers (32
// points) in L3, of two (16 points) in a pass that fits L2.
//
// Measured on the AMD family 0x1A EPYC, one thread, paths side by side: in
// L2 the pairs ran at 1.2-1.25x the four-feature transposes in blocks of two
// at d = 100 and 1,000 (and 1.03-1.06x the avx2 pass, which builds its
// columns the same way at half the width). The transposes in blocks of four
// beat the pairs at d = 1,000 (1.01-1.02x in L2, 1.04-1.08x in L3) but not
// at d = 100, 300 or 500 (0.8-0.97x).
//
// From memory the single core reads rows faster when it takes whole lines
// of them: a plain read of 24 rows side by side ran at 38 GB/s taking 64
// bytes of each row a step and at 26-27 GB/s taking 32 bytes (OpenBLAS dgemv
// 30-33 GB/s). Eight features a step in blocks of three took the pass from
// 0.88-0.92x dgemv (four a step) to 1.14-1.16x at d = 100 and from 1.09x to
// 1.16x at d = 1,000; in blocks of one, two or four it was 1.0-1.13x. In the
// cache the eight-feature steps ran at 0.7-0.9x the blocks above (more
// registers live than there are). With the weights broadcast in place, the
// long rows ran 1.05-1.1x faster in L3 (the compiler kept the four weight
// registers of a step on the stack), and in L2 blocks of two registers ran
// 1.1-1.2x faster than blocks of four (32 rows side by side are more lines
// than the core keeps in flight from L2).
#include <immintrin.h>

#include <cstdint>

#include "scoring_blocks.h"
#include "scoring_paths.h"

#define SCORING_TARGET __attribute__((target("avx512f")))

// GCC 12's AVX-512 intrinsics fill don't-care lanes from a self-initialised
// variable, which -Wmaybe-uninitialized reports where they are inlined.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

// Two 128-bit pairs at p and p + stride in one 256-bit register.
SCORING_TARGET __attribute__((always_inline)) inline __m256d load_two_pairs(const double* p,
                                                                            int64_t stride) {
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(p)), _mm_loadu_pd(p + stride),
                                1);
}

// Four features at p and at p + stride (two rows) in one register.
SCORING_TARGET __attribute__((always_inline)) inline __m512d load_two_rows(const double* p,
                                                                           int64_t stride) {
    return _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_loadu_pd(p)),
                              _mm256_loadu_pd(p + stride), 1);
}

struct avx512 {
    typedef __m512d reg;
    static constexpr int lanes = 8;
    static constexpr int step = 8;
    static constexpr int column_step = 4;
    static constexpr bool broadcast_weights = false;
    static constexpr int registers = 2;
    static constexpr int memory_registers = 3;
    static constexpr int64_t stream_up_to_d = int64_t{1} << 31;

    SCORING_TARGET static reg zero() { return _mm512_setzero_pd(); }
    SCORING_TARGET static reg set1(double x) { return _mm512_set1_pd(x); }
    SCORING_TARGET static reg load(const double* p) { return _mm512_loadu_pd(p); }
    SCORING_TARGET static reg add(reg x, reg y) { return _mm512_add_pd(x, y); }
    SCORING_TARGET static reg mul(reg x, reg y) { return _mm512_mul_pd(x, y); }
    SCORING_TARGET static void store(double* p, reg v) { _mm512_storeu_pd(p, v); }
    SCORING_TARGET static void stream(double* p, reg v) { _mm512_stream_pd(p, v); }
    SCORING_TARGET static void fence() { _mm_sfence(); }
    SCORING_TARGET __attribute__((always_inline)) static void weights(const double* w, reg* wj) {
        for (int s = 0; s < step; ++s) wj[s] = _mm512_set1_pd(w[s]);
    }
    SCORING_TARGET __attribute__((always_inline)) static void columns(const double* p, int64_t d,
                                                                      reg* c) {
        // z0 = points 0 | 2, z1 = 1 | 3, z2 = 4 | 6, z3 = 5 | 7, each half
        // one 256-bit load of four features. The unpacks pair the points up,
        // and one 128-bit lane shuffle each gives the four columns with the
        // points in order.
        const reg z0 = load_two_rows(p, 2 * d);
        const reg z1 = load_two_rows(p + d, 2 * d);
        const reg z2 = load_two_rows(p + 4 * d, 2 * d);
        const reg z3 = load_two_rows(p + 5 * d, 2 * d);
        const reg t0 = _mm512_unpacklo_pd(z0, z1);  // features j, j+2
        const reg t1 = _mm512_unpackhi_pd(z0, z1);  // features j+1, j+3
        const reg t2 = _mm512_unpacklo_pd(z2, z3);
        const reg t3 = _mm512_unpackhi_pd(z2, z3);
        c[0] = _mm512_shuffle_f64x2(t0, t2, 0x88);
        c[1] = _mm512_shuffle_f64x2(t1, t3, 0x88);
        c[2] = _mm512_shuffle_f64x2(t0, t2, 0xDD);
        c[3] = _mm512_shuffle_f64x2(t1, t3, 0xDD);
    }
    SCORING_TARGET __attribute__((always_inline)) static void pair(const double* p, int64_t d,
                                                                   reg* c) {
        // a = points 0 | 2 | 4 | 6, b = points 1 | 3 | 5 | 7 (features j, j+1)
        const reg a = _mm512_insertf64x4(_mm512_castpd256_pd512(load_two_pairs(p, 2 * d)),
                                         load_two_pairs(p + 4 * d, 2 * d), 1);
        const reg b = _mm512_insertf64x4(_mm512_castpd256_pd512(load_two_pairs(p + d, 2 * d)),
                                         load_two_pairs(p + 5 * d, 2 * d), 1);
        c[0] = _mm512_unpacklo_pd(a, b);
        c[1] = _mm512_unpackhi_pd(a, b);
    }
    SCORING_TARGET __attribute__((always_inline)) static reg column(const double* p, int64_t d) {
        return _mm512_set_pd(p[7 * d], p[6 * d], p[5 * d], p[4 * d], p[3 * d], p[2 * d], p[d],
                             p[0]);
    }
};

// Two features a step, as pairs: the columns of passes that fit the cache.
struct avx512_pairs : avx512 {
    static constexpr int step = 2;
    static constexpr int column_step = 2;
    SCORING_TARGET __attribute__((always_inline)) static void weights(const double* w, reg* wj) {
        wj[0] = _mm512_set1_pd(w[0]);
        wj[1] = _mm512_set1_pd(w[1]);
    }
    SCORING_TARGET __attribute__((always_inline)) static void columns(const double* p, int64_t d,
                                                                      reg* c) {
        avx512::pair(p, d, c);
    }
};

// Long rows in cache: the four-feature transposes, four registers a block.
struct avx512_long_rows : avx512 {
    static constexpr int step = 4;
    static constexpr bool broadcast_weights = true;
    static constexpr int registers = 4;
};

// The same in passes that fit L2 (those that request nothing ahead,
// scoring_blocks.h): two registers a block, 16 rows side by side.
struct avx512_long_rows_in_l2 : avx512_long_rows {
    static constexpr int registers = 2;
};

// Rows at least this long take avx512_long_rows in passes that fit the cache.
constexpr int64_t long_rows_from_d = 1000;

#include "scoring_body.h"

}  // namespace

SCORING_TARGET void score_dense_points_avx512(dense_points points, const double* weights,
                                              double* scores) {
    if (stream_scores(points.n, points.d))
        score_pass<avx512>(points, weights, scores);
    else if (points.d >= long_rows_from_d && choose_prefetch(points.n, points.d) == prefetch_none)
        score_pass<avx512_long_rows_in_l2>(points, weights, scores);
    else if (points.d >= long_rows_from_d)
        score_pass<avx512_long_rows>(points, weights, scores);
    else
        score_pass<avx512_pairs>(points, weights, scores);
}
