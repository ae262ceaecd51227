// The AVX-512 assignment pass: 8 clusters per register.
#if defined(__x86_64__)

// GCC 12 warns about the deliberately undefined upper lanes inside its own
// AVX-512 intrinsics (_mm512_undefined_pd); the warning is about the header.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <array>
#include <cstdint>
#include <utility>

#include "kmeans_dense_layout.h"
#include "kmeans_layout.h"

// Supplies the 8-lane double operations that the shared blocked pass is written against, then
// instantiates that pass as one ordinary function. Blocks of up to 64 clusters flow through it:
// running dots become distances, take_smaller keeps each lane's best, and min_lane with
// where_equal reduces the lanes to one winner per point. The attribute enables AVX-512F per
// function, so the caller must first know that the CPU supports it.
#define KMEANS_TARGET __attribute__((target("avx512f")))

namespace {

struct avx512 {
    typedef __m512d reg;
    typedef __mmask8 mask;
    static constexpr int lanes = 8;
    // 64 / 8 = 8, which also sizes the tables of block passes; a wider block would index past
    // them.
    static constexpr int block_registers = kmeans_avx512_block / lanes;
    // Dense tiles: 12 points x 2 registers of running dots, 2 loaded center
    // registers and the broadcast value: 27 of the 32 zmm registers.
    static constexpr int tile_points = 12;
    static constexpr int tile_registers = 2;

    KMEANS_TARGET static reg zero() { return _mm512_setzero_pd(); }
    KMEANS_TARGET static reg set1(double x) { return _mm512_set1_pd(x); }
    KMEANS_TARGET static reg load(const double* p) { return _mm512_loadu_pd(p); }
    KMEANS_TARGET static reg load_part(const double* p, mask m) {
        return _mm512_maskz_loadu_pd(m, p);
    }
    KMEANS_TARGET static reg add(reg x, reg y) { return _mm512_add_pd(x, y); }
    KMEANS_TARGET static reg sub(reg x, reg y) { return _mm512_sub_pd(x, y); }
    KMEANS_TARGET static reg mul(reg x, reg y) { return _mm512_mul_pd(x, y); }
    KMEANS_TARGET static mask all_lanes() { return 0xFF; }
    // A count of 3 gives 0b111. Callers pass width % lanes and use all_lanes for a remainder of 0,
    // which would select nothing here.
    KMEANS_TARGET static mask first_lanes(int count) {
        return static_cast<mask>((1u << count) - 1u);
    }
    // The intrinsic takes the highest lane first, so lane 0 holds 0.0.
    KMEANS_TARGET static reg lane_numbers() { return _mm512_set_pd(7, 6, 5, 4, 3, 2, 1, 0); }
    // Each step halves the distinct candidates: 5 3 8 1 9 2 7 4 leaves 5 2 7 1, then 5 1, then 1
    // in lane 0.
    KMEANS_TARGET static double min_lane(reg x) {
        x = _mm512_min_pd(x, _mm512_shuffle_f64x2(x, x, 0x4E));  // halves swapped
        x = _mm512_min_pd(x, _mm512_shuffle_f64x2(x, x, 0xB1));  // quarters swapped
        x = _mm512_min_pd(x, _mm512_permute_pd(x, 0x55));        // neighbours swapped
        return _mm_cvtsd_f64(_mm512_castpd512_pd128(x));
    }
    // Distances 4 2 2 9 of clusters 8 to 11 with value 2 leave inf 9 10 inf, so min_lane then
    // picks cluster 9.
    KMEANS_TARGET static reg where_equal(reg x, double value, reg y) {
        const mask equal = _mm512_cmp_pd_mask(x, _mm512_set1_pd(value), _CMP_EQ_OQ);
        return _mm512_mask_blend_pd(equal, _mm512_set1_pd(__builtin_inf()), y);
    }
    KMEANS_TARGET static void take_smaller(reg& best, reg& best_cluster, reg distance, reg cluster,
                                           mask valid) {
        // One mask drives both blends, so a distance and its cluster change together.
        const mask smaller = _mm512_mask_cmp_pd_mask(valid, distance, best, _CMP_LT_OQ);
        best = _mm512_mask_blend_pd(smaller, best, distance);
        best_cluster = _mm512_mask_blend_pd(smaller, best_cluster, cluster);
    }
};

#include "kmeans_blocked.h"
#include "kmeans_dense_blocked.h"

}  // namespace

void assign_blocked_avx512(const kmeans_pass_args& args) { assign_blocked<avx512>(args); }
void assign_dense_blocked_avx512(const kmeans_dense_pass_args& args) {
    assign_dense_blocked<avx512>(args);
}

#endif
