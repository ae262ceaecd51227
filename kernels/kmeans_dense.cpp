// The steps of a k-means run and the figures of a clustering on dense
// strided points (kmeans_dense.h): the update's sums, the plain pass, the
// sums of distances and the distances of every point to every center. The
// Lloyd loop, the fit and the seeding are the code of the compressed
// columns, which reads a point through kmeans_points.h.
#include <algorithm>
#include <cmath>
#include <vector>

#include "kmeans_dense.h"
#include "kmeans_dense_steps.h"
#include "kmeans_distances.h"
#include "kmeans_points.h"
#include "threads.h"

namespace {

// Least work worth a thread of its own in the figures of a clustering.
constexpr int64_t figure_grain = int64_t{1} << 20;

// Multiply-adds of all_distances between two stop polls.
constexpr int64_t distance_block_work = int64_t{1} << 26;

// Points to take first and features inside, or features first: whichever
// of the two walks through memory in the smaller steps.
bool points_outside(const strided_points& data) { return data.feature_stride <= data.point_stride; }

// Each center's sum of squares, in feature order, on threads by clusters.
void center_norms_of(int32_t d, int32_t k, const double* centers, double* norms) {
    const int32_t parts =
        std::min<int64_t>(threads_for_work(static_cast<int64_t>(d) * k, figure_grain), k);
    run_parts(parts, [&](int32_t part) {
        const index_range range = partition(k, parts, part);
        for (int64_t j = range.begin; j < range.end; ++j)
            norms[j] = sum_of_squares(centers + j * static_cast<int64_t>(d), d);
    });
}

// Where element r of cluster j lies: in column-major centers (d*k) or in
// the blocked layout. For r below straight(j) it is
// base[column[j] + r * step[j]]; the rest (the spilled rows of the last
// block) lie in the spill array.
struct element_places {
    double* base;
    const kmeans_blocks* blocks;  // nullptr: column-major at base
    int64_t d;
    int32_t last = 0;  // the first cluster of the last block
    std::vector<int64_t> column, step;

    element_places(double* centers, int64_t d, int32_t k)
        : base(centers),
          blocks(nullptr),
          d(d),
          last(k),
          column(static_cast<size_t>(k)),
          step(static_cast<size_t>(k), 1) {
        for (int32_t j = 0; j < k; ++j) column[static_cast<size_t>(j)] = j * d;
    }
    explicit element_places(const kmeans_blocks& b)
        : base(b.start),
          blocks(&b),
          d(b.d),
          last((b.k - 1) / b.block * b.block),
          column(static_cast<size_t>(b.k)),
          step(static_cast<size_t>(b.k)) {
        for (int32_t j = 0; j < b.k; ++j) {
            const int32_t j0 = j - j % b.block;
            column[static_cast<size_t>(j)] = j0 * b.d + (j - j0);
            step[static_cast<size_t>(j)] = b.k - j0 < b.block ? b.k - j0 : b.block;
        }
    }
    int64_t straight(int32_t j) const { return blocks && j >= last ? blocks->spill_row : d; }
    double& at(int32_t j, int64_t r) const {
        const int64_t w = step[static_cast<size_t>(j)];
        if (r >= straight(j)) return blocks->spill[(r - blocks->spill_row) * w + (j - last)];
        return base[column[static_cast<size_t>(j)] + r * w];
    }
};

// Adds (weight times) every point's features [r_begin, r_end) to its
// cluster's elements, the points in point order for every element.
void add_points(const strided_points& data, const double* weight, const int32_t* assignment,
                int64_t r_begin, int64_t r_end, const element_places& places) {
    const int32_t n = data.n;
    const int64_t feature_stride = data.feature_stride, point_stride = data.point_stride;
    if (points_outside(data)) {
        for (int32_t i = 0; i < n; ++i) {
            const int32_t j = assignment[i];
            const double* x = data.point(i);
            const double w = weight ? weight[i] : 1.0;
            double* element = places.base + places.column[static_cast<size_t>(j)];
            const int64_t step = places.step[static_cast<size_t>(j)];
            const int64_t split = std::min(r_end, places.straight(j));
            int64_t r = r_begin;
            if (weight) {
                for (; r < split; ++r) element[r * step] += w * x[r * feature_stride];
                for (; r < r_end; ++r) places.at(j, r) += w * x[r * feature_stride];
            } else {
                for (; r < split; ++r) element[r * step] += x[r * feature_stride];
                for (; r < r_end; ++r) places.at(j, r) += x[r * feature_stride];
            }
        }
        return;
    }
    std::vector<double*> row(places.column.size());
    for (int64_t r = r_begin; r < r_end; ++r) {
        for (size_t j = 0; j < row.size(); ++j) row[j] = &places.at(static_cast<int32_t>(j), r);
        double* const* const rows = row.data();
        const double* x = data.values + r * feature_stride;
        if (weight) {
            for (int32_t i = 0; i < n; ++i) *rows[assignment[i]] += weight[i] * x[i * point_stride];
        } else {
            for (int32_t i = 0; i < n; ++i) *rows[assignment[i]] += x[i * point_stride];
        }
    }
}

// The elements of features [r_begin, r_end) of every cluster: cleared, or
// divided by the cluster's weight sum.
void clear_rows(const element_places& places, int64_t r_begin, int64_t r_end) {
    for (size_t j = 0; j < places.column.size(); ++j)
        for (int64_t r = r_begin; r < r_end; ++r) places.at(static_cast<int32_t>(j), r) = 0.0;
}
void divide_rows(const element_places& places, int64_t r_begin, int64_t r_end,
                 const double* weight_sums) {
    for (size_t j = 0; j < places.column.size(); ++j)
        for (int64_t r = r_begin; r < r_end; ++r)
            places.at(static_cast<int32_t>(j), r) /= weight_sums[j];
}

}  // namespace

namespace kmeans_steps {

void compute_centers(const strided_points& data, int32_t k, const double* weight,
                     const int32_t* assignment, double* centers, double* weight_sums) {
    cluster_member_sums(data, k, weight, assignment, centers, weight_sums);
    centers_from_sums(data.d, k, centers, weight_sums);
}

void compute_blocked_centers(const strided_points& data, const double* weight,
                             const int32_t* assignment, const uint8_t*, double*, int64_t, double*,
                             const kmeans_blocks& blocks, double* weight_sums) {
    const element_places places(blocks);
    compute_weight_sums(data.n, blocks.k, weight, assignment, weight_sums);
    clear_rows(places, 0, data.d);
    add_points(data, weight, assignment, 0, data.d, places);
    divide_rows(places, 0, data.d, weight_sums);
}

void compute_centers_threaded(thread_team& team, const strided_points& data, int32_t k,
                              const double* weight, const int32_t* assignment, const row_entries&,
                              double* centers, const double* weight_sums, int32_t parts) {
    const element_places places(centers, data.d, k);
    team.run(parts, [&](int32_t part) {
        const index_range rows = partition(data.d, parts, part);
        clear_rows(places, rows.begin, rows.end);
        add_points(data, weight, assignment, rows.begin, rows.end, places);
        divide_rows(places, rows.begin, rows.end, weight_sums);
    });
}

void compute_blocked_centers_threaded(thread_team& team, const strided_points& data,
                                      const double* weight, const int32_t* assignment,
                                      const row_entries&, const kmeans_blocks& blocks,
                                      const double* weight_sums, int32_t parts) {
    const element_places places(blocks);
    team.run(parts, [&](int32_t part) {
        const index_range rows = partition(data.d, parts, part);
        clear_rows(places, rows.begin, rows.end);
        add_points(data, weight, assignment, rows.begin, rows.end, places);
        divide_rows(places, rows.begin, rows.end, weight_sums);
    });
}

void assign_piece(const path_shape& path, const strided_points& data, const double* centers,
                  const kmeans_blocks& blocks, const double* center_norms,
                  const double* point_norms, const uint8_t*, double* best_distances,
                  int32_t* best_clusters, int32_t i_begin, int32_t i_end, int32_t j_begin,
                  int32_t j_end) {
    if (path.block > 0) {
        const kmeans_dense_pass_args args{data,           blocks,        center_norms, point_norms,
                                          best_distances, best_clusters, i_begin,      i_end,
                                          j_begin,        j_end};
        path.assign_dense(args);
        return;
    }
    const int64_t d = data.d;
    for (int32_t i = i_begin; i < i_end; ++i) {
        int32_t best = j_begin == 0 ? -1 : best_clusters[i];
        double best_distance = j_begin == 0 ? __builtin_inf() : best_distances[i];
        for (int32_t j = j_begin; j < j_end; ++j) {
            const double* center = centers + j * d;
            const double dot = point_dot(data, i, [&](int64_t r) { return center[r]; });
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

}  // namespace kmeans_steps

void cluster_member_sums(const strided_points& data, int32_t k, const double* weight,
                         const int32_t* assignment, double* sums, double* weight_sums) {
    const element_places places(sums, data.d, k);
    kmeans_steps::compute_weight_sums(data.n, k, weight, assignment, weight_sums);
    clear_rows(places, 0, data.d);
    add_points(data, weight, assignment, 0, data.d, places);
}

// As on a compressed column: the stored entries are the values other than 0.
double entry_distance(const strided_points& data, int32_t i, const double* center,
                      double center_norm) {
    const double* x = data.point(i);
    const int64_t step = data.feature_stride;
    double stored = 0.0, covered = 0.0;
    for (int64_t r = 0; r < data.d; ++r) {
        const double v = x[r * step];
        if (v == 0.0) continue;
        const double c = center[r];
        const double difference = v - c;
        stored += difference * difference;
        covered += c * c;
    }
    double rest = center_norm - covered;
    if (rest < 0.0) rest = 0.0;
    if (covered > 0.5 * center_norm) {
        double direct = 0.0;
        for (int64_t r = 0; r < data.d; ++r)
            if (x[r * step] == 0.0) direct += center[r] * center[r];
        rest = direct;
    }
    return rest + stored;
}

void cluster_sums(const strided_points& data, int32_t k, const double* weight,
                  const int32_t* assignment, const double* centers, double* sums, double* terms) {
    const int32_t n = data.n;
    const int64_t d = data.d;
    std::vector<double> center_norms(static_cast<size_t>(k));
    center_norms_of(data.d, k, centers, center_norms.data());
    const int32_t parts = std::min<int64_t>(threads_for_work((d + 1) * n, figure_grain), n);
    run_parts(parts, [&](int32_t part) {
        const index_range range = partition(n, parts, part);
        for (int64_t i = range.begin; i < range.end; ++i) {
            const int32_t j = assignment[i];
            const double distance = entry_distance(data, static_cast<int32_t>(i), centers + j * d,
                                                   center_norms[static_cast<size_t>(j)]);
            terms[i] = weight ? weight[i] * distance : distance;
        }
    });
    for (int32_t j = 0; j < k; ++j) sums[j] = 0.0;
    for (int32_t i = 0; i < n; ++i) sums[assignment[i]] += terms[i];
}

void all_distances(const strided_points& data, int32_t k, const double* centers, double* distances,
                   const stop_poll* stop) {
    const int32_t n = data.n;
    const int64_t d = data.d;
    std::vector<double> center_norms(static_cast<size_t>(k));
    center_norms_of(data.d, k, centers, center_norms.data());
    const int64_t per_point = (d + 1) * k;
    const int64_t block = std::max<int64_t>(1, distance_block_work / per_point);
    for (int64_t first = 0; first < n; first += block) {
        stop_if_requested(stop);
        const int64_t count = std::min<int64_t>(block, n - first);
        const int32_t parts =
            std::min<int64_t>(threads_for_work(count * per_point, figure_grain), count);
        run_parts(parts, [&](int32_t part) {
            const index_range range = partition(count, parts, part);
            for (int64_t i = first + range.begin; i < first + range.end; ++i)
                for (int32_t j = 0; j < k; ++j)
                    distances[i + int64_t{j} * n] =
                        entry_distance(data, static_cast<int32_t>(i), centers + j * d,
                                       center_norms[static_cast<size_t>(j)]);
        });
    }
}

void points_as_centers(const strided_points& data, int32_t k, const int32_t* chosen,
                       double* centers) {
    const int64_t d = data.d;
    const int32_t parts =
        static_cast<int32_t>(std::min<int64_t>(threads_for_work(d * k, int64_t{1} << 19), k));
    run_parts(parts, [&](int32_t part) {
        const index_range clusters = partition(k, parts, part);
        for (int64_t j = clusters.begin; j < clusters.end; ++j)
            // A zero is +0, as in the centers from a compressed column.
            for_each_entry(data, chosen[j],
                           [&](int64_t r, double x) { centers[j * d + r] = x != 0.0 ? x : 0.0; });
    });
}
