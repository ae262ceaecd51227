#include "treeroute.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

void check_tree_depth(int32_t depth) {
    // A negative depth has no node count; beyond 30 the count leaves 32 bits.
    if (depth < 0 || depth > max_tree_depth)
        throw std::invalid_argument("tree depth " + std::to_string(depth) + " is outside 0.." +
                                    std::to_string(max_tree_depth));
}

namespace {

// The node count 2^depth - 1; pow is exact for powers of two.
int32_t count_nodes(int32_t depth) { return static_cast<int32_t>(std::pow(2.0, depth)) - 1; }

// The plain path: one point after the other, each one level at a time.
void route_plain(const sparse_columns& data, int32_t depth, const double* hyperplanes,
                 int32_t* leaf, double* levels) {
    check_tree_depth(depth);
    const int32_t m = count_nodes(depth);
    const int32_t n = data.n, d = data.d;
    const int64_t rows = static_cast<int64_t>(d) + 1;

    std::unique_ptr<double[]> norms(new double[m]());
    for (int32_t v = 0; v < m; ++v) {
        const double* w = hyperplanes + v * rows;
        double norm = 0.0;
        for (int32_t r = 0; r < d; ++r) norm = norm + w[r] * w[r];
        norms[v] = norm;
    }

    const uint64_t* ir = data.ir;
    const uint64_t* jc = data.jc;
    const double* pr = data.pr;
    for (int32_t i = 0; i < n; ++i) {
        const uint64_t begin = jc[i];
        const uint64_t end = jc[i + 1];
        double s = 0.0;
        for (uint64_t t = begin; t < end; ++t) s = s + pr[t] * pr[t];

        int32_t p = 0;
        int32_t base = 1;
        double* out = levels + static_cast<int64_t>(i) * depth;
        for (int32_t l = 0; l < depth; ++l) {
            const int32_t v = base - 1 + p;
            if (norms[v] == 0.0) {
                // A node without weights costs no inner product and always
                // sends the point to its first child.
                out[l] = 0.0;
                p = 2 * p;
            } else {
                const double* w = hyperplanes + v * rows;
                double dot = 0.0;
                for (uint64_t t = begin; t < end; ++t) dot = dot + pr[t] * w[ir[t]];
                out[l] = (norms[v] + s) - (dot + dot);
                // Ordered comparison: a NaN on either side gives bit 0.
                p = 2 * p + (dot > w[d] ? 1 : 0);
            }
            base = 2 * base;
        }
        leaf[i] = p;
    }
}

const simd_path<route_fn> all_paths[] = {
    {simd_level::plain, route_plain},
    {simd_level::sse2, route_by_subtrees},
#if defined(__x86_64__)
    {simd_level::avx2, route_by_subtrees_avx2},
#endif
};

}  // namespace

const simd_path<route_fn>* route_path_table(std::size_t* count) {
    *count = sizeof all_paths / sizeof all_paths[0];
    return all_paths;
}

const simd_path<route_fn>& chosen_route_path() { return choose_simd_path(all_paths); }

void route_points_down_tree(const sparse_columns& data, int32_t depth, const double* hyperplanes,
                            int32_t* leaf, double* levels) {
    chosen_route_path().run(data, depth, hyperplanes, leaf, levels);
}
