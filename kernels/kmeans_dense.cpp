// The steps of a k-means run and the figures of a clustering on dense
// strided points (kmeans_dense.h): the update's sums, the plain pass, the
// sums of distances and the distances of every point to every center. The
// Lloyd loop, the fit and the seeding are the code of the compressed
// columns, which reads a point through kmeans_points.h.
#include <algorithm>
#include <cmath>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// dst[e] += src[e] (or w * src[e]) over a run of consecutive elements: the
// same IEEE operation per element, so vector instructions give its bits
// (two elements at a time in the SSE2 registers every x86-64 has; the
// compiler does not vectorize the loop by itself at this file's level).
void add_run(double* __restrict dst, const double* __restrict src, int64_t count) {
    int64_t e = 0;
#if defined(__SSE2__)
    for (; e + 2 <= count; e += 2)
        _mm_storeu_pd(dst + e, _mm_add_pd(_mm_loadu_pd(dst + e), _mm_loadu_pd(src + e)));
#endif
    for (; e < count; ++e) dst[e] += src[e];
}
void add_run(double* __restrict dst, const double* __restrict src, int64_t count, double w) {
    int64_t e = 0;
#if defined(__SSE2__)
    const __m128d weight = _mm_set1_pd(w);
    for (; e + 2 <= count; e += 2)
        _mm_storeu_pd(dst + e,
                      _mm_add_pd(_mm_loadu_pd(dst + e), _mm_mul_pd(weight, _mm_loadu_pd(src + e))));
#endif
    for (; e < count; ++e) dst[e] += w * src[e];
}

// Where the sums of a threaded update lie: element (j, r) at
// j * cluster_step + r * feature_step. Column-major (cluster_step d,
// feature_step 1) when a point's features lie side by side, so that each
// point adds one run; feature-major (1, k) otherwise, so that each part's
// features are rows of their own, which no other part writes.
struct sums_layout {
    int64_t cluster_step, feature_step;
};
sums_layout column_major(int64_t d) { return sums_layout{d, 1}; }
sums_layout sums_layout_for(const strided_points& data, int32_t k) {
    return points_outside(data) ? column_major(data.d) : sums_layout{1, k};
}

// Adds (weight times) every point's features [r_begin, r_end) to its
// cluster's elements of `sums` (d*k, laid out as `layout` says), the points
// in point order for every element.
void add_points(const strided_points& data, const double* weight, const int32_t* assignment,
                int64_t r_begin, int64_t r_end, double* sums, sums_layout layout) {
    const int32_t n = data.n;
    const int64_t d = layout.cluster_step, step = layout.feature_step;
    const int64_t feature_stride = data.feature_stride, point_stride = data.point_stride;
    const int64_t count = r_end - r_begin;
    if (step == 1) {
        for (int32_t i = 0; i < n; ++i) {
            double* column = sums + assignment[i] * d + r_begin;
            const double* x = data.point(i) + r_begin * feature_stride;
            if (feature_stride == 1) {
                if (weight)
                    add_run(column, x, count, weight[i]);
                else
                    add_run(column, x, count);
            } else if (weight) {
                for (int64_t r = 0; r < count; ++r) column[r] += weight[i] * x[r * feature_stride];
            } else {
                for (int64_t r = 0; r < count; ++r) column[r] += x[r * feature_stride];
            }
        }
        return;
    }
    for (int64_t r = r_begin; r < r_end; ++r) {
        double* row = sums + r * step;
        const double* x = data.values + r * feature_stride;
        if (weight) {
            for (int32_t i = 0; i < n; ++i)
                row[assignment[i] * d] += weight[i] * x[i * point_stride];
        } else {
            for (int32_t i = 0; i < n; ++i) row[assignment[i] * d] += x[i * point_stride];
        }
    }
}

// Features [r_begin, r_end) of every cluster's column-major sums (d*k)
// cleared, or divided by the cluster's weight sum into the working centers
// at `places`.
void clear_sums(double* sums, sums_layout layout, int32_t k, int64_t r_begin, int64_t r_end) {
    for (int32_t j = 0; j < k; ++j)
        for (int64_t r = r_begin; r < r_end; ++r)
            sums[j * layout.cluster_step + r * layout.feature_step] = 0.0;
}
void divide_sums(const double* sums, sums_layout layout, const element_places& places,
                 int64_t r_begin, int64_t r_end, const double* weight_sums) {
    for (size_t j = 0; j < places.column.size(); ++j)
        for (int64_t r = r_begin; r < r_end; ++r)
            places.at(static_cast<int32_t>(j), r) =
                sums[static_cast<int64_t>(j) * layout.cluster_step + r * layout.feature_step] /
                weight_sums[j];
}

// Points ahead of the one being added whose rows the update fetches.
constexpr int32_t fetch_ahead = 4;

// The threaded update of points whose features lie side by side: each part
// takes a range of clusters, whole columns of the column-major sums, and
// reads only the points of those clusters, each in one run, still in point
// order; the ranges hold about equal numbers of points. The centers'
// elements are then those of divide_sums.
void update_by_clusters(thread_team& team, const strided_points& data, const double* weight,
                        const int32_t* assignment, int32_t k, double* sums,
                        const element_places& places, const double* weight_sums, int32_t parts) {
    const int64_t d = data.d;
    parts = std::min(parts, k);
    std::vector<int64_t> first(static_cast<size_t>(parts) + 1, k);
    {
        std::vector<int64_t> count(static_cast<size_t>(k), 0);
        for (int32_t i = 0; i < data.n; ++i) ++count[static_cast<size_t>(assignment[i])];
        int64_t seen = 0;
        int32_t part = 0;
        first[0] = 0;
        for (int32_t j = 0; j < k && part + 1 < parts; ++j) {
            seen += count[static_cast<size_t>(j)] + 1;
            if (seen * parts >= (int64_t{data.n} + k) * (part + 1)) first[++part] = j + 1;
        }
    }
    team.run(parts, [&](int32_t part) {
        const int64_t j_begin = first[static_cast<size_t>(part)];
        const int64_t j_end = first[static_cast<size_t>(part) + 1];
        if (j_begin >= j_end) return;
        for (int64_t e = j_begin * d; e < j_end * d; ++e) sums[e] = 0.0;
        // The part's points, in point order: since the part skips the
        // others' points, the rows of the next few of its own are fetched
        // ahead, found by a scout that runs ahead through the assignment
        // (`ahead` of them lie after point i, before the scout).
        const auto own = [&](int32_t i) {
            return assignment[i] >= j_begin && assignment[i] < j_end;
        };
        int32_t scout = 0, ahead = 0;
        for (int32_t i = 0; i < data.n; ++i) {
            if (!own(i)) continue;
            if (data.feature_stride == 1) {
                if (scout <= i) {
                    scout = i + 1;
                    ahead = 0;
                } else {
                    --ahead;
                }
                for (; ahead < fetch_ahead && scout < data.n; ++scout) {
                    if (!own(scout)) continue;
                    const char* row = reinterpret_cast<const char*>(data.point(scout));
                    for (int64_t byte = 0; byte < d * 8; byte += 64) __builtin_prefetch(row + byte);
                    ++ahead;
                }
            }
            const int32_t j = assignment[i];
            double* column = sums + j * d;
            const double* x = data.point(i);
            if (data.feature_stride == 1) {
                if (weight)
                    add_run(column, x, d, weight[i]);
                else
                    add_run(column, x, d);
            } else {
                for (int64_t r = 0; r < d; ++r)
                    column[r] += (weight ? weight[i] : 1.0) * x[r * data.feature_stride];
            }
        }
        for (int64_t j = j_begin; j < j_end; ++j)
            for (int64_t r = 0; r < d; ++r)
                places.at(static_cast<int32_t>(j), r) = sums[j * d + r] / weight_sums[j];
    });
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
    const int64_t d = data.d;
    std::vector<double> sums(static_cast<size_t>(d) * static_cast<size_t>(blocks.k));
    const sums_layout layout = sums_layout_for(data, blocks.k);
    compute_weight_sums(data.n, blocks.k, weight, assignment, weight_sums);
    clear_sums(sums.data(), layout, blocks.k, 0, d);
    add_points(data, weight, assignment, 0, d, sums.data(), layout);
    divide_sums(sums.data(), layout, places, 0, d, weight_sums);
}

void compute_centers_threaded(thread_team& team, const strided_points& data, int32_t k,
                              const double* weight, const int32_t* assignment, const row_entries&,
                              double* centers, const double* weight_sums, int32_t parts) {
    const element_places places(centers, data.d, k);
    if (points_outside(data)) {
        // The column-major sums are formed in the centers themselves.
        update_by_clusters(team, data, weight, assignment, k, centers, places, weight_sums, parts);
        return;
    }
    const sums_layout layout = sums_layout_for(data, k);
    std::vector<double> scratch(static_cast<size_t>(data.d) * static_cast<size_t>(k));
    double* sums = scratch.data();
    team.run(parts, [&](int32_t part) {
        const index_range rows = partition(data.d, parts, part);
        clear_sums(sums, layout, k, rows.begin, rows.end);
        add_points(data, weight, assignment, rows.begin, rows.end, sums, layout);
        divide_sums(sums, layout, places, rows.begin, rows.end, weight_sums);
    });
}

void compute_blocked_centers_threaded(thread_team& team, const strided_points& data,
                                      const double* weight, const int32_t* assignment,
                                      const row_entries&, const kmeans_blocks& blocks,
                                      const double* weight_sums, int32_t parts) {
    const element_places places(blocks);
    const int64_t d = data.d;
    // The sums in a layout of their own, then turned into the blocks.
    std::vector<double> sums(static_cast<size_t>(d) * static_cast<size_t>(blocks.k));
    if (points_outside(data)) {
        update_by_clusters(team, data, weight, assignment, blocks.k, sums.data(), places,
                           weight_sums, parts);
        return;
    }
    const sums_layout layout = sums_layout_for(data, blocks.k);
    team.run(parts, [&](int32_t part) {
        const index_range rows = partition(d, parts, part);
        clear_sums(sums.data(), layout, blocks.k, rows.begin, rows.end);
        add_points(data, weight, assignment, rows.begin, rows.end, sums.data(), layout);
        divide_sums(sums.data(), layout, places, rows.begin, rows.end, weight_sums);
    });
}

void assign_piece(const path_shape& path, const strided_points& data, const double* centers,
                  const kmeans_blocks& blocks, const double* center_norms, const double*,
                  const uint8_t*, double* best_distances, int32_t* best_clusters, int32_t i_begin,
                  int32_t i_end, int32_t j_begin, int32_t j_end) {
    if (path.block > 0) {
        const kmeans_dense_pass_args args{data,           blocks,        center_norms,
                                          best_distances, best_clusters, i_begin,
                                          i_end,          j_begin,       j_end};
        path.assign_dense(args);
        return;
    }
    const int64_t d = data.d;
    for (int32_t i = i_begin; i < i_end; ++i) {
        const double norm = point_sum_of_squares(data, i);
        int32_t best = j_begin == 0 ? -1 : best_clusters[i];
        double best_distance = j_begin == 0 ? __builtin_inf() : best_distances[i];
        for (int32_t j = j_begin; j < j_end; ++j) {
            const double* center = centers + j * d;
            const double dot = point_dot(data, i, [&](int64_t r) { return center[r]; });
            const double distance = (norm - (dot + dot)) + center_norms[j];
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
    kmeans_steps::compute_weight_sums(data.n, k, weight, assignment, weight_sums);
    clear_sums(sums, column_major(data.d), k, 0, data.d);
    add_points(data, weight, assignment, 0, data.d, sums, column_major(data.d));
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
