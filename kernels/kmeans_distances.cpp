#include "kmeans_distances.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "kmeans_points.h"
#include "threads.h"

namespace {

// Least multiply-adds worth a thread of their own.
constexpr int64_t distance_grain = int64_t{1} << 20;

// Multiply-adds of all_distances between two stop polls.
constexpr int64_t default_distance_block_work = int64_t{1} << 26;
std::atomic<int64_t> distance_block_work{default_distance_block_work};

// Each center's sum of squares, in feature order, on threads by clusters.
void center_norms_on_threads(int32_t d, int32_t k, const double* centers, double* norms) {
    const int32_t parts =
        std::min<int64_t>(threads_for_work(static_cast<int64_t>(d) * k, distance_grain), k);
    run_parts(parts, [&](int32_t part) {
        const index_range range = partition(k, parts, part);
        for (int64_t j = range.begin; j < range.end; ++j)
            norms[j] = sum_of_squares(centers + static_cast<size_t>(j) * static_cast<size_t>(d), d);
    });
}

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
    // When the stored rows carry most of the center's norm the difference
    // cancels: then the squares of the other rows are added one by one
    // (rows in increasing order; otherwise the difference stands).
    if (covered > 0.5 * center_norm) {
        double direct = 0.0;
        int64_t r = 0;
        bool ordered = true;
        for (uint64_t t = data.jc[i]; t < data.jc[i + 1] && ordered; ++t) {
            const int64_t row = static_cast<int64_t>(data.ir[t]);
            ordered = row >= r;
            for (; r < row; ++r) direct += center[r] * center[r];
            r = row + 1;
        }
        for (; ordered && r < data.d; ++r) direct += center[r] * center[r];
        if (ordered) rest = direct;
    }
    return rest + stored;
}

namespace {

// cluster_sums on either kind of points: every point's distance on threads,
// then the sums in point order on the calling thread.
template <class Points>
void sums_of_distances(const Points& data, int32_t k, const double* weight,
                       const int32_t* assignment, const double* centers, double* sums,
                       double* terms) {
    const int32_t n = data.n;
    const size_t d = static_cast<size_t>(data.d);
    std::vector<double> center_norms(static_cast<size_t>(k));
    center_norms_on_threads(data.d, k, centers, center_norms.data());
    const int32_t parts =
        std::min<int64_t>(threads_for_work(stored_entries(data) + n, distance_grain), n);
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

}  // namespace

void cluster_sums(const sparse_columns& data, int32_t k, const double* weight,
                  const int32_t* assignment, const double* centers, double* sums, double* terms) {
    sums_of_distances(data, k, weight, assignment, centers, sums, terms);
}

void cluster_sums(const strided_points& data, int32_t k, const double* weight,
                  const int32_t* assignment, const double* centers, double* sums, double* terms) {
    sums_of_distances(data, k, weight, assignment, centers, sums, terms);
}

void all_distances(const sparse_columns& data, int32_t k, const double* centers, double* distances,
                   const stop_poll* stop) {
    const int32_t n = data.n;
    const size_t d = static_cast<size_t>(data.d);
    std::vector<double> center_norms(static_cast<size_t>(k));
    center_norms_on_threads(data.d, k, centers, center_norms.data());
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
