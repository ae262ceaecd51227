// The SSE2 scoring pass (SSE2 is part of every x86-64): two points per
// register, eight registers in flight, so 16 points are summed at once. Two
// features of two points come in as two contiguous pairs, transposed by one
// unpack each. Passes larger than the cache with d <= 3 stream their scores
// past it, as in scoring_avx2.cpp.
#include <emmintrin.h>

#include <cstdint>

#include "scoring_blocks.h"
#include "scoring_paths.h"

#define SCORING_TARGET

namespace {

struct sse2 {
    typedef __m128d reg;
    static constexpr int lanes = 2;
    static constexpr int step = 2;
    static constexpr int column_step = 2;
    static constexpr bool broadcast_weights = false;
    static constexpr int registers = 8;
    static constexpr int memory_registers = 8;
    static constexpr int64_t stream_up_to_d = 3;

    static reg zero() { return _mm_setzero_pd(); }
    static reg set1(double x) { return _mm_set1_pd(x); }
    static reg load(const double* p) { return _mm_loadu_pd(p); }
    static reg add(reg x, reg y) { return _mm_add_pd(x, y); }
    static reg mul(reg x, reg y) { return _mm_mul_pd(x, y); }
    static void store(double* p, reg v) { _mm_storeu_pd(p, v); }
    static void stream(double* p, reg v) { _mm_stream_pd(p, v); }
    static void fence() { _mm_sfence(); }
    __attribute__((always_inline)) static void weights(const double* w, reg* wj) {
        const reg pair = _mm_loadu_pd(w);
        wj[0] = _mm_unpacklo_pd(pair, pair);
        wj[1] = _mm_unpackhi_pd(pair, pair);
    }
    __attribute__((always_inline)) static void columns(const double* p, int64_t d, reg* c) {
        const reg a = _mm_loadu_pd(p);      // point 0, features j, j+1
        const reg b = _mm_loadu_pd(p + d);  // point 1, features j, j+1
        c[0] = _mm_unpacklo_pd(a, b);
        c[1] = _mm_unpackhi_pd(a, b);
    }
    static void pair(const double* p, int64_t d, reg* c) { columns(p, d, c); }
    __attribute__((always_inline)) static reg column(const double* p, int64_t d) {
        return _mm_loadh_pd(_mm_load_sd(p), p + d);
    }
};

#include "scoring_body.h"

}  // namespace

void score_dense_points_sse2(dense_points points, const double* weights, double* scores) {
    score_pass<sse2>(points, weights, scores);
}
