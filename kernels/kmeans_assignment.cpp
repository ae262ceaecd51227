// The assignment pass of a k-means run: every point's nearest center, on
// the plain path or a blocked one, by rounds of clusters and on threads.
#include <algorithm>
#include <atomic>
#include <limits>
#include <vector>

#include "kmeans_dense_steps.h"
#include "kmeans_steps.h"

namespace kmeans_steps {

// A distance must be strictly below this to make a cluster the best one:
// every number qualifies, +inf and NaN do not.
constexpr double no_cluster_distance = std::numeric_limits<double>::infinity();

// Rounds of an assignment pass are whole multiples of this many clusters,
// a multiple of every path's block, so the rounds are the same on every path.
constexpr int32_t round_granule = 64;

// The plain pass: every point against every column-major center, one dot at
// a time, exactly as the algorithm is written. This piece takes points
// [i_begin, i_end) against clusters [j_begin, j_end), carrying on from the
// best of the earlier clusters unless j_begin is 0.
static void assign_plain(const sparse_columns& data, const double* centers,
                         const double* center_norms, const double* point_norms,
                         double* best_distances, int32_t* best_clusters, int32_t i_begin,
                         int32_t i_end, int32_t j_begin, int32_t j_end) {
    const size_t d = static_cast<size_t>(data.d);
    for (int32_t i = i_begin; i < i_end; ++i) {
        int32_t best = j_begin == 0 ? -1 : best_clusters[i];
        double best_distance = j_begin == 0 ? no_cluster_distance : best_distances[i];
        for (int32_t j = j_begin; j < j_end; ++j) {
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
        best_distances[i] = best_distance;
        best_clusters[i] = best;
    }
}

void mark_rows(const sparse_columns& data, uint8_t* flags, int32_t i_begin, int32_t i_end) {
    for (int32_t i = i_begin; i < i_end; ++i) {
        const uint64_t begin = data.jc[i], length = data.jc[i + 1] - begin;
        uint8_t f = 0;
        if (i > 0) {
            const uint64_t previous = data.jc[i - 1];
            if (begin - previous == length &&
                (length == 0 ||
                 std::memcmp(data.ir + previous, data.ir + begin, length * sizeof(uint64_t)) == 0))
                f |= kmeans_same_rows_as_previous;
        }
        bool consecutive = true;
        for (uint64_t e = 1; consecutive && e < length; ++e)
            consecutive = data.ir[begin + e] == data.ir[begin] + e;
        if (consecutive) f |= kmeans_consecutive_rows;
        flags[i] = f;
    }
}

// Chunks of points per part of an assignment pass on several threads.
constexpr int32_t chunks_per_part = 8;

// The clusters of a round whose work per cluster is `per_cluster`.
static int32_t clusters_for_work(int64_t per_cluster, int32_t k, int64_t round_work) {
    int64_t clusters = per_cluster > 0 ? (round_work + per_cluster - 1) / per_cluster : k;
    clusters = (clusters + round_granule - 1) / round_granule * round_granule;
    return clusters < k ? static_cast<int32_t>(clusters) : k;
}

int32_t clusters_per_round(const sparse_columns& data, int32_t k, int64_t round_work) {
    return clusters_for_work(static_cast<int64_t>(data.jc[data.n]) + data.n, k, round_work);
}

int32_t clusters_per_round(const strided_points& data, int32_t k, int64_t round_work) {
    return clusters_for_work((static_cast<int64_t>(data.d) + 1) * data.n, k, round_work);
}

// One assignment pass: for points [0, n) the best of clusters [0, k) into
// best_distances and best_clusters (-1 where none qualifies), each range of
// points then handed to `finish`. The centers are `centers` (column-major)
// on the plain path, `blocks` otherwise.
void assignment_pass(thread_team& team, const path_shape path, const sparse_columns& data,
                     int32_t k, int32_t round_clusters, int64_t min_pass_work_per_thread,
                     const double* centers, const kmeans_blocks& blocks, const double* center_norms,
                     const double* point_norms, const uint8_t* row_flags, double* best_distances,
                     int32_t* best_clusters, const stop_poll* stop, pass_finish finish) {
    const int32_t n = data.n;
    const int64_t stored = static_cast<int64_t>(data.jc[n]);
    // The pass, in rounds of clusters, each round split by points. With
    // several parts the points go in chunks, each part taking the next
    // chunk when done with one, so a part slowed down by other work on
    // the machine holds up no other; a point's results do not depend on
    // which part takes it.
    // On several threads a blocked pass goes one block at a time, all
    // threads on the same block: the often used rows of the block's centers
    // then stay in each thread's cache from one chunk of points to the next,
    // as they do on one thread.
    for (int32_t j_begin = 0; j_begin < k; j_begin += round_clusters) {
        if (j_begin > 0) stop_if_requested(stop);
        const int32_t j_end = k - j_begin > round_clusters ? j_begin + round_clusters : k;
        const int32_t parts =
            std::min(threads_for_work((stored + n) * (j_end - j_begin), min_pass_work_per_thread),
                     n);
        const int32_t chunks = parts > 1 ? std::min(n, parts * chunks_per_part) : 1;
        const int32_t step = parts > 1 && path.block > 0 ? path.block : j_end - j_begin;
        for (int32_t s_begin = j_begin; s_begin < j_end; s_begin += step) {
            const int32_t s_end = j_end - s_begin > step ? s_begin + step : j_end;
            std::atomic<int32_t> next_chunk{0};
            team.run(parts, [&](int32_t) {
                for (int32_t chunk = next_chunk.fetch_add(1, std::memory_order_relaxed);
                     chunk < chunks; chunk = next_chunk.fetch_add(1, std::memory_order_relaxed)) {
                    const index_range points = partition(n, chunks, chunk);
                    const int32_t i_begin = static_cast<int32_t>(points.begin);
                    const int32_t i_end = static_cast<int32_t>(points.end);
                    if (path.block == 0) {
                        assign_plain(data, centers, center_norms, point_norms, best_distances,
                                     best_clusters, i_begin, i_end, s_begin, s_end);
                    } else {
                        const kmeans_pass_args args{data,          blocks,    center_norms,
                                                    point_norms,   row_flags, best_distances,
                                                    best_clusters, i_begin,   i_end,
                                                    s_begin,       s_end};
                        path.assign(args);
                    }
                    if (s_end == k) finish(i_begin, i_end);
                }
            });
        }
    }
}

// Dense points go in rounds of points instead, each round against every
// cluster, so that a pass reads the points once; a round is as much work as
// a round of clusters (about n * round_clusters / k points), and the stop
// poll is asked between them. A point's result is the same in any round.
void assignment_pass(thread_team& team, const path_shape path, const strided_points& data,
                     int32_t k, int32_t round_clusters, int64_t min_pass_work_per_thread,
                     const double* centers, const kmeans_blocks& blocks, const double* center_norms,
                     const double* point_norms, const uint8_t* row_flags, double* best_distances,
                     int32_t* best_clusters, const stop_poll* stop, pass_finish finish) {
    const int32_t n = data.n;
    const int64_t round_points =
        std::max<int64_t>(1, static_cast<int64_t>(n) * round_clusters / std::max(k, 1));
    const int64_t per_point = (static_cast<int64_t>(data.d) + 1) * k;
    for (int64_t p_begin = 0; p_begin < n; p_begin += round_points) {
        if (p_begin > 0) stop_if_requested(stop);
        const int32_t count = static_cast<int32_t>(std::min<int64_t>(round_points, n - p_begin));
        const int32_t parts =
            std::min(threads_for_work(per_point * count, min_pass_work_per_thread), count);
        const int32_t chunks = parts > 1 ? std::min(count, parts * chunks_per_part) : 1;
        std::atomic<int32_t> next_chunk{0};
        team.run(parts, [&](int32_t) {
            for (int32_t chunk = next_chunk.fetch_add(1, std::memory_order_relaxed); chunk < chunks;
                 chunk = next_chunk.fetch_add(1, std::memory_order_relaxed)) {
                const index_range points = partition(count, chunks, chunk);
                const int32_t i_begin = static_cast<int32_t>(p_begin + points.begin);
                const int32_t i_end = static_cast<int32_t>(p_begin + points.end);
                assign_piece(path, data, centers, blocks, center_norms, point_norms, row_flags,
                             best_distances, best_clusters, i_begin, i_end, 0, k);
                finish(i_begin, i_end);
            }
        });
    }
}

}  // namespace kmeans_steps
