#include "kmeans.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "kmeans_layout.h"
#include "kmeans_paths.h"
#include "stop.h"
#include "threads.h"

namespace {

// A distance must be strictly below this to make a cluster the best one:
// every number qualifies, +inf and NaN do not.
constexpr double no_cluster_distance = std::numeric_limits<double>::infinity();

// Centers from the assignment: the (weighted) sum of each cluster's members,
// divided by the cluster's weight sum. A cluster of weight 0 gets 0/0 = NaN.
// Column-major: coordinate r of center j is element j*d + r.
void compute_centers(const sparse_columns& data, int32_t k, const double* weight,
                     const int32_t* assignment, double* centers, double* weight_sums) {
    cluster_member_sums(data, k, weight, assignment, centers, weight_sums);
    centers_from_sums(data.d, k, centers, weight_sums);
}

void compute_center_norms(int32_t d, int32_t k, const double* centers, double* center_norms) {
    for (int32_t j = 0; j < k; ++j) {
        center_norms[j] =
            sum_of_squares(centers + static_cast<size_t>(j) * static_cast<size_t>(d), d);
    }
}

// The plain pass: every point against every column-major center, one dot at
// a time, exactly as the algorithm is written. This piece takes points
// [i_begin, i_end) against clusters [j_begin, j_end), carrying on from the
// best of the earlier clusters unless j_begin is 0.
void assign_plain(const sparse_columns& data, const double* centers, const double* center_norms,
                  const double* point_norms, double* best_distances, int32_t* best_clusters,
                  int32_t i_begin, int32_t i_end, int32_t j_begin, int32_t j_end) {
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

// dst[e] += src[e] (or w * src[e]): one cluster's column receiving a point
// whose rows are consecutive, without any indexing.
void add_to_column(double* __restrict dst, const double* __restrict src, int64_t length) {
    for (int64_t e = 0; e < length; ++e) dst[e] += src[e];
}
void add_to_column(double* __restrict dst, const double* __restrict src, int64_t length, double w) {
    for (int64_t e = 0; e < length; ++e) dst[e] += w * src[e];
}

// The layout of kmeans_layout.h for this centers array: its first 64-byte
// boundary, and the rows of the last block that then overhang the array, in
// `spill` (at most block + 6 doubles).
kmeans_blocks place_blocks(int32_t d, int32_t k, int32_t block, double* centers,
                           std::vector<double>& spill) {
    const int32_t last = (k - 1) / block * block;
    const int64_t width = k - last;
    // Only the last block may overhang; when it is smaller than the shift,
    // the layout stays where the array starts.
    const uintptr_t address = reinterpret_cast<uintptr_t>(centers);
    int64_t shift = address % sizeof(double) == 0 ? (64 - address % 64) % 64 / 8 : 0;
    if (shift > d * width) shift = 0;
    // Rows r of the last block fit while shift + last*d + (r+1)*width <= d*k.
    int64_t spill_row = d - (shift + width - 1) / width;
    if (spill_row < 0) spill_row = 0;
    spill.assign(static_cast<size_t>((d - spill_row) * width), 0.0);
    return kmeans_blocks{centers + shift, spill.data(), spill_row, d, k, block};
}

// The same centers as compute_centers, in the blocked layout. Every element
// receives the same additions in the same order (points in index order), so
// the values are the same bits; only their places differ.
//
// Two ways to the same sums. When the widest block (min(block, k)*d doubles)
// fits in the scratch, the sums are formed column-major in the array, where a
// point with consecutive rows adds to one contiguous stretch, and each block
// is then turned around through the scratch, last block first (a block's
// place begins up to 7 doubles after its column-major stretch and so reaches
// into the next block's). Otherwise every stored entry goes straight to its
// place in the blocks.
void compute_blocked_centers(const sparse_columns& data, const double* weight,
                             const int32_t* assignment, const uint8_t* row_flags, double* scratch,
                             int64_t scratch_size, double* centers, const kmeans_blocks& blocks,
                             double* weight_sums) {
    const int64_t d = data.d;
    const int32_t k = blocks.k, block = blocks.block;
    auto width_of = [&](int32_t j0) -> int64_t { return k - j0 < block ? k - j0 : block; };
    for (int64_t e = 0; e < d * k; ++e) centers[e] = 0.0;
    const int64_t spilled = (d - blocks.spill_row) * width_of((k - 1) / block * block);
    for (int64_t e = 0; e < spilled; ++e) blocks.spill[e] = 0.0;
    for (int32_t j = 0; j < k; ++j) weight_sums[j] = 0.0;
    if (d * (k < block ? k : block) <= scratch_size) {
        for (int32_t i = 0; i < data.n; ++i) {
            const int32_t j = assignment[i];
            double* center = centers + j * d;
            const int64_t begin = static_cast<int64_t>(data.jc[i]);
            const int64_t length = static_cast<int64_t>(data.jc[i + 1]) - begin;
            if (length > 0 && (row_flags[i] & kmeans_consecutive_rows)) {
                double* first = center + static_cast<int64_t>(data.ir[begin]);
                if (weight)
                    add_to_column(first, data.pr + begin, length, weight[i]);
                else
                    add_to_column(first, data.pr + begin, length);
            } else if (weight) {
                for (int64_t t = begin; t < begin + length; ++t)
                    center[data.ir[t]] += weight[i] * data.pr[t];
            } else {
                for (int64_t t = begin; t < begin + length; ++t) center[data.ir[t]] += data.pr[t];
            }
            weight_sums[j] += weight ? weight[i] : 1.0;
        }
        for (int32_t j0 = (k - 1) / block * block; j0 >= 0; j0 -= block) {
            const int64_t width = width_of(j0);
            const double* columns = centers + j0 * d;
            for (int64_t e = 0; e < d * width; ++e) scratch[e] = columns[e];
            for (int64_t r = 0; r < d; ++r) {
                double* row = kmeans_block_row(blocks, j0, r, width);
                for (int64_t l = 0; l < width; ++l) row[l] = scratch[l * d + r];
            }
        }
    } else {
        for (int32_t i = 0; i < data.n; ++i) {
            const int32_t j = assignment[i];
            const int32_t j0 = j - j % block;
            const int64_t width = width_of(j0);
            const double w = weight ? weight[i] : 1.0;
            const bool last = j0 + block >= k;
            double* lane = blocks.start + j0 * d + (j - j0);
            for (uint64_t t = data.jc[i]; t < data.jc[i + 1]; ++t) {
                const int64_t r = static_cast<int64_t>(data.ir[t]);
                double* element = last && r >= blocks.spill_row
                                      ? blocks.spill + (r - blocks.spill_row) * width + (j - j0)
                                      : lane + r * width;
                if (weight)
                    *element += w * data.pr[t];
                else
                    *element += data.pr[t];
            }
            weight_sums[j] += w;
        }
    }
    for (int32_t j0 = 0; j0 < k; j0 += block) {
        const int64_t width = width_of(j0);
        for (int64_t r = 0; r < d; ++r) {
            double* row = kmeans_block_row(blocks, j0, r, width);
            for (int64_t l = 0; l < width; ++l) row[l] /= weight_sums[j0 + l];
        }
    }
}

// Each cluster's norm still adds its squares in feature order, one lane per
// cluster, row by row.
void compute_blocked_center_norms(const kmeans_blocks& blocks, double* center_norms) {
    const int32_t k = blocks.k, block = blocks.block;
    for (int32_t j = 0; j < k; ++j) center_norms[j] = 0.0;
    for (int32_t j0 = 0; j0 < k; j0 += block) {
        const int64_t width = k - j0 < block ? k - j0 : block;
        double* norms = center_norms + j0;
        for (int64_t r = 0; r < blocks.d; ++r) {
            const double* row = kmeans_block_row(blocks, j0, r, width);
            for (int64_t l = 0; l < width; ++l) norms[l] += row[l] * row[l];
        }
    }
}

// ---- Threads ---------------------------------------------------------------
//
// Every threaded step splits by what it writes, so its results do not depend
// on how it is split: the per-point steps (norms, row flags, the assignment
// pass) by points, the center sums and divisions by rows (through the
// entries sorted by row, so each element still takes its points' terms in
// point order), the center norms by clusters. The weight sums,
// loss, the change measure, the counts, the repair and every draw stay on the
// calling thread, in point order.

// Least work worth a thread of its own: multiply-adds of the assignment pass,
// stored entries plus center elements of the update.
constexpr int64_t default_pass_grain = int64_t{1} << 22;
constexpr int64_t default_update_grain = int64_t{1} << 19;

// An assignment pass runs in rounds of about this many multiply-adds, over
// consecutive clusters, a multiple of every path's block (so the rounds are
// the same on every path); the stop poll is asked between rounds.
constexpr int64_t default_round_work = int64_t{1} << 28;
constexpr int32_t round_granule = 64;

// Set by set_kmeans_grain (tests); read once per run.
std::atomic<int64_t> pass_grain{default_pass_grain};
std::atomic<int64_t> update_grain{default_update_grain};
std::atomic<int64_t> round_work_setting{default_round_work};

// Chunks of points per part of an assignment pass on several threads.
constexpr int32_t chunks_per_part = 8;

// The widest block of any path.
constexpr int32_t max_block = 64;

int32_t clusters_per_round(const sparse_columns& data, int32_t k, int64_t round_work) {
    const int64_t per_cluster = static_cast<int64_t>(data.jc[data.n]) + data.n;
    int64_t clusters = per_cluster > 0 ? (round_work + per_cluster - 1) / per_cluster : k;
    clusters = (clusters + round_granule - 1) / round_granule * round_granule;
    return clusters < k ? static_cast<int32_t>(clusters) : k;
}

// The stored entries row by row, for the update on threads: row r holds
// entries start[r] .. start[r+1]-1, in point order (and, within a point, in
// storage order), each with its point and value. Built once per run.
struct row_entries {
    std::vector<int64_t> start;  // d + 1
    std::vector<int32_t> point;  // stored entries
    std::vector<double> value;   // stored entries
};

// The first row of part `part` of `parts` when the rows are cut into
// consecutive ranges of about equal work: a row costs its stored entries
// plus k (its center elements); part `parts` begins at d.
int32_t row_cut(const row_entries& rows, int32_t d, int32_t k, int32_t parts, int32_t part) {
    if (part <= 0) return 0;
    if (part >= parts) return d;
    auto cost = [&](int32_t r) { return rows.start[static_cast<size_t>(r)] + int64_t{r} * k; };
    const int64_t target = cost(d) / parts * part + cost(d) % parts * part / parts;
    int32_t lo = 0, hi = d;  // the first r with cost(r) >= target
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (cost(mid) < target)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Built by `parts` threads, each filling the entries of a range of rows
// from all the points in point order: every row gets the same entries in
// the same order for every count.
void build_row_entries(thread_team& team, const sparse_columns& data, row_entries& rows,
                       int32_t parts) {
    const int64_t stored = static_cast<int64_t>(data.jc[data.n]);
    rows.start.assign(static_cast<size_t>(data.d) + 1, 0);
    rows.point.resize(static_cast<size_t>(stored));
    rows.value.resize(static_cast<size_t>(stored));
    for (int64_t t = 0; t < stored; ++t) ++rows.start[static_cast<size_t>(data.ir[t]) + 1];
    for (int32_t r = 0; r < data.d; ++r) rows.start[r + 1] += rows.start[r];
    std::vector<int64_t> next(rows.start.begin(), rows.start.end() - 1);
    team.run(parts, [&](int32_t part) {
        const uint64_t r_begin = static_cast<uint64_t>(row_cut(rows, data.d, 0, parts, part));
        const uint64_t r_end = static_cast<uint64_t>(row_cut(rows, data.d, 0, parts, part + 1));
        if (r_begin == r_end) return;
        int64_t* const cursor = next.data();
        for (int32_t i = 0; i < data.n; ++i)
            for (uint64_t t = data.jc[i]; t < data.jc[i + 1]; ++t) {
                const uint64_t r = data.ir[t];
                if (r < r_begin || r >= r_end) continue;
                const int64_t at = cursor[r]++;
                rows.point[static_cast<size_t>(at)] = i;
                rows.value[static_cast<size_t>(at)] = data.pr[t];
            }
    });
}

// Each cluster's weight sum, its points in point order, as compute_centers
// forms it.
void compute_weight_sums(int32_t n, int32_t k, const double* weight, const int32_t* assignment,
                         double* weight_sums) {
    for (int32_t j = 0; j < k; ++j) weight_sums[j] = 0.0;
    for (int32_t i = 0; i < n; ++i) weight_sums[assignment[i]] += weight ? weight[i] : 1.0;
}

// compute_centers on `parts` threads, each a range of rows of every center:
// an element still receives its points' terms in point order, so the bits
// are the same. weight_sums must hold compute_weight_sums's.
void compute_centers_threaded(thread_team& team, const sparse_columns& data, int32_t k,
                              const double* weight, const int32_t* assignment,
                              const row_entries& rows, double* centers, const double* weight_sums,
                              int32_t parts) {
    const int64_t d = data.d;
    team.run(parts, [&](int32_t part) {
        const int32_t r_begin = row_cut(rows, data.d, k, parts, part);
        const int32_t r_end = row_cut(rows, data.d, k, parts, part + 1);
        for (int32_t j = 0; j < k; ++j)
            for (int32_t r = r_begin; r < r_end; ++r) centers[j * d + r] = 0.0;
        for (int32_t r = r_begin; r < r_end; ++r)
            for (int64_t e = rows.start[r]; e < rows.start[r + 1]; ++e) {
                const int32_t i = rows.point[static_cast<size_t>(e)];
                double& element = centers[assignment[i] * d + r];
                if (weight)
                    element += weight[i] * rows.value[static_cast<size_t>(e)];
                else
                    element += rows.value[static_cast<size_t>(e)];
            }
        for (int32_t j = 0; j < k; ++j)
            for (int32_t r = r_begin; r < r_end; ++r) centers[j * d + r] /= weight_sums[j];
    });
}

void compute_center_norms_threaded(thread_team& team, int32_t d, int32_t k, const double* centers,
                                   double* center_norms, int32_t parts) {
    team.run(parts, [&](int32_t part) {
        const index_range clusters = partition(k, parts, part);
        compute_center_norms(d, static_cast<int32_t>(clusters.size()), centers + clusters.begin * d,
                             center_norms + clusters.begin);
    });
}

// compute_blocked_centers on `parts` threads, each a range of rows of every
// block: the same additions in the same order per element, so the same bits.
// weight_sums must hold compute_weight_sums's.
void compute_blocked_centers_threaded(thread_team& team, const sparse_columns& data,
                                      const double* weight, const int32_t* assignment,
                                      const row_entries& rows, const kmeans_blocks& blocks,
                                      const double* weight_sums, int32_t parts) {
    const int32_t k = blocks.k, block = blocks.block;
    const int64_t d = data.d;
    auto width_of = [&](int32_t j0) -> int64_t { return k - j0 < block ? k - j0 : block; };
    // Element r of cluster j lies at start + r * width + column[j], width
    // that of its block, except in the spilled rows of the last block.
    const int32_t last = (k - 1) / block * block;
    const int64_t last_width = k - last;
    std::vector<int64_t> column(static_cast<size_t>(k));
    for (int32_t j = 0; j < k; ++j) column[j] = (j - j % block) * d + j % block;
    team.run(parts, [&](int32_t part) {
        const int32_t r_begin = row_cut(rows, data.d, k, parts, part);
        const int32_t r_end = row_cut(rows, data.d, k, parts, part + 1);
        const int64_t* const columns = column.data();
        for (int32_t r = r_begin; r < r_end; ++r) {
            for (int32_t j0 = 0; j0 < k; j0 += block) {
                const int64_t width = width_of(j0);
                double* row = kmeans_block_row(blocks, j0, r, width);
                for (int64_t l = 0; l < width; ++l) row[l] = 0.0;
            }
            const int64_t e_begin = rows.start[r], e_end = rows.start[r + 1];
            const int32_t* const points = rows.point.data();
            const double* const values = rows.value.data();
            if (r < blocks.spill_row) {
                double* const full = blocks.start + r * block;
                double* const tail = blocks.start + r * last_width;
                if (weight) {
                    for (int64_t e = e_begin; e < e_end; ++e) {
                        const int32_t i = points[e];
                        const int32_t j = assignment[i];
                        (j < last ? full : tail)[columns[j]] += weight[i] * values[e];
                    }
                } else {
                    for (int64_t e = e_begin; e < e_end; ++e) {
                        const int32_t j = assignment[points[e]];
                        (j < last ? full : tail)[columns[j]] += values[e];
                    }
                }
            } else {
                for (int64_t e = e_begin; e < e_end; ++e) {
                    const int32_t i = points[e];
                    const int32_t j = assignment[i];
                    const int32_t j0 = j - j % block;
                    double& element = kmeans_block_row(blocks, j0, r, width_of(j0))[j - j0];
                    if (weight)
                        element += weight[i] * values[e];
                    else
                        element += values[e];
                }
            }
            for (int32_t j0 = 0; j0 < k; j0 += block) {
                const int64_t width = width_of(j0);
                double* row = kmeans_block_row(blocks, j0, r, width);
                for (int64_t l = 0; l < width; ++l) row[l] /= weight_sums[j0 + l];
            }
        }
    });
}

// compute_blocked_center_norms on threads, by ranges of clusters: each norm
// still adds its squares in feature order.
void compute_blocked_center_norms_threaded(thread_team& team, const kmeans_blocks& blocks,
                                           double* center_norms, int32_t parts) {
    const int32_t k = blocks.k, block = blocks.block;
    team.run(parts, [&](int32_t part) {
        const index_range clusters = partition(k, parts, part);
        const int32_t j_begin = static_cast<int32_t>(clusters.begin);
        const int32_t j_end = static_cast<int32_t>(clusters.end);
        for (int32_t j0 = j_begin - j_begin % block; j0 < j_end; j0 += block) {
            const int64_t width = k - j0 < block ? k - j0 : block;
            const int64_t lo = std::max(j_begin, j0) - j0;
            const int64_t hi = std::min<int64_t>(j_end - j0, width);
            double norms[max_block];
            for (int64_t l = lo; l < hi; ++l) norms[l] = 0.0;
            for (int64_t r = 0; r < blocks.d; ++r) {
                const double* row = kmeans_block_row(blocks, j0, r, width);
                for (int64_t l = lo; l < hi; ++l) norms[l] += row[l] * row[l];
            }
            for (int64_t l = lo; l < hi; ++l) center_norms[j0 + l] = norms[l];
        }
    });
}

// How a path keeps and assigns its working centers: block 0 is the plain
// loop over column-major centers; otherwise the blocked layout of
// kmeans_layout.h with `assign` as the pass.
struct path_shape {
    int32_t block;
    kmeans_pass_fn assign;
};

// One assignment pass: for points [0, n) the best of clusters [0, k) into
// best_distances and best_clusters (-1 where none qualifies). The centers
// are `centers` (column-major) on the plain path, `blocks` otherwise.
void assignment_pass(thread_team& team, const path_shape path, const sparse_columns& data,
                     int32_t k, int32_t round_clusters, int64_t min_pass_work_per_thread,
                     const double* centers, const kmeans_blocks& blocks, const double* center_norms,
                     const double* point_norms, const uint8_t* row_flags, double* best_distances,
                     int32_t* best_clusters, const stop_poll* stop) {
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
                }
            });
        }
    }
}

const kmeans_settings plain_settings{};

// Each center divided by its length (a center of length 0, or NaN, is left
// as it is), column-major.
void unit_length_centers(int32_t d, int32_t k, double* centers, const double* center_norms) {
    for (int32_t j = 0; j < k; ++j) {
        const double length = std::sqrt(center_norms[j]);
        if (!(length > 0.0)) continue;
        double* center = centers + static_cast<size_t>(j) * static_cast<size_t>(d);
        for (int32_t r = 0; r < d; ++r) center[r] /= length;
    }
}

// The same in the blocked layout: the same divisions, element by element.
void unit_length_blocked_centers(const kmeans_blocks& blocks, const double* center_norms) {
    const int32_t k = blocks.k, block = blocks.block;
    for (int32_t j0 = 0; j0 < k; j0 += block) {
        const int64_t width = k - j0 < block ? k - j0 : block;
        double lengths[max_block];
        for (int64_t l = 0; l < width; ++l) lengths[l] = std::sqrt(center_norms[j0 + l]);
        for (int64_t r = 0; r < blocks.d; ++r) {
            double* row = kmeans_block_row(blocks, j0, r, width);
            for (int64_t l = 0; l < width; ++l)
                if (lengths[l] > 0.0) row[l] /= lengths[l];
        }
    }
}

// Column-major centers copied into the blocked layout.
void load_blocked_centers(const kmeans_blocks& blocks, const double* source) {
    const int32_t k = blocks.k, block = blocks.block;
    const int64_t d = blocks.d;
    for (int32_t j0 = 0; j0 < k; j0 += block) {
        const int64_t width = k - j0 < block ? k - j0 : block;
        for (int64_t r = 0; r < d; ++r) {
            double* row = kmeans_block_row(blocks, j0, r, width);
            for (int64_t l = 0; l < width; ++l) row[l] = source[(j0 + l) * d + r];
        }
    }
}

// Coordinate r of center j in the working layout of `path`.
inline double working_center(const path_shape& path, const kmeans_blocks& blocks,
                             const double* centers, int64_t d, int32_t k, int32_t j, int64_t r) {
    if (path.block == 0) return centers[j * d + r];
    const int32_t j0 = j - j % path.block;
    const int64_t width = k - j0 < path.block ? k - j0 : path.block;
    return kmeans_block_row(blocks, j0, r, width)[j - j0];
}

// The working centers, column-major, into `out` (d*k doubles).
void copy_working_centers(const path_shape& path, const kmeans_blocks& blocks,
                          const double* centers, int64_t d, int32_t k, double* out) {
    for (int32_t j = 0; j < k; ++j)
        for (int64_t r = 0; r < d; ++r)
            out[j * d + r] = working_center(path, blocks, centers, d, k, j, r);
}

// How far the working centers moved from `before` (column-major): for each
// cluster the sum of the squared coordinate differences, added in cluster
// order.
double working_center_shift(const path_shape& path, const kmeans_blocks& blocks,
                            const double* centers, int64_t d, int32_t k, const double* before) {
    double shift = 0.0;
    for (int32_t j = 0; j < k; ++j) {
        double moved = 0.0;
        for (int64_t r = 0; r < d; ++r) {
            const double difference =
                working_center(path, blocks, centers, d, k, j, r) - before[j * d + r];
            moved += difference * difference;
        }
        shift += moved;
    }
    return shift;
}

double run_on(const path_shape path, const sparse_columns& data, int32_t k, int32_t maxiter,
              const double* weight, int32_t* assignment, double* centers, const draw_source& draw,
              const print_sink& print, const stop_poll* stop, double* last_best_distances,
              const kmeans_settings& settings = plain_settings) {
    const int32_t n = data.n;
    const int64_t stored = static_cast<int64_t>(data.jc[n]);
    // The threads of every threaded step of this run, started when a step
    // first needs them and joined when the run ends (or throws).
    thread_team team(active_thread_count() - 1);

    double total_weight = 0.0;
    if (weight) {
        for (int32_t i = 0; i < n; ++i) total_weight += weight[i];
    } else {
        total_weight = static_cast<double>(n);
    }

    std::vector<double> point_norms(static_cast<size_t>(n));
    const int64_t min_pass_work_per_thread = pass_grain.load(std::memory_order_relaxed);
    const int64_t min_update_work_per_thread = update_grain.load(std::memory_order_relaxed);
    const int32_t round_clusters =
        clusters_per_round(data, k, round_work_setting.load(std::memory_order_relaxed));
    const int32_t point_parts = threads_for_work(stored + n, min_update_work_per_thread);
    team.run(point_parts, [&](int32_t part) {
        const index_range points = partition(n, point_parts, part);
        for (int64_t i = points.begin; i < points.end; ++i) {
            point_norms[static_cast<size_t>(i)] = column_sum_of_squares(data, i);
        }
    });

    if (settings.start_assignment) {
        for (int32_t i = 0; i < n; ++i) assignment[i] = settings.start_assignment[i];
    } else if (settings.start_centers) {
        // No cluster yet: the first pass moves every point.
        for (int32_t i = 0; i < n; ++i) assignment[i] = -1;
    } else {
        for (int32_t i = 0; i < n; ++i) assignment[i] = draw_next(draw) % k;
    }
    if (settings.start_centers && maxiter < 1)
        for (int32_t i = 0; i < n; ++i) assignment[i] = 0;
    if (settings.pass_losses) settings.pass_losses->clear();
    if (settings.iterations) *settings.iterations = 0;
    if (settings.converged) *settings.converged = false;

    // The update's threads, fixed for the run by its sizes.
    int32_t update_parts = std::min(threads_for_work(stored + static_cast<int64_t>(data.d) * k,
                                                     min_update_work_per_thread),
                                    std::max(data.d, 1));
    const int32_t norm_parts =
        std::min(threads_for_work(static_cast<int64_t>(data.d) * k, min_update_work_per_thread), k);
    row_entries rows;
    if (update_parts > 1) {
        // The copy of the entries is what the threads gain speed with, not
        // what the run needs: without the memory for it the update stays on
        // the calling thread.
        try {
            build_row_entries(team, data, rows, update_parts);
        } catch (const std::bad_alloc&) {
            rows = row_entries();
            update_parts = 1;
        }
    }

    std::vector<double> weight_sums(static_cast<size_t>(k));
    std::vector<double> center_norms(static_cast<size_t>(k));
    std::vector<int32_t> counts(static_cast<size_t>(k));
    std::vector<double> best_distances;
    std::vector<int32_t> best_clusters;
    std::vector<uint8_t> row_flags;
    std::vector<double> spill;
    kmeans_blocks blocks{};
    if (maxiter > 0) {
        best_distances.resize(static_cast<size_t>(n));
        best_clusters.resize(static_cast<size_t>(n));
        if (path.block > 0) {
            row_flags.resize(static_cast<size_t>(n));
            team.run(point_parts, [&](int32_t part) {
                const index_range points = partition(n, point_parts, part);
                mark_rows(data, row_flags.data(), static_cast<int32_t>(points.begin),
                          static_cast<int32_t>(points.end));
            });
            blocks = place_blocks(data.d, k, path.block, centers, spill);
        }
    }
    double loss = std::numeric_limits<double>::quiet_NaN();
    const bool shift_test = settings.shift_tolerance > 0.0 && maxiter > 1;
    std::vector<double> previous_centers;
    if (shift_test) previous_centers.resize(static_cast<size_t>(data.d) * static_cast<size_t>(k));

    for (int32_t it = 0; it < maxiter; ++it) {
        stop_if_requested(stop);
        sink_printf(print, "iter %d\n", it);
        const bool given = it == 0 && settings.start_centers != nullptr;
        if (shift_test && it > 0)
            copy_working_centers(path, blocks, centers, data.d, k, previous_centers.data());
        if (given) {
            if (path.block == 0) {
                std::memcpy(centers, settings.start_centers,
                            static_cast<size_t>(data.d) * static_cast<size_t>(k) * sizeof(double));
                compute_center_norms_threaded(team, data.d, k, centers, center_norms.data(),
                                              norm_parts);
            } else {
                load_blocked_centers(blocks, settings.start_centers);
                compute_blocked_center_norms(blocks, center_norms.data());
            }
        } else if (update_parts > 1) {
            compute_weight_sums(n, k, weight, assignment, weight_sums.data());
        }
        if (given) {
        } else if (path.block == 0) {
            if (update_parts > 1)
                compute_centers_threaded(team, data, k, weight, assignment, rows, centers,
                                         weight_sums.data(), update_parts);
            else
                compute_centers(data, k, weight, assignment, centers, weight_sums.data());
            compute_center_norms_threaded(team, data.d, k, centers, center_norms.data(),
                                          norm_parts);
        } else {
            if (update_parts > 1)
                compute_blocked_centers_threaded(team, data, weight, assignment, rows, blocks,
                                                 weight_sums.data(), update_parts);
            else
                // The best distances of the previous pass are spent by now;
                // their array serves as scratch.
                compute_blocked_centers(data, weight, assignment, row_flags.data(),
                                        best_distances.data(), n, centers, blocks,
                                        weight_sums.data());
            if (norm_parts > 1)
                compute_blocked_center_norms_threaded(team, blocks, center_norms.data(),
                                                      norm_parts);
            else
                compute_blocked_center_norms(blocks, center_norms.data());
        }
        if (settings.unit_centers && !given) {
            if (path.block == 0) {
                unit_length_centers(data.d, k, centers, center_norms.data());
                compute_center_norms_threaded(team, data.d, k, centers, center_norms.data(),
                                              norm_parts);
            } else {
                unit_length_blocked_centers(blocks, center_norms.data());
                if (norm_parts > 1)
                    compute_blocked_center_norms_threaded(team, blocks, center_norms.data(),
                                                          norm_parts);
                else
                    compute_blocked_center_norms(blocks, center_norms.data());
            }
        }

        const bool settled =
            shift_test && it > 0 &&
            working_center_shift(path, blocks, centers, data.d, k, previous_centers.data()) <=
                settings.shift_tolerance;

        assignment_pass(team, path, data, k, round_clusters, min_pass_work_per_thread, centers,
                        blocks, center_norms.data(), point_norms.data(), row_flags.data(),
                        best_distances.data(), best_clusters.data(), stop);

        // The centers stay fixed during the pass, so the moves are applied
        // afterwards, in point order, exactly as if made one point at a time.
        double change = 0.0;
        loss = apply_pass_moves(n, weight, best_clusters.data(), best_distances.data(), assignment,
                                &change);

        for (int32_t j = 0; j < k; ++j) counts[j] = 0;
        for (int32_t i = 0; i < n; ++i) ++counts[assignment[i]];

        // Give each empty cluster one random point from a cluster of two or
        // more. With k <= n such a donor always exists.
        for (int32_t j = 0; j < k; ++j) {
            if (counts[j] != 0) continue;
            if (settings.empty == kmeans_empty::drop) continue;
            if (settings.empty == kmeans_empty::error) throw kmeans_empty_cluster(it + 1, j + 1);
            if (settings.empty == kmeans_empty::singleton) {
                // The point farthest from its center, of a cluster of two or
                // more, the first on ties; a point taken is not taken again.
                int32_t far = -1;
                double far_distance = -std::numeric_limits<double>::infinity();
                for (int32_t p = 0; p < n; ++p) {
                    if (best_clusters[p] < 0 || counts[assignment[p]] < 2) continue;
                    if (best_distances[p] > far_distance) {
                        far = p;
                        far_distance = best_distances[p];
                    }
                }
                if (far < 0) continue;
                --counts[assignment[far]];
                ++counts[j];
                assignment[far] = j;
                best_clusters[far] = -1;  // spent: the pass's results are not used again
                continue;
            }
            for (;;) {
                const int32_t p = draw_next(draw) % n;
                if (counts[assignment[p]] < 2) continue;
                --counts[assignment[p]];
                ++counts[j];
                assignment[p] = j;
                break;
            }
        }

        sink_printf(print, "Loss: %lf\n", loss);
        if (settings.pass_losses) settings.pass_losses->push_back(loss);
        if (settings.iterations) *settings.iterations = it + 1;
        if (total_weight * 1e-10 > change || settled) {
            if (settings.converged) *settings.converged = true;
            break;
        }
    }

    if (last_best_distances && maxiter > 0)
        std::memcpy(last_best_distances, best_distances.data(),
                    static_cast<size_t>(n) * sizeof(double));

    if (update_parts > 1) {
        compute_weight_sums(n, k, weight, assignment, weight_sums.data());
        compute_centers_threaded(team, data, k, weight, assignment, rows, centers,
                                 weight_sums.data(), update_parts);
    } else {
        compute_centers(data, k, weight, assignment, centers, weight_sums.data());
    }
    if (settings.unit_centers) {
        compute_center_norms_threaded(team, data.d, k, centers, center_norms.data(), norm_parts);
        unit_length_centers(data.d, k, centers, center_norms.data());
    }
    return loss;
}

double run_plain(const sparse_columns& data, int32_t k, int32_t maxiter, const double* weight,
                 int32_t* assignment, double* centers, const draw_source& draw,
                 const print_sink& print, const stop_poll* stop, double* last_best_distances) {
    return run_on({0, nullptr}, data, k, maxiter, weight, assignment, centers, draw, print, stop,
                  last_best_distances);
}

#if defined(__x86_64__)
double run_avx2(const sparse_columns& data, int32_t k, int32_t maxiter, const double* weight,
                int32_t* assignment, double* centers, const draw_source& draw,
                const print_sink& print, const stop_poll* stop, double* last_best_distances) {
    return run_on({kmeans_avx2_block, assign_blocked_avx2}, data, k, maxiter, weight, assignment,
                  centers, draw, print, stop, last_best_distances);
}

double run_avx512(const sparse_columns& data, int32_t k, int32_t maxiter, const double* weight,
                  int32_t* assignment, double* centers, const draw_source& draw,
                  const print_sink& print, const stop_poll* stop, double* last_best_distances) {
    return run_on({kmeans_avx512_block, assign_blocked_avx512}, data, k, maxiter, weight,
                  assignment, centers, draw, print, stop, last_best_distances);
}
#endif

const simd_path<kmeans_path_fn> all_paths[] = {
    {simd_level::plain, run_plain},
#if defined(__x86_64__)
    {simd_level::avx2, run_avx2},
    {simd_level::avx512, run_avx512},
#endif
};

}  // namespace

void cluster_member_sums(const sparse_columns& data, int32_t k, const double* weight,
                         const int32_t* assignment, double* sums, double* weight_sums) {
    const size_t d = static_cast<size_t>(data.d);
    for (size_t e = 0; e < d * static_cast<size_t>(k); ++e) sums[e] = 0.0;
    for (int32_t j = 0; j < k; ++j) weight_sums[j] = 0.0;
    for (int32_t i = 0; i < data.n; ++i) {
        double* center = sums + static_cast<size_t>(assignment[i]) * d;
        if (weight) {
            const double w = weight[i];
            for (uint64_t t = data.jc[i]; t < data.jc[i + 1]; ++t)
                center[data.ir[t]] += w * data.pr[t];
            weight_sums[assignment[i]] += w;
        } else {
            for (uint64_t t = data.jc[i]; t < data.jc[i + 1]; ++t) center[data.ir[t]] += data.pr[t];
            weight_sums[assignment[i]] += 1.0;
        }
    }
}

void centers_from_sums(int32_t d, int32_t k, double* centers, const double* weight_sums) {
    for (int32_t j = 0; j < k; ++j) {
        double* center = centers + static_cast<size_t>(j) * static_cast<size_t>(d);
        for (int32_t r = 0; r < d; ++r) center[r] /= weight_sums[j];
    }
}

void centers_to_unit_length(int32_t d, int32_t k, double* centers) {
    std::vector<double> norms(static_cast<size_t>(k));
    compute_center_norms(d, k, centers, norms.data());
    unit_length_centers(d, k, centers, norms.data());
}

double apply_pass_moves(int32_t n, const double* weight, const int32_t* best_clusters,
                        const double* best_distances, int32_t* assignment, double* change) {
    double loss = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t best = best_clusters[i];
        if (best < 0) {  // no cluster qualifies: keep the current one
            if (assignment[i] < 0) assignment[i] = 0;
            continue;
        }
        const double w = weight ? weight[i] : 1.0;
        if (best != assignment[i]) {
            assignment[i] = best;
            *change += w;
        }
        loss += weight ? best_distances[i] * w : best_distances[i];
    }
    return loss;
}

double center_shift(int32_t d, int32_t k, const double* centers, const double* before) {
    return working_center_shift(path_shape{0, nullptr}, kmeans_blocks{}, centers, d, k, before);
}

const simd_path<kmeans_path_fn>* kmeans_path_table(std::size_t* count) {
    *count = sizeof all_paths / sizeof all_paths[0];
    return all_paths;
}

const simd_path<kmeans_path_fn>& chosen_kmeans_path() { return choose_simd_path(all_paths); }

void set_kmeans_grain(int64_t pass, int64_t update, int64_t round) {
    pass_grain.store(pass > 0 ? pass : default_pass_grain, std::memory_order_relaxed);
    update_grain.store(update > 0 ? update : default_update_grain, std::memory_order_relaxed);
    round_work_setting.store(round > 0 ? round : default_round_work, std::memory_order_relaxed);
}

double run_kmeans(const sparse_columns& data, int32_t k, int32_t maxiter, const double* weight,
                  int32_t* assignment, double* centers, const draw_source& draw,
                  const print_sink& print, const stop_poll* stop) {
    return chosen_kmeans_path().run(data, k, maxiter, weight, assignment, centers, draw, print,
                                    stop, nullptr);
}

namespace {

// The pass and layout of the path the active level chooses.
path_shape chosen_shape() {
#if defined(__x86_64__)
    const simd_level level = chosen_kmeans_path().level;
    if (level == simd_level::avx512) return {kmeans_avx512_block, assign_blocked_avx512};
    if (level == simd_level::avx2) return {kmeans_avx2_block, assign_blocked_avx2};
#endif
    return {0, nullptr};
}

}  // namespace

double run_kmeans_with(const sparse_columns& data, int32_t k, int32_t maxiter, const double* weight,
                       int32_t* assignment, double* centers, const draw_source& draw,
                       const print_sink& print, const stop_poll* stop,
                       const kmeans_settings& settings) {
    return run_on(chosen_shape(), data, k, maxiter, weight, assignment, centers, draw, print, stop,
                  nullptr, settings);
}

void assign_nearest(const sparse_columns& data, int32_t k, const double* centers, int32_t* cluster,
                    double* distance, const stop_poll* stop) {
    const path_shape path = chosen_shape();
    const int32_t n = data.n;
    const int64_t stored = static_cast<int64_t>(data.jc[n]);
    thread_team team(active_thread_count() - 1);
    const int32_t point_parts =
        threads_for_work(stored + n, update_grain.load(std::memory_order_relaxed));
    std::vector<double> point_norms(static_cast<size_t>(n));
    std::vector<uint8_t> row_flags;
    if (path.block > 0) row_flags.resize(static_cast<size_t>(n));
    team.run(point_parts, [&](int32_t part) {
        const index_range points = partition(n, point_parts, part);
        for (int64_t i = points.begin; i < points.end; ++i) {
            point_norms[static_cast<size_t>(i)] = column_sum_of_squares(data, i);
        }
        if (path.block > 0)
            mark_rows(data, row_flags.data(), static_cast<int32_t>(points.begin),
                      static_cast<int32_t>(points.end));
    });
    std::vector<double> center_norms(static_cast<size_t>(k));
    compute_center_norms(data.d, k, centers, center_norms.data());
    std::vector<double> layout, spill;
    kmeans_blocks blocks{};
    if (path.block > 0) {
        layout.resize(static_cast<size_t>(data.d) * static_cast<size_t>(k));
        blocks = place_blocks(data.d, k, path.block, layout.data(), spill);
        load_blocked_centers(blocks, centers);
    }
    assignment_pass(team, path, data, k,
                    clusters_per_round(data, k, round_work_setting.load(std::memory_order_relaxed)),
                    pass_grain.load(std::memory_order_relaxed), centers, blocks,
                    center_norms.data(), point_norms.data(), row_flags.data(), distance, cluster,
                    stop);
}
