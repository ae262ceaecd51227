#include "kmeans_reference.h"

#include <cmath>

namespace {

// The centers of the clusters that `assignment` gives, with `wsum` (k
// doubles) as the weight sums: each point's entries added in storage order,
// then every coordinate divided by its cluster's weight sum.
void compute_centers(const sparse_columns& data, int32_t k, const double* weight,
                     const int32_t* assignment, double* centers, double* wsum) {
    const int32_t n = data.n;
    const int32_t d = data.d;
    const uint64_t* jc = data.jc;
    const uint64_t* ir = data.ir;
    const double* pr = data.pr;
    for (int32_t e = 0; e < k * d; e++) centers[e] = 0.0;
    for (int32_t j = 0; j < k; j++) wsum[j] = 0.0;
    for (int32_t i = 0; i < n; i++) {
        int32_t j = assignment[i];
        for (int32_t t = (int32_t)jc[i]; t < (int32_t)jc[i + 1]; t++) {
            if (weight != nullptr)
                centers[j * d + (int32_t)ir[t]] =
                    centers[j * d + (int32_t)ir[t]] + weight[i] * pr[t];
            else
                centers[j * d + (int32_t)ir[t]] = centers[j * d + (int32_t)ir[t]] + pr[t];
        }
        if (weight != nullptr)
            wsum[j] = wsum[j] + weight[i];
        else
            wsum[j] = wsum[j] + 1.0;
    }
    for (int32_t j = 0; j < k; j++)
        for (int32_t r = 0; r < d; r++) centers[j * d + r] = centers[j * d + r] / wsum[j];
}

}  // namespace

double reference_kmeans(const sparse_columns& data, int32_t k, int32_t maxiter,
                        const double* weight, int32_t* assignment, double* centers,
                        reference_print_fn print, double* best_distances, int (*draw)()) {
    const int32_t n = data.n;
    const int32_t d = data.d;
    const uint64_t* jc = data.jc;
    const uint64_t* ir = data.ir;
    const double* pr = data.pr;

    double W = 0.0;
    if (weight != nullptr) {
        for (int32_t i = 0; i < n; i++) W = W + weight[i];
    } else {
        W = (double)n;
    }

    double* norm = new double[n > 0 ? n : 1];
    for (int32_t i = 0; i < n; i++) {
        norm[i] = 0.0;
        for (int32_t t = (int32_t)jc[i]; t < (int32_t)jc[i + 1]; t++)
            norm[i] = norm[i] + pr[t] * pr[t];
    }

    for (int32_t i = 0; i < n; i++) assignment[i] = draw() % k;

    double* wsum = new double[k];
    double* cnorm = new double[k];
    int32_t* count = new int32_t[k];
    double loss = NAN;

    for (int32_t it = 0; it < maxiter; it++) {
        print("iter %d\n", it);

        compute_centers(data, k, weight, assignment, centers, wsum);

        for (int32_t j = 0; j < k; j++) {
            cnorm[j] = 0.0;
            for (int32_t r = 0; r < d; r++)
                cnorm[j] = cnorm[j] + centers[j * d + r] * centers[j * d + r];
        }

        double change = 0.0;
        loss = 0.0;
        for (int32_t i = 0; i < n; i++) {
            int32_t best = -1;
            double bestd = INFINITY;
            for (int32_t j = 0; j < k; j++) {
                double dot = 0.0;
                for (int32_t t = (int32_t)jc[i]; t < (int32_t)jc[i + 1]; t++)
                    dot = dot + pr[t] * centers[j * d + (int32_t)ir[t]];
                double dist = (norm[i] - (dot + dot)) + cnorm[j];
                if (dist < bestd) {
                    bestd = dist;
                    best = j;
                }
            }
            if (best_distances != nullptr) best_distances[i] = bestd;
            if (best == -1) continue;
            if (best != assignment[i]) {
                assignment[i] = best;
                if (weight != nullptr)
                    change = change + weight[i];
                else
                    change = change + 1.0;
            }
            if (weight != nullptr)
                loss = loss + bestd * weight[i];
            else
                loss = loss + bestd;
        }

        for (int32_t j = 0; j < k; j++) count[j] = 0;
        for (int32_t i = 0; i < n; i++) count[assignment[i]] = count[assignment[i]] + 1;

        for (int32_t j = 0; j < k; j++) {
            if (count[j] != 0) continue;
            while (true) {
                int32_t p = draw() % n;
                if (count[assignment[p]] < 2) continue;
                count[assignment[p]] = count[assignment[p]] - 1;
                count[j] = count[j] + 1;
                assignment[p] = j;
                break;
            }
        }

        print("Loss: %lf\n", loss);
        if (W * 1e-10 > change) break;
    }

    compute_centers(data, k, weight, assignment, centers, wsum);

    delete[] norm;
    delete[] wsum;
    delete[] cnorm;
    delete[] count;
    return loss;
}
