#include "tree_build.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "kmeans.h"
#include "threads.h"

namespace {

// A node's work, stored entries plus points, from which it runs alone with
// the fit on every thread; below it nodes run side by side, in batches of
// at most batch_work (a node above that alone makes a batch of its own).
constexpr int64_t default_large_node_work = int64_t{1} << 20;
constexpr int64_t default_batch_work = int64_t{1} << 23;
std::atomic<int64_t> large_node_work{default_large_node_work};
std::atomic<int64_t> batch_work{default_batch_work};

// The numbers of the C library's rand after srand(seed), from a state of
// its own: glibc's rand is random() on a 128-byte state, which
// initstate_r and random_r reproduce for one fit without the process's.
class c_rand_stream {
public:
    explicit c_rand_stream(unsigned seed) { initstate_r(seed, state_, sizeof state_, &data_); }
    c_rand_stream(const c_rand_stream&) = delete;
    c_rand_stream& operator=(const c_rand_stream&) = delete;
    draw_source source() { return draw_source{&draw, this}; }

private:
    static int draw(void* self) {
        int32_t value = 0;
        random_r(&static_cast<c_rand_stream*>(self)->data_, &value);
        return value;
    }
    random_data data_{};
    char state_[128] = {};
};

// The points of one node: positions [begin, end) of the level's order.
struct node_group {
    int64_t node;  // from 1, breadth first
    int32_t begin, end;
};

// The sum of the squares of `count` values in order, from +0.
double ordered_sum_of_squares(const double* values, int32_t count) {
    double sum = 0.0;
    for (int32_t r = 0; r < count; ++r) sum += values[r] * values[r];
    return sum;
}

// The 2-means fit of the `count` points `members` (ascending) of one node
// and from it the node's hyperplane into `column` (d+1 doubles). False,
// `column` untouched, when the fit has fewer than 2 finite centers.
bool split_node(const sparse_columns& data, const tree_build_options& options,
                const int32_t* members, int32_t count, const stop_poll& stop, double* column) {
    const int32_t d = data.d;
    // The node's points as a matrix of their own (all of them at the root).
    std::vector<uint64_t> jc, ir;
    std::vector<double> pr, weight;
    sparse_columns points = data;
    if (count != data.n) {
        uint64_t stored = 0;
        for (int32_t i = 0; i < count; ++i) stored += data.jc[members[i] + 1] - data.jc[members[i]];
        jc.resize(static_cast<size_t>(count) + 1);
        ir.resize(stored);
        pr.resize(stored);
        uint64_t t = 0;
        for (int32_t i = 0; i < count; ++i) {
            jc[static_cast<size_t>(i)] = t;
            for (uint64_t s = data.jc[members[i]]; s < data.jc[members[i] + 1]; ++s, ++t) {
                ir[t] = data.ir[s];
                pr[t] = data.pr[s];
            }
        }
        jc[static_cast<size_t>(count)] = t;
        points.n = count;
        points.jc = jc.data();
        points.ir = ir.data();
        points.pr = pr.data();
        if (options.weight != nullptr) {
            weight.resize(static_cast<size_t>(count));
            for (int32_t i = 0; i < count; ++i)
                weight[static_cast<size_t>(i)] = options.weight[members[i]];
        }
    }

    kmeans_fit_options fit;
    fit.k = 2;
    fit.start = options.start;
    fit.maxiter = options.maxiter;
    fit.seed = options.seed;
    fit.weight = count != data.n ? (options.weight ? weight.data() : nullptr) : options.weight;
    fit.empty = kmeans_empty::singleton;
    c_rand_stream draws(static_cast<unsigned>(options.seed));
    const draw_source partition_draws = draws.source();
    if (options.start == kmeans_start_kind::partition) fit.partition_draws = &partition_draws;
    kmeans_fit_result r;
    kmeans_fit(points, fit, kmeans_context{print_sink{nullptr, nullptr}, stop}, r);
    if (r.kept < 2) return false;
    for (double c : r.centers)
        if (!std::isfinite(c)) return false;

    const double* c1 = r.centers.data();
    const double* c2 = c1 + d;
    for (int32_t row = 0; row < d; ++row) column[row] = c2[row] - c1[row];
    column[d] = (ordered_sum_of_squares(c2, d) - ordered_sum_of_squares(c1, d)) / 2.0;
    return true;
}

// The side of every member for the hyperplane in `column`, the members
// rearranged into `out` (first child's first, each side in order). Returns
// the first child's count.
int32_t sort_members(const sparse_columns& data, const int32_t* members, int32_t count,
                     const double* column, int32_t* out) {
    const double threshold = column[data.d];
    std::vector<char> second(static_cast<size_t>(count));
    int32_t first = 0;
    for (int32_t i = 0; i < count; ++i) {
        double dot = 0.0;
        for (uint64_t t = data.jc[members[i]]; t < data.jc[members[i] + 1]; ++t)
            dot += data.pr[t] * column[data.ir[t]];
        second[static_cast<size_t>(i)] = dot > threshold;
        first += second[static_cast<size_t>(i)] ? 0 : 1;
    }
    int32_t a = 0, b = first;
    for (int32_t i = 0; i < count; ++i)
        out[second[static_cast<size_t>(i)] ? b++ : a++] = members[i];
    return first;
}

// One node's whole step: the split (or none) and its members into `out`.
int32_t node_step(const sparse_columns& data, const tree_build_options& options,
                  const int32_t* members, int32_t count, const stop_poll& stop, double* column,
                  int32_t* out) {
    if (!split_node(data, options, members, count, stop, column)) {
        std::copy_n(members, count, out);
        return count;
    }
    return sort_members(data, members, count, column, out);
}

}  // namespace

void set_tree_build_grains(int64_t large_node, int64_t batch) {
    large_node_work.store(large_node > 0 ? large_node : default_large_node_work,
                          std::memory_order_relaxed);
    batch_work.store(batch > 0 ? batch : default_batch_work, std::memory_order_relaxed);
}

void tree_build(const sparse_columns& data, const tree_build_options& options,
                const kmeans_context& context, double* hyperplanes, int32_t* leaf) {
    const int32_t n = data.n;
    const size_t column_size = static_cast<size_t>(data.d) + 1;
    const int64_t large = large_node_work.load(std::memory_order_relaxed);
    const int64_t most_in_batch = batch_work.load(std::memory_order_relaxed);
    const stop_poll no_stop{nullptr, nullptr};

    std::vector<int32_t> order(static_cast<size_t>(n)), next(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i;
    std::vector<node_group> groups, children;
    if (n > 0) groups.push_back({1, 0, n});
    // Per group of a level: its work, and how many go to its first child.
    std::vector<int64_t> work;
    std::vector<int32_t> first, large_nodes, small_nodes;
    thread_team team(active_thread_count() - 1);

    int32_t level = 0;
    for (; level < options.depth; ++level) {
        const size_t count = groups.size();
        work.assign(count, 0);
        first.assign(count, 0);
        large_nodes.clear();
        small_nodes.clear();
        for (size_t g = 0; g < count; ++g) {
            const node_group& group = groups[g];
            first[g] = group.end - group.begin;
            bool positive = options.weight == nullptr;
            for (int32_t p = group.begin; p < group.end; ++p) {
                const int32_t i = order[static_cast<size_t>(p)];
                work[g] += static_cast<int64_t>(data.jc[i + 1] - data.jc[i]) + 1;
                positive = positive || options.weight[i] > 0.0;
            }
            if (group.end - group.begin < 2 || !positive) {
                std::copy(order.begin() + group.begin, order.begin() + group.end,
                          next.begin() + group.begin);
                continue;
            }
            (work[g] >= large ? large_nodes : small_nodes).push_back(static_cast<int32_t>(g));
        }
        if (large_nodes.empty() && small_nodes.empty()) break;

        auto step = [&](int32_t g, const stop_poll& stop) {
            const node_group& group = groups[static_cast<size_t>(g)];
            double* column = hyperplanes + static_cast<size_t>(group.node - 1) * column_size;
            first[static_cast<size_t>(g)] =
                node_step(data, options, order.data() + group.begin, group.end - group.begin, stop,
                          column, next.data() + group.begin);
        };
        // A large node alone, its fit on every thread and asking the stop.
        for (int32_t g : large_nodes) {
            stop_if_requested(&context.stop);
            step(g, context.stop);
        }
        // The small ones in batches of consecutive nodes, the largest taken
        // first, each fit on the thread that takes it.
        for (size_t b = 0; b < small_nodes.size();) {
            size_t e = b + 1;
            int64_t total = work[static_cast<size_t>(small_nodes[b])];
            while (e < small_nodes.size() &&
                   total + work[static_cast<size_t>(small_nodes[e])] <= most_in_batch)
                total += work[static_cast<size_t>(small_nodes[e++])];
            std::stable_sort(small_nodes.begin() + static_cast<std::ptrdiff_t>(b),
                             small_nodes.begin() + static_cast<std::ptrdiff_t>(e),
                             [&](int32_t x, int32_t y) {
                                 return work[static_cast<size_t>(x)] > work[static_cast<size_t>(y)];
                             });
            stop_if_requested(&context.stop);
            std::atomic<size_t> taken{b};
            const int32_t parts = static_cast<int32_t>(
                std::min<size_t>(e - b, static_cast<size_t>(active_thread_count())));
            team.run(parts, [&](int32_t) {
                single_thread_scope one;
                for (size_t j = taken.fetch_add(1); j < e; j = taken.fetch_add(1))
                    step(small_nodes[j], no_stop);
            });
            b = e;
        }

        // The next level's groups, in node order.
        children.clear();
        for (size_t g = 0; g < count; ++g) {
            const node_group& group = groups[g];
            const int32_t middle = group.begin + first[g];
            if (middle > group.begin) children.push_back({2 * group.node, group.begin, middle});
            if (group.end > middle) children.push_back({2 * group.node + 1, middle, group.end});
        }
        groups.swap(children);
        order.swap(next);
    }
    // The levels left (none, or every node too small to split) send every
    // point to the first child.
    const int64_t below = int64_t{1} << (options.depth - level);
    const int64_t first_leaf = int64_t{1} << options.depth;
    for (const node_group& group : groups)
        for (int32_t p = group.begin; p < group.end; ++p)
            leaf[order[static_cast<size_t>(p)]] =
                static_cast<int32_t>(group.node * below - first_leaf);
}
