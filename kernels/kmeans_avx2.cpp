// The AVX2 assignment pass: 4 clusters per register.
#if defined(__x86_64__)

#include <immintrin.h>

#include <array>
#include <cstdint>
#include <utility>

#include "kmeans_dense_layout.h"
#include "kmeans_layout.h"

// Supplies the 4-lane double operations with which the assign_blocked template is instantiated for
// AVX2. The struct's functions carry a per-function target attribute, so they need no file-wide
// AVX2 flag, but the entry point must run only on a CPU that has AVX2. The template header is
// included inside the unnamed namespace, which keeps its code local to this file.
#define KMEANS_TARGET __attribute__((target("avx2")))

namespace {

struct avx2 {
    typedef __m256d reg;
    typedef __m256i mask;  // all bits set in the lanes that count
    static constexpr int lanes = 4;
    static constexpr int block_registers = kmeans_avx2_block / lanes;
    // Dense tiles: 6 points x 2 registers of running dots, 2 loaded center
    // registers and the broadcast value: 15 of the 16 ymm registers.
    static constexpr int tile_points = 6;
    static constexpr int tile_registers = 2;

    KMEANS_TARGET static reg zero() { return _mm256_setzero_pd(); }
    KMEANS_TARGET static reg set1(double x) { return _mm256_set1_pd(x); }
    KMEANS_TARGET static reg load(const double* p) { return _mm256_loadu_pd(p); }
    KMEANS_TARGET static reg load_part(const double* p, mask m) { return _mm256_maskload_pd(p, m); }
    KMEANS_TARGET static reg add(reg x, reg y) { return _mm256_add_pd(x, y); }
    KMEANS_TARGET static reg sub(reg x, reg y) { return _mm256_sub_pd(x, y); }
    // Kept apart from add: a fused multiply-add rounds once instead of twice and could change bits
    // that every path must share.
    KMEANS_TARGET static reg mul(reg x, reg y) { return _mm256_mul_pd(x, y); }
    KMEANS_TARGET static mask all_lanes() { return _mm256_set1_epi64x(-1); }
    KMEANS_TARGET static mask first_lanes(int count) {
        // Lane i is set when count > i: count 3 sets lanes 0 to 2, and 0 sets none.
        return _mm256_cmpgt_epi64(_mm256_set1_epi64x(count), _mm256_set_epi64x(3, 2, 1, 0));
    }
    KMEANS_TARGET static reg lane_numbers() { return _mm256_set_pd(3, 2, 1, 0); }
    KMEANS_TARGET static double min_lane(reg x) {
        const __m128d half = _mm_min_pd(_mm256_castpd256_pd128(x), _mm256_extractf128_pd(x, 1));
        return _mm_cvtsd_f64(_mm_min_sd(half, _mm_unpackhi_pd(half, half)));
    }
    KMEANS_TARGET static reg where_equal(reg x, double value, reg y) {
        // The ordered compare is false for NaN, so such lanes become +inf and cannot win a
        // following min_lane.
        const reg equal = _mm256_cmp_pd(x, _mm256_set1_pd(value), _CMP_EQ_OQ);
        return _mm256_blendv_pd(_mm256_set1_pd(__builtin_inf()), y, equal);
    }
    KMEANS_TARGET static void take_smaller(reg& best, reg& best_cluster, reg distance, reg cluster,
                                           mask valid) {
        // Strictly less, so a tie keeps the earlier cluster and a NaN distance never wins.
        // Computed once, before best changes, so both blends pick the same lanes.
        const reg smaller =
            _mm256_and_pd(_mm256_cmp_pd(distance, best, _CMP_LT_OQ), _mm256_castsi256_pd(valid));
        best = _mm256_blendv_pd(best, distance, smaller);
        best_cluster = _mm256_blendv_pd(best_cluster, cluster, smaller);
    }
};

#include "kmeans_blocked.h"
#include "kmeans_dense_blocked.h"

}  // namespace

void assign_blocked_avx2(const kmeans_pass_args& args) { assign_blocked<avx2>(args); }
void assign_dense_blocked_avx2(const kmeans_dense_pass_args& args) {
    assign_dense_blocked<avx2>(args);
}

#endif
