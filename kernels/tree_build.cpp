#include "tree_build.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <vector>

#include "threads.h"
#include "tree_two_means.h"

namespace {

// The nodes of a level run in batches of at most batch_work (stored
// entries plus points; a larger node makes a batch of its own), the stop
// asked before each. Inside a batch every node starts with a share of the
// threads in proportion to its work, taken from the batch's spare threads
// (spare_threads), and a large one takes more between its passes; the fit
// of a node with more than one runs in parts finer by fine_divisor than a
// fit alone would take: a fit of k = 2 has little arithmetic per pass for
// the entries it streams, and its threads are most of what the top levels
// have (measured on the tf-idf benchmark at 8 threads with the fits of
// kmeans_fit: 16 gave 1.7-1.9 s for a tree of depth 8, 64 and more
// 1.25-1.5 s).
constexpr int64_t default_batch_work = int64_t{1} << 23;
constexpr int32_t fine_divisor = 64;
std::atomic<int64_t> batch_work{default_batch_work};

// A stop_poll over an atomic flag (not the host's: any thread may ask it).
bool is_set(void* flag) { return static_cast<std::atomic<bool>*>(flag)->load(); }

// The points of one node: positions [begin, end) of the level's order.
struct node_group {
    int64_t node;  // from 1, breadth first
    int32_t begin, end;
};

// One node's whole step: the split (or none) and its members into `out`.
// `work`: the node's stored entries plus its points.
int32_t node_step(const sparse_columns& data, const tree_build_options& options,
                  const int32_t* members, int32_t count, int64_t work, spare_threads& spare,
                  const stop_poll& stop, double* column, int32_t* out) {
    if (!two_means_split(data, options, members, count, work, &spare, stop, column)) {
        std::copy_n(members, count, out);
        return count;
    }
    return split_members(data, members, count, work, column, out);
}

}  // namespace

void set_tree_build_batch(int64_t work) {
    batch_work.store(work > 0 ? work : default_batch_work, std::memory_order_relaxed);
}

void tree_build(const sparse_columns& data, const tree_build_options& options,
                const kmeans_context& context, double* hyperplanes, int32_t* leaf) {
    const int32_t n = data.n;
    const size_t column_size = static_cast<size_t>(data.d) + 1;
    const int64_t most_in_batch = batch_work.load(std::memory_order_relaxed);
    const int32_t threads = active_thread_count();

    std::fill_n(hyperplanes, column_size * ((size_t{1} << options.depth) - 1), 0.0);
    std::vector<int32_t> order(static_cast<size_t>(n)), next(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i;
    std::vector<node_group> groups, children;
    if (n > 0) groups.push_back({1, 0, n});
    // Per group of a level: its work, and how many go to its first child.
    std::vector<int64_t> work;
    std::vector<int32_t> first, jobs, shares;
    thread_team team(threads - 1);

    int32_t level = 0;
    for (; level < options.depth; ++level) {
        const size_t count = groups.size();
        work.assign(count, 0);
        first.assign(count, 0);
        jobs.clear();
        for (size_t g = 0; g < count; ++g) {
            const node_group& group = groups[g];
            first[g] = group.end - group.begin;
            // A 2-means fit needs two points of positive weight: with fewer,
            // a cluster of weight 0 has no center, and the node stays unsplit.
            int32_t positive = 0;
            for (int32_t p = group.begin; p < group.end; ++p) {
                const int32_t i = order[static_cast<size_t>(p)];
                work[g] += static_cast<int64_t>(data.jc[i + 1] - data.jc[i]) + 1;
                if (options.weight == nullptr || options.weight[i] > 0.0) ++positive;
            }
            if (positive < 2) {
                std::copy(order.begin() + group.begin, order.begin() + group.end,
                          next.begin() + group.begin);
                continue;
            }
            jobs.push_back(static_cast<int32_t>(g));
        }
        if (jobs.empty()) break;
        // The largest first, in node order on ties.
        std::stable_sort(jobs.begin(), jobs.end(), [&](int32_t x, int32_t y) {
            return work[static_cast<size_t>(x)] > work[static_cast<size_t>(y)];
        });

        for (size_t b = 0; b < jobs.size();) {
            size_t e = b + 1;
            int64_t total = work[static_cast<size_t>(jobs[b])];
            while (e < jobs.size() && total + work[static_cast<size_t>(jobs[e])] <= most_in_batch)
                total += work[static_cast<size_t>(jobs[e++])];
            // Each node's share of the threads, and as many parts as leave
            // the shares' threads beside them.
            shares.resize(e - b);
            int32_t extra = 0;
            for (size_t j = b; j < e; ++j) {
                const int64_t share =
                    static_cast<int64_t>(threads) * work[static_cast<size_t>(jobs[j])] / total;
                shares[j - b] = share > 1 ? static_cast<int32_t>(share) : 1;
                extra += shares[j - b] - 1;
            }
            const int32_t parts = static_cast<int32_t>(
                std::min<int64_t>(static_cast<int64_t>(e - b), std::max(1, threads - extra)));
            // The batch's first node runs on the calling thread and its fit
            // asks the stop; the others are taken in turn by whichever part
            // is free. The first failure (a stop included) abandons the
            // batch: no part takes another node, and the fits running ask
            // `abandoned` and end at their next safe point; what they throw
            // then is not kept.
            stop_if_requested(&context.stop);
            std::atomic<size_t> taken{b + 1};
            std::atomic<bool> abandoned{false};
            std::exception_ptr failure;
            const stop_poll abandon_poll{&is_set, &abandoned};
            // The threads beyond the parts', for the nodes to take; a part
            // with no node left gives its own.
            spare_threads spare;
            spare.count.store(threads - parts);
            spare.most = threads;
            team.run(parts, [&](int32_t part) {
                try {
                    for (size_t j = part == 0 ? b : taken.fetch_add(1);
                         j < e && !abandoned.load(std::memory_order_relaxed);
                         j = taken.fetch_add(1)) {
                        const int32_t g = jobs[j];
                        const node_group& group = groups[static_cast<size_t>(g)];
                        thread_share_scope share(shares[j - b],
                                                 shares[j - b] > 1 ? fine_divisor : 1);
                        first[static_cast<size_t>(g)] =
                            node_step(data, options, order.data() + group.begin,
                                      group.end - group.begin, work[static_cast<size_t>(g)], spare,
                                      j == b ? context.stop : abandon_poll,
                                      hyperplanes +
                                          static_cast<size_t>(group.node - 1) * column_size,
                                      next.data() + group.begin);
                    }
                    spare.give(1);
                } catch (...) {
                    if (!abandoned.exchange(true)) failure = std::current_exception();
                }
            });
            if (failure) std::rethrow_exception(failure);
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
