#include "kmeans.h"

#include <cstdlib>
#include <limits>
#include <vector>

namespace {

// A distance must be strictly below this to make a cluster the best one.
constexpr double no_cluster_distance = 1e15;

// Centers from the assignment: the (weighted) sum of each cluster's members,
// divided by the cluster's weight sum. A cluster of weight 0 gets 0/0 = NaN.
void compute_centers(const sparse_columns& data, int32_t k, const double* weight,
                     const int32_t* assignment, double* centers, double* weight_sums) {
    const size_t d = static_cast<size_t>(data.d);
    for (size_t e = 0; e < d * static_cast<size_t>(k); ++e) centers[e] = 0.0;
    for (int32_t j = 0; j < k; ++j) weight_sums[j] = 0.0;
    for (int32_t i = 0; i < data.n; ++i) {
        double* center = centers + static_cast<size_t>(assignment[i]) * d;
        if (weight) {
            const double w = weight[i];
            for (uint64_t t = data.jc[i]; t < data.jc[i + 1]; ++t)
                center[data.ir[t]] += w * data.pr[t];
            weight_sums[assignment[i]] += w;
        } else {
            for (uint64_t t = data.jc[i]; t < data.jc[i + 1]; ++t)
                center[data.ir[t]] += data.pr[t];
            weight_sums[assignment[i]] += 1.0;
        }
    }
    for (int32_t j = 0; j < k; ++j) {
        double* center = centers + static_cast<size_t>(j) * d;
        for (size_t r = 0; r < d; ++r) center[r] /= weight_sums[j];
    }
}

}  // namespace

double run_kmeans(const sparse_columns& data, int32_t k, int32_t maxiter, const double* weight,
                  int32_t* assignment, double* centers, print_fn print) {
    const int32_t n = data.n;
    const size_t d = static_cast<size_t>(data.d);

    double total_weight = 0.0;
    if (weight) {
        for (int32_t i = 0; i < n; ++i) total_weight += weight[i];
    } else {
        total_weight = static_cast<double>(n);
    }

    std::vector<double> point_norms(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        double norm = 0.0;
        for (uint64_t t = data.jc[i]; t < data.jc[i + 1]; ++t) norm += data.pr[t] * data.pr[t];
        point_norms[i] = norm;
    }

    for (int32_t i = 0; i < n; ++i) assignment[i] = std::rand() % k;

    std::vector<double> weight_sums(static_cast<size_t>(k));
    std::vector<double> center_norms(static_cast<size_t>(k));
    std::vector<int32_t> counts(static_cast<size_t>(k));
    double loss = std::numeric_limits<double>::quiet_NaN();

    for (int32_t it = 0; it < maxiter; ++it) {
        print("iter %d\n", it);
        compute_centers(data, k, weight, assignment, centers, weight_sums.data());

        for (int32_t j = 0; j < k; ++j) {
            const double* center = centers + static_cast<size_t>(j) * d;
            double norm = 0.0;
            for (size_t r = 0; r < d; ++r) norm += center[r] * center[r];
            center_norms[j] = norm;
        }

        double change = 0.0;
        loss = 0.0;
        for (int32_t i = 0; i < n; ++i) {
            int32_t best = -1;
            double best_distance = no_cluster_distance;
            for (int32_t j = 0; j < k; ++j) {
                const double* center = centers + static_cast<size_t>(j) * d;
                double dot = 0.0;
                for (uint64_t t = data.jc[i]; t < data.jc[i + 1]; ++t)
                    dot += data.pr[t] * center[data.ir[t]];
                const double distance = (point_norms[i] - (dot + dot)) + center_norms[j];
                if (distance < best_distance) {
                    best = j;
                    best_distance = distance;
                }
            }
            if (best < 0) continue;  // no cluster qualifies: keep the current one
            const double w = weight ? weight[i] : 1.0;
            if (best != assignment[i]) {
                assignment[i] = best;
                change += w;
            }
            loss += weight ? best_distance * w : best_distance;
        }

        for (int32_t j = 0; j < k; ++j) counts[j] = 0;
        for (int32_t i = 0; i < n; ++i) ++counts[assignment[i]];

        // Give each empty cluster one random point from a cluster of two or
        // more. With k <= n such a donor always exists.
        for (int32_t j = 0; j < k; ++j) {
            if (counts[j] != 0) continue;
            for (;;) {
                const int32_t p = std::rand() % n;
                if (counts[assignment[p]] < 2) continue;
                --counts[assignment[p]];
                ++counts[j];
                assignment[p] = j;
                break;
            }
        }

        print("Loss: %lf\n", loss);
        if (total_weight * 1e-10 > change) break;
    }

    compute_centers(data, k, weight, assignment, centers, weight_sums.data());
    return loss;
}
