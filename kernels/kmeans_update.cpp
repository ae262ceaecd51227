// The update of a k-means run: the centers from the assignment, plain and
// in the blocked layout, on one thread and on several, their norms and
// their scaling to unit length.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "kmeans.h"
#include "kmeans_steps.h"

namespace kmeans_steps {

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

// dst[e] += src[e] (or w * src[e]): one cluster's column receiving a point
// whose rows are consecutive, without any indexing.
static void add_to_column(double* __restrict dst, const double* __restrict src, int64_t length) {
    for (int64_t e = 0; e < length; ++e) dst[e] += src[e];
}
static void add_to_column(double* __restrict dst, const double* __restrict src, int64_t length,
                          double w) {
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

// The first row of part `part` of `parts` when the rows are cut into
// consecutive ranges of about equal work: a row costs its stored entries
// plus k (its center elements); part `parts` begins at d.
static int32_t row_cut(const row_entries& rows, int32_t d, int32_t k, int32_t parts, int32_t part) {
    if (part <= 0) return 0;
    if (part >= parts) return d;
    auto cost = [&](int32_t r) { return rows.start[static_cast<size_t>(r)] + int64_t{r} * k; };
    return work_cut(d, parts, part, cost);
}

// Built by `parts` threads. When the rows of all parts' counts are few
// against the entries, each thread counts and then places the entries of a
// range of points, at cursors that put the ranges one after another within
// every row; otherwise each thread fills a range of rows from all the
// points. Either way every row gets its entries in point order, the same
// for every count.
void build_row_entries(thread_team& team, const sparse_columns& data, row_entries& rows,
                       int32_t parts) {
    const int64_t stored = static_cast<int64_t>(data.jc[data.n]);
    const int64_t d = data.d;
    rows.start.assign(static_cast<size_t>(d) + 1, 0);
    rows.point.allocate(static_cast<size_t>(stored));
    rows.value.allocate(static_cast<size_t>(stored));
    if (parts > 1 && parts * d <= stored) {
        // cursor[part * d + r]: first a count, then where the part's next
        // entry of row r goes.
        std::unique_ptr<int64_t[]> cursors(new int64_t[static_cast<size_t>(parts * d)]);
        int64_t* const cursor = cursors.get();
        team.run(parts, [&](int32_t part) {
            int64_t* const count = cursor + part * d;
            std::fill(count, count + d, int64_t{0});
            const index_range points = partition(data.n, parts, part);
            for (uint64_t t = data.jc[points.begin]; t < data.jc[points.end]; ++t)
                ++count[data.ir[t]];
        });
        for (int64_t r = 0; r < d; ++r) {
            int64_t at = rows.start[static_cast<size_t>(r)];
            for (int32_t part = 0; part < parts; ++part) {
                const int64_t count = cursor[part * d + r];
                cursor[part * d + r] = at;
                at += count;
            }
            rows.start[static_cast<size_t>(r) + 1] = at;
        }
        team.run(parts, [&](int32_t part) {
            int64_t* const next = cursor + part * d;
            int32_t* const point = rows.point.data();
            double* const value = rows.value.data();
            const index_range points = partition(data.n, parts, part);
            for (int64_t i = points.begin; i < points.end; ++i)
                for (uint64_t t = data.jc[i]; t < data.jc[i + 1]; ++t) {
                    const int64_t at = next[data.ir[t]]++;
                    point[at] = static_cast<int32_t>(i);
                    value[at] = data.pr[t];
                }
        });
        return;
    }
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

// load_blocked_centers on `parts` threads, each a range of blocks: every
// element is a copy, so the split changes nothing but who first touches it.
void load_blocked_centers_threaded(thread_team& team, const kmeans_blocks& blocks,
                                   const double* source, int32_t parts) {
    const int32_t k = blocks.k, block = blocks.block;
    const int64_t d = blocks.d;
    const int32_t block_count = (k + block - 1) / block;
    team.run(std::min(parts, block_count), [&](int32_t part) {
        const index_range range = partition(block_count, std::min(parts, block_count), part);
        for (int64_t b = range.begin; b < range.end; ++b) {
            const int32_t j0 = static_cast<int32_t>(b) * block;
            const int64_t width = k - j0 < block ? k - j0 : block;
            for (int64_t r = 0; r < d; ++r) {
                double* row = kmeans_block_row(blocks, j0, r, width);
                for (int64_t l = 0; l < width; ++l) row[l] = source[(j0 + l) * d + r];
            }
        }
    });
}

}  // namespace kmeans_steps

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
    kmeans_steps::compute_center_norms(d, k, centers, norms.data());
    kmeans_steps::unit_length_centers(d, k, centers, norms.data());
}
