#include "treeroute_kernel.h"

#include <algorithm>
#include <atomic>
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

// Points [begin, begin + count) of the sorted order, all in one subtree,
// routed the rest of the way by one thread.
struct piece {
    int32_t subtree;
    int32_t begin;
    int32_t count;
};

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
    // Trees of up to three levels are routed the whole way in blocks: their
    // few columns stay in cache, and sorting would not pay.
    const int32_t top = depth / 2;
    const bool halves = parts.subtree != nullptr && depth > 3;
    const bool by_subtrees = halves && n > 0;
    const int64_t subtrees = int64_t{1} << top;
    // By subtrees, only the levels above top + 2 have their norms formed
    // before the points (a subtree's first two levels hold too few columns
    // to sum several at once); the others are formed where points reach
    // them.
    const int32_t early_levels = by_subtrees && top + 2 < depth ? top + 2 : depth;
    const int64_t early_nodes = (int64_t{1} << early_levels) - 1;
    const int32_t below = depth - top;
    const int64_t segment_ints = (int64_t{1} << below) + 1;
    // The subtrees of the first chunk go in groups, a stop poll before each,
    // so that the first chunk, which forms most of the deep norms, is still
    // interrupted within what 16 chunks of nodes take at most; the groups
    // follow from the sizes alone, whatever nodes the points reach.
    const int64_t deep_elements_per_subtree =
        ((int64_t{1} << below) - (int64_t{1} << (early_levels - top))) * rows;
    int64_t first_group = subtrees;
    int32_t bottom_parts = 1;
    if (by_subtrees) {
        const int64_t budget = tuning.norm_chunk_elements * 16;
        const int64_t total = deep_elements_per_subtree * subtrees;
        const int64_t groups = total > budget ? (total + budget - 1) / budget : 1;
        first_group = (subtrees + groups - 1) / groups;
        const int32_t deep_parts =
            threads_for_work(first_group * deep_elements_per_subtree, tuning.min_work_per_thread);
        bottom_parts = point_parts > deep_parts ? point_parts : deep_parts;
    }
    // A subtree with many points is cut into pieces of at most piece_points,
    // routed apart: a piece's stored entries are read again at every level,
    // so they had best stay in cache (about 1 MB of them: ir and pr, 16
    // bytes an entry, measured best on one thread and on eight), and on
    // several threads one crowded subtree must not hold up the rest (at
    // least four pieces a thread).
    const int64_t cache_points = (int64_t{1} << 20) / (16 * (entries / (n > 0 ? n : 1) + 1));
    const int64_t piece_points =
        std::max<int64_t>(64,
                          std::min<int64_t>(cache_points, chunk_points / (4 * bottom_parts) + 1));
    const int64_t most_pieces = by_subtrees ? subtrees + chunk_points / piece_points + 1 : 1;
    std::unique_ptr<double[]> norms(new double[m > 0 ? m : 1]());
    std::unique_ptr<int32_t[]> order(new int32_t[halves && chunk_points > 0 ? chunk_points : 1]);
    std::unique_ptr<int32_t[]> starts(new int32_t[halves ? subtrees + 1 : 1]);
    std::unique_ptr<int32_t[]> spare(new int32_t[by_subtrees ? chunk_points : 1]);
    std::unique_ptr<double[]> point_norms(new double[by_subtrees ? chunk_points : 1]);
    std::unique_ptr<int32_t[]> segments(
        new int32_t[by_subtrees ? 4 * segment_ints * bottom_parts : 1]);
    std::unique_ptr<piece[]> pieces(new piece[most_pieces]);
    // Each deep node's stage (subtree_job): all 0, not formed.
    std::unique_ptr<std::atomic<uint8_t>[]> state(new std::atomic<uint8_t>[by_subtrees ? m : 1]());

    // The threads are started once for the whole call: its steps are short
    // (a few milliseconds each at eight threads), and starting threads anew
    // for each would cost a good part of one.
    thread_team team(std::max({norm_parts, point_parts, bottom_parts}) - 1);

    for (int64_t v0 = 0; v0 < early_nodes; v0 += chunk_nodes) {
        stop_if_requested(stop);
        const int64_t count = early_nodes - v0 < chunk_nodes ? early_nodes - v0 : chunk_nodes;
        double* const out = norms.get();
        team.run(norm_parts, [&](int32_t part) {
            const index_range r = partition_aligned(count, norm_parts, part, 4);
            if (r.size() > 0)
                parts.norms(hyperplanes, rows, data.d, static_cast<int32_t>(v0 + r.begin),
                            static_cast<int32_t>(v0 + r.end), out);
        });
    }

    bool first_chunk = true;
    for (int64_t i0 = 0; i0 < n; i0 += chunk_points) {
        stop_if_requested(stop);
        const int64_t count = n - i0 < chunk_points ? n - i0 : chunk_points;
        const route_job job{&data,
                            depth,
                            hyperplanes,
                            norms.get(),
                            leaf,
                            levels,
                            by_subtrees ? point_norms.get() : nullptr,
                            static_cast<int32_t>(i0)};
        // The points go to the threads in slices, each thread taking the
        // next slice when it is done with one, so a thread held up (by the
        // machine's other work, or by points of more entries) does not hold
        // up the others; about sixteen slices a thread. Every point is
        // routed alone, so the slices do not change its bits.
        const int64_t slice =
            point_parts > 1 ? round_up(count / (16 * int64_t{point_parts}) + 1, granule) : count;
        std::atomic<int64_t> next_slice{0};
        team.run(point_parts, [&](int32_t) {
            for (;;) {
                const int64_t b = next_slice.fetch_add(slice, std::memory_order_relaxed);
                if (b >= count) break;
                const int64_t e = count - b < slice ? count : b + slice;
                parts.route(job, static_cast<int32_t>(i0 + b), static_cast<int32_t>(i0 + e),
                            halves ? top : depth);
            }
        });
        if (!halves) continue;
        // A counting sort by subtree, stable, so each subtree's points keep
        // their storage order.
        int32_t* const s = starts.get();
        for (int64_t b = 0; b <= subtrees; ++b) s[b] = 0;
        for (int64_t i = i0; i < i0 + count; ++i) ++s[leaf[i] + 1];
        for (int64_t b = 0; b < subtrees; ++b) s[b + 1] += s[b];
        // The subtrees' threads wake while the points are placed (a hint).
        team.expect_run();
        for (int64_t i = i0; i < i0 + count; ++i) order[s[leaf[i]]++] = static_cast<int32_t>(i);
        // Subtree b's points now lie at order[s[b-1] .. s[b]) (from 0 for
        // b = 0).
        const int64_t group = first_chunk ? first_group : subtrees;
        for (int64_t g0 = 0; g0 < subtrees; g0 += group) {
            if (g0 > 0) stop_if_requested(stop);
            const int64_t g1 = subtrees - g0 < group ? subtrees : g0 + group;
            // The pieces with points: a subtree of few points whole, a
            // crowded one cut in pieces.
            piece* const list = pieces.get();
            int64_t listed = 0;
            for (int64_t b = g0; b < g1; ++b) {
                const int32_t begin = b > 0 ? s[b - 1] : 0;
                const int32_t points = s[b] - begin;
                if (points == 0) continue;
                const int64_t cuts = (points + piece_points - 1) / piece_points;
                for (int64_t c = 0; c < cuts; ++c) {
                    const index_range r =
                        partition(points, static_cast<int32_t>(cuts), static_cast<int32_t>(c));
                    list[listed++] = {static_cast<int32_t>(b),
                                      static_cast<int32_t>(begin + r.begin),
                                      static_cast<int32_t>(r.size())};
                }
            }
            // The largest first, for the threads to take in turn (the norms
            // a piece forms are not known before, and follow its points).
            std::sort(list, list + listed, [](const piece& a, const piece& b) {
                return a.count != b.count ? a.count > b.count : a.begin < b.begin;
            });
            const int32_t threads =
                listed < bottom_parts ? static_cast<int32_t>(listed) : bottom_parts;
            std::atomic<int64_t> next{0};
            team.run(threads, [&](int32_t part) {
                int32_t* const seg = segments.get() + 4 * segment_ints * part;
                for (;;) {
                    const int64_t taken = next.fetch_add(1, std::memory_order_relaxed);
                    if (taken >= listed) break;
                    const piece& p = list[taken];
                    const subtree_job sub{order.get() + p.begin,
                                          spare.get() + p.begin,
                                          p.count,
                                          top,
                                          p.subtree,
                                          early_levels,
                                          seg,
                                          norms.get(),
                                          state.get()};
                    parts.subtree(job, sub, parts.listed_norms);
                }
            });
        }
        first_chunk = false;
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
    treeroute_detail::route_with({plain_norms, plain_points, nullptr, nullptr, 1}, data, depth,
                                 hyperplanes, leaf, levels, stop);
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
