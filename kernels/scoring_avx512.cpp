// The AVX-512 scoring pass: eight points per register, four features of
// eight points taken as eight contiguous 256-bit loads transposed in
// registers (unpacks and 128-bit lane shuffles); the last two or one
// features of a row as pairs (two 128-bit pairs joined by inserts, split by
// one unpack) and a single one.
//
// Passes that fit the cache take four features a step, each product
// broadcasting its weight from the weights where it is used, in blocks of
// two registers (16 rows side by side; avx512_in_cache); rows of 1,000
// features or more in a pass beyond L2 take blocks of four (32 rows;
// avx512_long_rows). Passes larger than the cache sum three registers a
// block (24 rows side by side, more lines in flight) and stream their
// scores past the cache (scoring_blocks.h); with rows shorter than 4 KB,
// whose blocks are requested ahead as a whole, they take eight features a
// step: two transposes of the same rows one right after the other, so that
// a step reads a whole 64-byte line of every row (avx512). Longer rows,
// each requested ahead line by line, keep four a step
// (avx512_memory_long_rows). (A d = 3 pass that
// picked the columns out of three contiguous loads with blends and one
// permute each was as fast in cache and slower out of it than these blocks.)
//
// Measured on the AMD family 0x1A EPYC, one thread, paths side by side:
// - From memory the core reads rows faster when it takes whole lines of
//   them: a plain read of 24 rows side by side ran at 38 GB/s taking 64
//   bytes of each row a step and at 26-27 GB/s taking 32 bytes (OpenBLAS
//   dgemv 30-33 GB/s). Eight features a step in blocks of three took the
//   pass from 0.9x dgemv (four a step) to 1.1-1.15x at d = 100, and ran
//   1.15x faster than four a step at d = 10 and 1.25x at d = 300; blocks of
//   one, two or four were 1.0-1.13x dgemv. At d = 1,000, where the rows are
//   requested ahead, the benchmark's runs of the two builds side by side
//   had eight a step at 1.14-1.16x dgemv and four at 1.17-1.19x (one
//   process timing both had eight 1.01x faster). Broadcasting the weights
//   in place was 5-10% slower from memory.
// - In the cache the eight-feature steps ran at 0.7-0.9x the blocks above
//   (more registers live than there are). With each weight register filled
//   once a step, the compiler kept the four of them on the stack and the
//   four-feature steps lost to pairs of features (0.8-0.97x at d = 100 to
//   500); with the weights broadcast in place they beat the pairs by 4-10%
//   at d = 100, 300 and 500 and by 25% at d = 10 in L2. At d = 1,000 blocks
//   of two ran 1.15-1.2x faster than blocks of four in L2 (32 rows side by
//   side are more lines than the core keeps in flight from L2) and 0.9x as
//   fast in L3, where the rows are requested ahead.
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

// Passes larger than the cache with rows shorter than 4 KB: eight features
// a step, two transposes of the same rows, weight registers filled once a
// step.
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

// Passes that fit the cache: four features a step, each product broadcasting
// its weight where it is used, two registers a block.
struct avx512_in_cache : avx512 {
    static constexpr int step = 4;
    static constexpr bool broadcast_weights = true;
    static constexpr int registers = 2;
    // avx512's fills eight.
    static void weights(const double* w, reg* wj) = delete;
};

// Passes larger than the cache whose rows are requested ahead one by one
// (rows of 4 KB or more, scoring_blocks.h): four features a step.
struct avx512_memory_long_rows : avx512 {
    static constexpr int step = 4;
    SCORING_TARGET __attribute__((always_inline)) static void weights(const double* w, reg* wj) {
        for (int s = 0; s < 4; ++s) wj[s] = _mm512_set1_pd(w[s]);
    }
};

// Rows of at least long_rows_from_d features in a pass that fits L3 but not
// L2 (one that requests rows ahead, scoring_blocks.h): four registers a
// block, 32 rows side by side.
struct avx512_long_rows : avx512_in_cache {
    static constexpr int registers = 4;
};

constexpr int64_t long_rows_from_d = 1000;

#include "scoring_body.h"

}  // namespace

SCORING_TARGET void score_dense_points_avx512(dense_points points, const double* weights,
                                              double* scores) {
    const prefetch_kind prefetch = choose_prefetch(points.n, points.d);
    if (stream_scores(points.n, points.d) && prefetch == prefetch_rows)
        score_pass<avx512_memory_long_rows>(points, weights, scores);
    else if (stream_scores(points.n, points.d))
        score_pass<avx512>(points, weights, scores);
    else if (points.d >= long_rows_from_d && prefetch != prefetch_none)
        score_pass<avx512_long_rows>(points, weights, scores);
    else
        score_pass<avx512_in_cache>(points, weights, scores);
}
