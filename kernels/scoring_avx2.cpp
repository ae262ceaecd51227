// The AVX2 scoring pass: four points per register, four registers in
// flight, so 16 points are summed at once. Two features of four points come
// in as four 128-bit pairs, joined by one insert and split by one unpack per
// column. Passes larger than the cache with d <= 3 stream their scores past
// it (scoring_blocks.h): there the scores are a quarter or more of the
// traffic; with 100 features, streaming them was a little slower. Only this
// file's functions carry the AVX2 target, so the rest of the program still
// runs on any x86-64.
//
// Measured on an AMD EPYC (Zen 3): four 256-bit loads with unpacks and
// 128-bit lane permutes over four features (as the AVX-512 pass does) were
// faster in L1 but slower in L2; blends of 128-bit broadcasts in place of
// the inserts, and six or eight registers in flight, were no faster. On the
// AMD family 0x1A EPYC the same held in L2 and L3 (the 256-bit transposes
// ran at 0.6x of these blocks, six or eight registers at 0.85-0.95x), but a
// pass read from memory ran 5-15% faster with six registers in flight (24
// rows side by side) than with four at d = 100, and no slower at d = 1,000.
#include <immintrin.h>

#include <cstdint>

#include "scoring_blocks.h"
#include "scoring_paths.h"

#define SCORING_TARGET __attribute__((target("avx2")))

namespace {

struct avx2 {
    typedef __m256d reg;
    static constexpr int lanes = 4;
    static constexpr int step = 2;
    static constexpr int column_step = 2;
    static constexpr bool broadcast_weights = false;
    static constexpr int registers = 4;
    static constexpr int memory_registers = 6;
    static constexpr int64_t stream_up_to_d = 3;

    SCORING_TARGET static reg zero() { return _mm256_setzero_pd(); }
    SCORING_TARGET static reg set1(double x) { return _mm256_set1_pd(x); }
    SCORING_TARGET static reg load(const double* p) { return _mm256_loadu_pd(p); }
    SCORING_TARGET static reg add(reg x, reg y) { return _mm256_add_pd(x, y); }
    SCORING_TARGET static reg mul(reg x, reg y) { return _mm256_mul_pd(x, y); }
    SCORING_TARGET static void store(double* p, reg v) { _mm256_storeu_pd(p, v); }
    SCORING_TARGET static void stream(double* p, reg v) { _mm256_stream_pd(p, v); }
    SCORING_TARGET static void fence() { _mm_sfence(); }
    SCORING_TARGET __attribute__((always_inline)) static void weights(const double* w, reg* wj) {
        wj[0] = _mm256_broadcast_sd(w);
        wj[1] = _mm256_broadcast_sd(w + 1);
    }
    SCORING_TARGET __attribute__((always_inline)) static void columns(const double* p, int64_t d,
                                                                      reg* c) {
        // a = point 0 | point 2, b = point 1 | point 3 (features j, j+1)
        reg a = _mm256_castpd128_pd256(_mm_loadu_pd(p));
        a = _mm256_insertf128_pd(a, _mm_loadu_pd(p + 2 * d), 1);
        reg b = _mm256_castpd128_pd256(_mm_loadu_pd(p + d));
        b = _mm256_insertf128_pd(b, _mm_loadu_pd(p + 3 * d), 1);
        c[0] = _mm256_unpacklo_pd(a, b);
        c[1] = _mm256_unpackhi_pd(a, b);
    }
    SCORING_TARGET static void pair(const double* p, int64_t d, reg* c) { columns(p, d, c); }
    SCORING_TARGET __attribute__((always_inline)) static reg column(const double* p, int64_t d) {
        const __m128d lo = _mm_loadh_pd(_mm_load_sd(p), p + d);
        const __m128d hi = _mm_loadh_pd(_mm_load_sd(p + 2 * d), p + 3 * d);
        return _mm256_insertf128_pd(_mm256_castpd128_pd256(lo), hi, 1);
    }
};

#include "scoring_body.h"

}  // namespace

SCORING_TARGET void score_dense_points_avx2(dense_points points, const double* weights,
                                            double* scores) {
    score_pass<avx2>(points, weights, scores);
}
