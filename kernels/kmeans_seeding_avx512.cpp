// The AVX-512 path of a k-means++ step: 8 candidates a register.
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

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kmeans_seeding_paths.h"

#define SEEDING_TARGET __attribute__((target("avx512f")))

namespace {

struct avx512 {
    typedef __m512d reg;
    static constexpr int lanes = 8;

    SEEDING_TARGET static reg zero() { return _mm512_setzero_pd(); }
    SEEDING_TARGET static reg set1(double x) { return _mm512_set1_pd(x); }
    SEEDING_TARGET static reg load(const double* p) { return _mm512_loadu_pd(p); }
    SEEDING_TARGET static void store(double* p, reg x) { _mm512_storeu_pd(p, x); }
    SEEDING_TARGET static reg load_first(const double* p, int32_t count) {
        if (count >= lanes) return _mm512_loadu_pd(p);
        return _mm512_maskz_loadu_pd(static_cast<__mmask8>((1u << count) - 1u), p);
    }
    SEEDING_TARGET static reg add(reg x, reg y) { return _mm512_add_pd(x, y); }
    SEEDING_TARGET static reg sub(reg x, reg y) { return _mm512_sub_pd(x, y); }
    SEEDING_TARGET static reg mul(reg x, reg y) { return _mm512_mul_pd(x, y); }
    // vmaxpd gives its second operand where either is NaN or both are 0.
    SEEDING_TARGET static reg at_least_zero(reg x) { return _mm512_max_pd(x, _mm512_setzero_pd()); }
    // vminpd gives its first operand where it is below the second, else the
    // second.
    SEEDING_TARGET static reg lesser(reg x, reg y) { return _mm512_min_pd(x, y); }
    SEEDING_TARGET static uint32_t below(reg x, reg y) {
        return static_cast<uint32_t>(_mm512_cmp_pd_mask(x, y, _CMP_LT_OQ));
    }
    SEEDING_TARGET static uint32_t not_below(reg x, reg y) {
        return static_cast<uint32_t>(_mm512_cmp_pd_mask(x, y, _CMP_GE_OQ));
    }
};

#include "kmeans_seeding_lanes.h"

}  // namespace

void seeding_chunk_avx512(const seeding_chunk_args& args) {
    if (args.count <= 8)
        seeding_chunk_with<avx512, 1>(args);
    else
        seeding_chunk_with<avx512, 2>(args);
}

#endif
