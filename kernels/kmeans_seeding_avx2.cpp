// The AVX2 path of a k-means++ step: 4 candidates a register.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kmeans_seeding_paths.h"

#define SEEDING_TARGET __attribute__((target("avx2")))

namespace {

struct avx2 {
    typedef __m256d reg;
    static constexpr int lanes = 4;

    SEEDING_TARGET static reg zero() { return _mm256_setzero_pd(); }
    SEEDING_TARGET static reg set1(double x) { return _mm256_set1_pd(x); }
    SEEDING_TARGET static reg load(const double* p) { return _mm256_loadu_pd(p); }
    SEEDING_TARGET static void store(double* p, reg x) { _mm256_storeu_pd(p, x); }
    SEEDING_TARGET static reg load_first(const double* p, int32_t count) {
        if (count >= lanes) return _mm256_loadu_pd(p);
        const __m256i mask =
            _mm256_cmpgt_epi64(_mm256_set1_epi64x(count), _mm256_set_epi64x(3, 2, 1, 0));
        return _mm256_maskload_pd(p, mask);
    }
    SEEDING_TARGET static reg add(reg x, reg y) { return _mm256_add_pd(x, y); }
    SEEDING_TARGET static reg sub(reg x, reg y) { return _mm256_sub_pd(x, y); }
    SEEDING_TARGET static reg mul(reg x, reg y) { return _mm256_mul_pd(x, y); }
    // vmaxpd gives its second operand where either is NaN or both are 0.
    SEEDING_TARGET static reg at_least_zero(reg x) { return _mm256_max_pd(x, _mm256_setzero_pd()); }
    // vminpd gives its first operand where it is below the second, else the
    // second.
    SEEDING_TARGET static reg lesser(reg x, reg y) { return _mm256_min_pd(x, y); }
    SEEDING_TARGET static uint32_t below(reg x, reg y) {
        return static_cast<uint32_t>(_mm256_movemask_pd(_mm256_cmp_pd(x, y, _CMP_LT_OQ)));
    }
    SEEDING_TARGET static uint32_t not_below(reg x, reg y) {
        return static_cast<uint32_t>(_mm256_movemask_pd(_mm256_cmp_pd(x, y, _CMP_GE_OQ)));
    }
};

#include "kmeans_seeding_lanes.h"

}  // namespace

void seeding_chunk_avx2(const seeding_chunk_args& args) {
    switch ((args.count + 3) / 4) {
        case 1: seeding_chunk_with<avx2, 1>(args); break;
        case 2: seeding_chunk_with<avx2, 2>(args); break;
        case 3: seeding_chunk_with<avx2, 3>(args); break;
        default: seeding_chunk_with<avx2, 4>(args); break;
    }
}

#endif
