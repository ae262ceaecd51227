#include "kmeans_chunk.h"

#include <algorithm>
#include <cstring>

#include "kmeans.h"
#include "kmeans_steps.h"
#include "threads.h"

using namespace kmeans_steps;

struct kmeans_pass_centers::held {
    int32_t d = 0, k = 0;
    const double* centers = nullptr;
    path_shape path{0, nullptr, nullptr};
    std::vector<double> norms;
    scratch_array<double> layout;
    std::vector<double> spill;
    kmeans_blocks blocks{};
};

kmeans_pass_centers::kmeans_pass_centers(int32_t d, int32_t k, const double* centers)
    : parts(new held) {
    held& h = *parts;
    h.d = d;
    h.k = k;
    h.centers = centers;
    h.path = chosen_path_shape();
    thread_team team(active_thread_count() - 1);
    // The centers' threads, as a run's update takes them.
    const int64_t center_count = static_cast<int64_t>(d) * k;
    const int32_t center_parts =
        std::min(threads_for_work(center_count, current_grains().update), k);
    h.norms.resize(static_cast<size_t>(k));
    compute_center_norms_threaded(team, d, k, centers, h.norms.data(), center_parts);
    if (h.path.block > 0) {
        h.layout.allocate(static_cast<size_t>(center_count));
        h.blocks = place_blocks(d, k, h.path.block, h.layout.data(), h.spill);
        load_blocked_centers_threaded(team, h.blocks, centers, center_parts);
    }
}

kmeans_pass_centers::~kmeans_pass_centers() = default;
int32_t kmeans_pass_centers::d() const { return parts->d; }
int32_t kmeans_pass_centers::k() const { return parts->k; }
const double* kmeans_pass_centers::centers() const { return parts->centers; }

void kmeans_chunk_nearest(const sparse_columns& data, const kmeans_pass_centers& centers,
                          int32_t* best_cluster, double* best_distance, double* point_norms,
                          const stop_poll* stop) {
    const kmeans_pass_centers::held& h = *centers.parts;
    const int32_t n = data.n;
    const int64_t stored = static_cast<int64_t>(data.jc[n]);
    const kmeans_grains grains = current_grains();
    thread_team team(active_thread_count() - 1);
    const int32_t point_parts = threads_for_work(stored + n, grains.update);
    scratch_array<double> own_norms;
    if (!point_norms) {
        own_norms.allocate(static_cast<size_t>(n));
        point_norms = own_norms.data();
    }
    scratch_array<uint8_t> row_flags;
    if (h.path.block > 0) row_flags.allocate(static_cast<size_t>(n));
    team.run(point_parts, [&](int32_t part) {
        const index_range points = partition(n, point_parts, part);
        for (int64_t i = points.begin; i < points.end; ++i)
            point_norms[i] = column_sum_of_squares(data, i);
        if (h.path.block > 0)
            mark_rows(data, row_flags.data(), static_cast<int32_t>(points.begin),
                      static_cast<int32_t>(points.end));
    });
    assignment_pass(team, h.path, data, h.k, clusters_per_round(data, h.k, grains.round),
                    grains.pass, h.centers, h.blocks, h.norms.data(), point_norms, row_flags.data(),
                    best_distance, best_cluster, stop);
}

double kmeans_chunk_pass(const sparse_columns& data, const kmeans_pass_centers& centers,
                         const double* weight, int32_t* assignment, int32_t* best_cluster,
                         double* best_distance, double* change, int64_t* counts,
                         kmeans_sparse_sums& sums, double* weight_sums, const stop_poll* stop) {
    const int32_t k = centers.k();
    std::vector<double> point_norms(static_cast<size_t>(data.n));
    kmeans_chunk_nearest(data, centers, best_cluster, best_distance, point_norms.data(), stop);
    keep_own_unless_strictly_nearer(data, k, centers.centers(), point_norms.data(),
                                    centers.parts->norms.data(), assignment, best_cluster,
                                    best_distance);
    *change = 0.0;
    const double loss =
        apply_pass_moves(data.n, weight, best_cluster, best_distance, assignment, change);
    std::fill(counts, counts + k, int64_t{0});
    for (int32_t i = 0; i < data.n; ++i)
        if (!weight || weight[i] > 0.0) ++counts[assignment[i]];
    kmeans_chunk_sums(data, k, weight, assignment, sums, weight_sums);
    return loss;
}

void kmeans_chunk_sums(const sparse_columns& data, int32_t k, const double* weight,
                       const int32_t* assignment, kmeans_sparse_sums& sums, double* weight_sums) {
    const int32_t n = data.n;
    std::fill(weight_sums, weight_sums + k, 0.0);
    for (int32_t i = 0; i < n; ++i) weight_sums[assignment[i]] += weight ? weight[i] : 1.0;
    // The members of every cluster in point order (a counting sort).
    std::vector<int32_t> first(static_cast<size_t>(k) + 1, 0), members(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) ++first[static_cast<size_t>(assignment[i]) + 1];
    for (int32_t j = 0; j < k; ++j) first[j + 1] += first[j];
    {
        std::vector<int32_t> next(first.begin(), first.end() - 1);
        for (int32_t i = 0; i < n; ++i) members[next[assignment[i]]++] = i;
    }
    // Each part a range of clusters: every element its own sum, so any split
    // gives the same bits. A part adds a cluster's members into a row of d
    // that it clears only where they wrote.
    const int64_t stored = static_cast<int64_t>(data.jc[n]);
    const int32_t parts = std::min(threads_for_work(stored + n, current_grains().update), k);
    std::vector<kmeans_sparse_sums> pieces(static_cast<size_t>(parts));
    thread_team team(parts - 1);
    team.run(parts, [&](int32_t part) {
        const index_range clusters = partition(k, parts, part);
        kmeans_sparse_sums& out = part == 0 ? sums : pieces[static_cast<size_t>(part)];
        out.starts.assign(1, 0);
        out.features.clear();
        out.values.clear();
        std::vector<double> row(static_cast<size_t>(data.d));
        std::vector<uint8_t> touched(static_cast<size_t>(data.d), 0);
        std::vector<int32_t> written;
        for (int64_t j = clusters.begin; j < clusters.end; ++j) {
            written.clear();
            for (int32_t m = first[j]; m < first[j + 1]; ++m) {
                const int32_t i = members[m];
                const double w = weight ? weight[i] : 1.0;
                for (uint64_t t = data.jc[i]; t < data.jc[i + 1]; ++t) {
                    const int32_t r = static_cast<int32_t>(data.ir[t]);
                    if (!touched[r]) {
                        touched[r] = 1;
                        row[r] = 0.0;
                        written.push_back(r);
                    }
                    if (weight)
                        row[r] += w * data.pr[t];
                    else
                        row[r] += data.pr[t];
                }
            }
            std::sort(written.begin(), written.end());
            for (const int32_t r : written) {
                touched[r] = 0;
                if (row[r] != 0.0) {
                    out.features.push_back(r);
                    out.values.push_back(row[r]);
                }
            }
            out.starts.push_back(static_cast<int32_t>(out.features.size()));
        }
    });
    for (int32_t part = 1; part < parts; ++part) {
        const kmeans_sparse_sums& piece = pieces[static_cast<size_t>(part)];
        const int32_t base = sums.starts.back();
        for (size_t j = 1; j < piece.starts.size(); ++j)
            sums.starts.push_back(base + piece.starts[j]);
        sums.features.insert(sums.features.end(), piece.features.begin(), piece.features.end());
        sums.values.insert(sums.values.end(), piece.values.begin(), piece.values.end());
    }
}

void kmeans_chunk_centers(int32_t d, int32_t k, const double* sums, const double* weight_sums,
                          bool unit, double* centers) {
    std::copy(sums, sums + static_cast<size_t>(d) * static_cast<size_t>(k), centers);
    centers_from_sums(d, k, centers, weight_sums);
    if (unit) centers_to_unit_length(d, k, centers);
}
