#include "treeroute.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <new>

// The node count 2^k - 1; pow is exact for powers of two.
static int32_t count_nodes(int32_t k) { return static_cast<int32_t>(std::pow(2.0, k)) - 1; }

void run_hcluster_predict_plain(int n, int d, unsigned long* ir, unsigned long* jc, double* pr,
                                int k, int* leaf, double* H, double* levels) {
    // A negative depth has no node count; beyond 30 the count leaves 32 bits.
    // Either way nothing is written.
    if (k < 0 || k > 30) throw std::bad_alloc();
    const int32_t m = count_nodes(k);
    const int64_t rows = static_cast<int64_t>(d) + 1;

    std::unique_ptr<double[]> norms(new double[m]());
    for (int32_t v = 0; v < m; ++v) {
        const double* w = H + v * rows;
        double norm = 0.0;
        for (int32_t r = 0; r < d; ++r) norm = norm + w[r] * w[r];
        norms[v] = norm;
    }

    for (int32_t i = 0; i < n; ++i) {
        const uint64_t begin = jc[i];
        const uint64_t end = jc[i + 1];
        double s = 0.0;
        for (uint64_t t = begin; t < end; ++t) s = s + pr[t] * pr[t];

        int32_t p = 0;
        int32_t base = 1;
        double* out = levels + static_cast<int64_t>(i) * k;
        for (int32_t l = 0; l < k; ++l) {
            const int32_t v = base - 1 + p;
            if (norms[v] == 0.0) {
                // A node without weights costs no inner product and always
                // sends the point to its first child.
                out[l] = 0.0;
                p = 2 * p;
            } else {
                const double* w = H + v * rows;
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

// The faster paths, in treeroute_subtrees.cpp; the second needs AVX2.
void run_hcluster_predict_subtrees(int n, int d, unsigned long* ir, unsigned long* jc, double* pr,
                                  int k, int* leaf, double* H, double* levels);
void run_hcluster_predict_subtrees_avx2(int n, int d, unsigned long* ir, unsigned long* jc,
                                      double* pr, int k, int* leaf, double* H, double* levels);

namespace {

struct path_registry {
    hcluster_path paths[4];
    int count;
};

path_registry find_paths() {
    path_registry found{};
    found.paths[found.count++] = hcluster_path{"plain", run_hcluster_predict_plain};
    found.paths[found.count++] = hcluster_path{"subtrees", run_hcluster_predict_subtrees};
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        found.paths[found.count++] =
            hcluster_path{"subtrees_avx2", run_hcluster_predict_subtrees_avx2};
    return found;
}

const path_registry& registry() {
    static const path_registry paths = find_paths();
    return paths;
}

}  // namespace

const hcluster_path* list_hcluster_paths(int* count) {
    *count = registry().count;
    return registry().paths;
}

const hcluster_path& chosen_hcluster_path() {
    return registry().paths[registry().count - 1];
}

void run_hcluster_predict(int n, int d, unsigned long* ir, unsigned long* jc, double* pr, int k,
                          int* leaf, double* H, double* levels) {
    static const hcluster_predict_fn route = chosen_hcluster_path().route;
    route(n, d, ir, jc, pr, k, leaf, H, levels);
}
