#include "scoring.h"

#include "scoring_paths.h"

// The reference pass: the order of operations that defines every score. The
// faster paths (scoring_body.h) must give exactly these bits.
void score_dense_points_plain(dense_points points, const double* weights, double* scores) {
    const int32_t n = points.n;
    const int32_t d = points.d;
    for (int32_t i = 0; i < n; ++i) {
        // Widened before multiplying because i * d can exceed int32_t: row 49999 of 50000 features
        // starts at 2499950000.
        const double* x = points.values + static_cast<int64_t>(i) * d;
        // Starting from +0.0 shows in the bits: a lone product of -0.0 still scores +0.0.
        double sum = 0.0;
        for (int32_t j = 0; j < d; ++j) sum += x[j] * weights[j];
        scores[i] = sum;
    }
}

namespace {

const simd_path<score_pass_fn> paths[] = {
    {simd_level::plain, score_dense_points_plain},
    {simd_level::sse2, score_dense_points_sse2},
    {simd_level::avx2, score_dense_points_avx2},
    {simd_level::avx512, score_dense_points_avx512},
};

}  // namespace

// `count` is written unconditionally, so it must not be null; the returned table has static
// storage and needs no freeing.
const simd_path<score_pass_fn>* scoring_paths(std::size_t* count) {
    *count = sizeof paths / sizeof paths[0];
    return paths;
}

const simd_path<score_pass_fn>& chosen_scoring_path() {
    return choose_kernel_path(kernel_kind::scoring, paths);
}

void score_dense_points(dense_points points, const double* weights, double* scores) {
    chosen_scoring_path().run(points, weights, scores);
}
