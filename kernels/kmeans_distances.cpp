#include "kmeans_distances.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "threads.h"

namespace {

// Least multiply-adds worth a thread of their own.
constexpr int64_t distance_grain = int64_t{1} << 20;

// Multiply-adds of all_distances between two stop polls.
constexpr int64_t default_distance_block_work = int64_t{1} << 26;
std::atomic<int64_t> distance_block_work{default_distance_block_work};

}  // namespace

double entry_distance(const sparse_columns& data, int32_t i, const double* center,
                      double center_norm) {
    double stored = 0.0, covered = 0.0;
    for (uint64_t t = data.jc[i]; t < data.jc[i + 1]; ++t) {
        const double c = center[data.ir[t]];
        const double difference = data.pr[t] - c;
        stored += difference * difference;
        covered += c * c;
    }
    // The squares of the coordinates the point does not store: never below
    // 0 in exact arithmetic, so a rounding below 0 is taken as 0.
    double rest = center_norm - covered;
    if (rest < 0.0) rest = 0.0;
    return rest + stored;
}

void cluster_sums(const sparse_columns& data, int32_t k, const double* weight,
                  const int32_t* assignment, const double* centers, double* sums, double* terms) {
    const int32_t n = data.n;
    const size_t d = static_cast<size_t>(data.d);
    std::vector<double> center_norms(static_cast<size_t>(k));
    for (int32_t j = 0; j < k; ++j)
        center_norms[static_cast<size_t>(j)] =
            sum_of_squares(centers + static_cast<size_t>(j) * d, data.d);
    const int32_t parts =
        std::min<int64_t>(threads_for_work(static_cast<int64_t>(data.jc[n]) + n, distance_grain),
                          n);
    run_parts(parts, [&](int32_t part) {
        const index_range range = partition(n, parts, part);
        for (int64_t i = range.begin; i < range.end; ++i) {
            const double distance =
                entry_distance(data, static_cast<int32_t>(i),
                               centers + static_cast<size_t>(assignment[i]) * d,
                               center_norms[static_cast<size_t>(assignment[i])]);
            terms[i] = weight ? weight[i] * distance : distance;
        }
    });
    for (int32_t j = 0; j < k; ++j) sums[j] = 0.0;
    for (int32_t i = 0; i < n; ++i) sums[assignment[i]] += terms[i];
}

void all_distances(const sparse_columns& data, int32_t k, const double* centers, double* distances,
                   const stop_poll* stop) {
    const int32_t n = data.n;
    const size_t d = static_cast<size_t>(data.d);
    std::vector<double> center_norms(static_cast<size_t>(k));
    for (int32_t j = 0; j < k; ++j)
        center_norms[static_cast<size_t>(j)] =
            sum_of_squares(centers + static_cast<size_t>(j) * d, data.d);
    const int64_t block_work = distance_block_work.load(std::memory_order_relaxed);
    for (int32_t first = 0; first < n;) {
        stop_if_requested(stop);
        // The block: points from `first` on until their work, (stored
        // entries + 1) * k each, reaches block_work; at least one point.
        int64_t work = 0;
        int32_t end = first;
        while (end < n && (end == first || work < block_work)) {
            work += (static_cast<int64_t>(data.jc[end + 1] - data.jc[end]) + 1) * k;
            ++end;
        }
        const int32_t count = end - first;
        const int32_t parts = std::min<int64_t>(threads_for_work(work, distance_grain), count);
        run_parts(parts, [&](int32_t part) {
            const index_range range = partition(count, parts, part);
            for (int64_t i = first + range.begin; i < first + range.end; ++i)
                for (int32_t j = 0; j < k; ++j)
                    distances[static_cast<size_t>(i) +
                              static_cast<size_t>(j) * static_cast<size_t>(n)] =
                        entry_distance(data, static_cast<int32_t>(i),
                                       centers + static_cast<size_t>(j) * d,
                                       center_norms[static_cast<size_t>(j)]);
        });
        first = end;
    }
}

void set_distance_block_work(int64_t work) {
    distance_block_work.store(work > 0 ? work : default_distance_block_work,
                              std::memory_order_relaxed);
}
