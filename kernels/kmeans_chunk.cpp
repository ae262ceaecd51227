#include "kmeans_chunk.h"

#include <algorithm>

#include "kmeans.h"

double kmeans_chunk_pass(const sparse_columns& data, int32_t k, const double* centers,
                         const double* weight, int32_t* assignment, int32_t* best_cluster,
                         double* best_distance, double* change, int64_t* counts, double* sums,
                         double* weight_sums, const stop_poll* stop) {
    assign_nearest(data, k, centers, best_cluster, best_distance, stop);
    keep_own_unless_strictly_nearer(data, k, centers, assignment, best_cluster, best_distance);
    *change = 0.0;
    const double loss =
        apply_pass_moves(data.n, weight, best_cluster, best_distance, assignment, change);
    std::fill(counts, counts + k, int64_t{0});
    for (int32_t i = 0; i < data.n; ++i)
        if (!weight || weight[i] > 0.0) ++counts[assignment[i]];
    cluster_member_sums(data, k, weight, assignment, sums, weight_sums);
    return loss;
}

void kmeans_chunk_centers(int32_t d, int32_t k, const double* sums, const double* weight_sums,
                          bool unit, double* centers) {
    std::copy(sums, sums + static_cast<size_t>(d) * static_cast<size_t>(k), centers);
    centers_from_sums(d, k, centers, weight_sums);
    if (unit) centers_to_unit_length(d, k, centers);
}
