#include "treeroute.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "threads.h"
#include "treeroute_parts.h"

void check_tree_depth(int32_t depth) {
    // A negative depth has no node count; beyond 30 the count leaves 32 bits.
    if (depth < 0 || depth > max_tree_depth)
        throw std::invalid_argument("tree depth " + std::to_string(depth) + " is outside 0.." +
                                    std::to_string(max_tree_depth));
}

namespace treeroute_detail {

namespace {

// The node count 2^depth - 1; pow is exact for powers of two.
int32_t count_nodes(int32_t depth) { return static_cast<int32_t>(std::pow(2.0, depth)) - 1; }

int64_t round_up(int64_t value, int64_t granule) {
    return (value + granule - 1) / granule * granule;
}

}  // namespace

// Work is counted in stored entries times levels (the multiply-adds of the
// inner products, a point's own norm counted as one entry) and, for the
// norms, in elements of H. A chunk is about 2^26 of work, a fraction of a
// second on one thread, so a stop is seen soon, and enough for each of 16
// threads to outweigh starting it; a thread is started from 2^17 on.
const route_tuning default_tuning = {int64_t{1} << 26, int64_t{1} << 24, int64_t{1} << 17};
route_tuning tuning = default_tuning;

void route_with(const path_parts& parts, const sparse_columns& data, int32_t depth,
                const double* hyperplanes, int32_t* leaf, double* levels, const stop_poll* stop) {
    check_tree_depth(depth);
    const int32_t n = data.n;
    const int32_t m = count_nodes(depth);
    const int64_t rows = static_cast<int64_t>(data.d) + 1;

    // The chunks, from the sizes alone. Points: a point's work is its
    // stored entries (on average) and one, at every level.
    const int64_t entries = n > 0 ? static_cast<int64_t>(data.jc[n] - data.jc[0]) : 0;
    const int64_t point_work = (entries / (n > 0 ? n : 1) + 1) * (depth > 0 ? depth : 1);
    const int64_t granule = parts.granule > 0 ? parts.granule : 1;
    int64_t chunk_points = round_up(tuning.chunk_work / point_work + 1, granule);
    if (chunk_points > n) chunk_points = n;
    const int64_t min_points = tuning.min_work_per_thread / point_work + 1;
    const int32_t point_parts =
        threads_for_work(chunk_points, min_points > granule ? min_points : granule);
    const int64_t chunk_nodes = round_up(tuning.norm_chunk_elements / rows + 1, 4);
    // Nodes go to the threads in groups of four (the norms of the faster
    // paths are formed four columns at a time).
    const int64_t node_groups = ((chunk_nodes < m ? chunk_nodes : m) + 3) / 4;
    const int32_t norm_parts =
        threads_for_work(node_groups, tuning.min_work_per_thread / (4 * rows) + 1);

    // All scratch first, so that a failure leaves every output untouched.
    const int32_t top = depth / 2;
    const bool halves = parts.finish != nullptr && depth > top;
    const int64_t subtrees = int64_t{1} << top;
    std::unique_ptr<double[]> norms(new double[m > 0 ? m : 1]());
    std::unique_ptr<int32_t[]> order(new int32_t[halves && chunk_points > 0 ? chunk_points : 1]);
    std::unique_ptr<int32_t[]> starts(new int32_t[halves ? subtrees + 1 : 1]);

    for (int64_t v0 = 0; v0 < m; v0 += chunk_nodes) {
        stop_if_requested(stop);
        const int64_t count = m - v0 < chunk_nodes ? m - v0 : chunk_nodes;
        double* const out = norms.get();
        run_parts(norm_parts, [&](int32_t part) {
            const index_range r = partition_aligned(count, norm_parts, part, 4);
            if (r.size() > 0)
                parts.norms(hyperplanes, rows, data.d, static_cast<int32_t>(v0 + r.begin),
                            static_cast<int32_t>(v0 + r.end), out);
        });
    }

    const route_job job{&data, depth, hyperplanes, norms.get(), leaf, levels};
    for (int64_t i0 = 0; i0 < n; i0 += chunk_points) {
        stop_if_requested(stop);
        const int64_t count = n - i0 < chunk_points ? n - i0 : chunk_points;
        run_parts(point_parts, [&](int32_t part) {
            const index_range r = partition_aligned(count, point_parts, part, granule);
            if (r.size() > 0)
                parts.route(job, static_cast<int32_t>(i0 + r.begin),
                            static_cast<int32_t>(i0 + r.end), halves ? top : depth);
        });
        if (!halves) continue;
        // A counting sort by subtree, stable, so each subtree's points keep
        // their storage order.
        int32_t* const s = starts.get();
        for (int64_t b = 0; b <= subtrees; ++b) s[b] = 0;
        for (int64_t i = i0; i < i0 + count; ++i) ++s[leaf[i] + 1];
        for (int64_t b = 0; b < subtrees; ++b) s[b + 1] += s[b];
        for (int64_t i = i0; i < i0 + count; ++i) order[s[leaf[i]]++] = static_cast<int32_t>(i);
        run_parts(point_parts, [&](int32_t part) {
            const index_range r = partition_aligned(count, point_parts, part, granule);
            if (r.size() > 0)
                parts.finish(job, order.get() + r.begin, static_cast<int32_t>(r.size()), top);
        });
    }
    // Once more at the end, so that a stop asked for during the last chunk
    // is not lost.
    if (n > 0) stop_if_requested(stop);
}

}  // namespace treeroute_detail

namespace {

using treeroute_detail::route_job;

// The plain path: one node after the other, one point after the other,
// each one level at a time.
void plain_norms(const double* H, int64_t rows, int32_t d, int32_t v0, int32_t v1, double* norms) {
    for (int32_t v = v0; v < v1; ++v) {
        const double* w = H + v * rows;
        double norm = 0.0;
        for (int32_t r = 0; r < d; ++r) norm = norm + w[r] * w[r];
        norms[v] = norm;
    }
}

void plain_points(const route_job& job, int32_t i0, int32_t i1, int32_t) {
    const int32_t depth = job.depth;
    const int32_t d = job.data->d;
    const int64_t rows = static_cast<int64_t>(d) + 1;
    const double* const hyperplanes = job.H;
    const double* const norms = job.norms;
    const uint64_t* ir = job.data->ir;
    const uint64_t* jc = job.data->jc;
    const double* pr = job.data->pr;
    for (int32_t i = i0; i < i1; ++i) {
        const uint64_t begin = jc[i];
        const uint64_t end = jc[i + 1];
        double s = 0.0;
        for (uint64_t t = begin; t < end; ++t) s = s + pr[t] * pr[t];

        int32_t p = 0;
        int32_t base = 1;
        double* out = job.levels + static_cast<int64_t>(i) * depth;
        for (int32_t l = 0; l < depth; ++l) {
            const int32_t v = base - 1 + p;
            if (norms[v] == 0.0) {
                // A node without weights costs no inner product and always
                // sends the point to its first child.
                out[l] = 0.0;
                p = 2 * p;
            } else {
                const double* w = hyperplanes + v * rows;
                double dot = 0.0;
                for (uint64_t t = begin; t < end; ++t) dot = dot + pr[t] * w[ir[t]];
                out[l] = (norms[v] + s) - (dot + dot);
                // Ordered comparison: a NaN on either side gives bit 0.
                p = 2 * p + (dot > w[d] ? 1 : 0);
            }
            base = 2 * base;
        }
        job.leaf[i] = p;
    }
}

void route_plain(const sparse_columns& data, int32_t depth, const double* hyperplanes,
                 int32_t* leaf, double* levels, const stop_poll* stop) {
    treeroute_detail::route_with({plain_norms, plain_points, nullptr, 1}, data, depth, hyperplanes,
                                 leaf, levels, stop);
}

const simd_path<route_fn> all_paths[] = {
    {simd_level::plain, route_plain},
    {simd_level::sse2, route_by_subtrees},
#if defined(__x86_64__)
    {simd_level::avx2, route_by_subtrees_avx2},
#endif
};

}  // namespace

const simd_path<route_fn>* route_path_table(std::size_t* count) {
    *count = sizeof all_paths / sizeof all_paths[0];
    return all_paths;
}

const simd_path<route_fn>& chosen_route_path() { return choose_simd_path(all_paths); }

void route_points_down_tree(const sparse_columns& data, int32_t depth, const double* hyperplanes,
                            int32_t* leaf, double* levels, const stop_poll* stop) {
    chosen_route_path().run(data, depth, hyperplanes, leaf, levels, stop);
}
