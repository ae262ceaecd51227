#include "tree_build.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

#include "threads.h"
#include "tree_two_means.h"

namespace {

// The fit of a node with more than one thread runs in parts finer by
// fine_divisor than a fit alone would take: a fit of k = 2 has little
// arithmetic per pass for the entries it streams, and its threads are most
// of what the top levels have (measured on the tf-idf benchmark at 8
// threads with the fits of kmeans_fit: 16 gave 1.7-1.9 s for a tree of
// depth 8, 64 and more 1.25-1.5 s).
constexpr int32_t fine_divisor = 64;

// How often the calling thread, while it waits for nodes, answers the polls
// of the other runners.
constexpr auto stop_interval = std::chrono::milliseconds(5);

// A node ready to be fitted: its points are positions [begin, end) of the
// order of its level's parity.
struct node_task {
    int64_t node;  // from 1, breadth first
    int32_t level;
    int32_t begin, end;
    int64_t work;  // stored entries plus points
};

// The largest work first, the lower node on ties.
bool runs_later(const node_task& a, const node_task& b) {
    return a.work != b.work ? a.work < b.work : a.node > b.node;
}

// The build's shared state. Each node's fit depends on its own points alone,
// and a node's points (positions [begin, end), ascending) are in place once
// its parent is split, so nodes run in any order, side by side with nodes of
// other levels. The points of level L are in order[L % 2]: a node reads its
// positions there and writes its children's in the other, and so overwrites
// only the positions of its own parent, which is done.
template <class Points>
class builder {
public:
    builder(const Points& data, const tree_build_options& options, const kmeans_context& context,
            double* hyperplanes, int32_t* leaf)
        : data_(data),
          options_(options),
          context_(context),
          hyperplanes_(hyperplanes),
          leaf_(leaf),
          column_size_(static_cast<size_t>(data.d) + 1),
          threads_(active_thread_count()) {
        for (std::vector<int32_t>& o : order_) o.resize(static_cast<size_t>(data.n));
        for (int32_t i = 0; i < data.n; ++i) order_[0][static_cast<size_t>(i)] = i;
        spare_.most = threads_;
    }

    void build() {
        if (data_.n == 0) return;
        std::vector<node_task> ready;
        settle({1, 0, 0, data_.n, 0}, ready);
        ready_ = std::move(ready);
        if (ready_.empty()) return;
        if (caller_poll(this)) throw kernel_interrupted();
        // The root alone, on the calling thread, with every thread spare
        // for its fit; then the runners, the calling thread's among them.
        const node_task root = ready_.front();
        ready_.clear();
        spare_.work.store(root.work, std::memory_order_relaxed);
        spare_.count.store(threads_ - 1, std::memory_order_relaxed);
        {
            thread_share_scope share(threads_, fine_divisor);
            run_node(root, stop_poll{&caller_poll, this}, ready_);
        }
        std::make_heap(ready_.begin(), ready_.end(), runs_later);
        if (ready_.empty()) return answer_rest();
        thread_team team(threads_ - 1);
        team.run(threads_, [&](int32_t part) { run_part(part); });
        if (failure_) std::rethrow_exception(failure_);
        answer_rest();
    }

private:
    // The polls. Every runner's fits poll at places fixed by the node's
    // points (before each pass, in the seeding), and a runner once before
    // each node, so the polls of a build are fixed by the sizes. Each is
    // counted, and the calling thread asks the host once for every poll
    // counted so far whenever it polls itself or waits, and for those left
    // when the runners are done: the host sees the same polls on every
    // thread count, and a stop at any of them ends the build. A runner off
    // the calling thread learns of the stop from `abandoned_`.
    static bool caller_poll(void* self) {
        builder* b = static_cast<builder*>(self);
        b->polls_.fetch_add(1, std::memory_order_relaxed);
        return b->answer_polls();
    }
    static bool runner_poll(void* self) {
        builder* b = static_cast<builder*>(self);
        b->polls_.fetch_add(1, std::memory_order_relaxed);
        return b->abandoned_.load(std::memory_order_relaxed);
    }
    // The polls not yet answered, at the end.
    void answer_rest() {
        if (answer_polls()) throw kernel_interrupted();
    }

    // On the calling thread: true on a stop, after which the host is asked
    // no more.
    bool answer_polls() {
        if (abandoned_.load(std::memory_order_relaxed)) return true;
        const int64_t polls = polls_.load(std::memory_order_relaxed);
        for (; answered_ < polls; ++answered_)
            if (stop_requested(&context_.stop)) {
                ++answered_;
                abandoned_.store(true);
                return true;
            }
        return false;
    }

    // A node whose points are in place: at the last level, and for a node
    // that cannot be split (fewer than 2 points of positive weight, which
    // every node below it then has too), its points' leaves; otherwise the
    // node joins `ready`.
    void settle(node_task task, std::vector<node_task>& ready) {
        const int32_t* const points = order_[task.level & 1].data();
        bool leaves = task.level == options_.depth;
        if (!leaves) {
            // A 2-means fit needs two points of positive weight: with fewer,
            // a cluster of weight 0 has no center, and the node stays unsplit.
            int32_t positive = 0;
            task.work = 0;
            for (int32_t p = task.begin; p < task.end; ++p) {
                const int32_t i = points[p];
                task.work += point_work(data_, i);
                if (options_.weight == nullptr || options_.weight[i] > 0.0) ++positive;
            }
            leaves = positive < 2;
        }
        if (!leaves) {
            // Ready nodes count among the work the threads are shared by.
            spare_.work.fetch_add(task.work, std::memory_order_relaxed);
            ready.push_back(task);
            return;
        }
        // Every point to the first child, down to the last level.
        const int64_t below = int64_t{1} << (options_.depth - task.level);
        const int32_t first_leaf =
            static_cast<int32_t>(task.node * below - (int64_t{1} << options_.depth));
        for (int32_t p = task.begin; p < task.end; ++p) leaf_[points[p]] = first_leaf;
    }

    // One node's split (or none), and its children settled into `ready`.
    void run_node(const node_task& task, const stop_poll& stop, std::vector<node_task>& ready) {
        const int32_t* const members = order_[task.level & 1].data() + task.begin;
        int32_t* const out = order_[(task.level + 1) & 1].data() + task.begin;
        const int32_t count = task.end - task.begin;
        double* const column = hyperplanes_ + static_cast<size_t>(task.node - 1) * column_size_;
        int32_t first = count;
        try {
            if (two_means_split(data_, options_, members, count, task.work, &spare_, stop, column))
                first = split_members(data_, members, count, task.work, &spare_, column, out);
            else
                std::copy_n(members, count, out);
        } catch (...) {
            spare_.work.fetch_sub(task.work, std::memory_order_relaxed);
            throw;
        }
        spare_.work.fetch_sub(task.work, std::memory_order_relaxed);
        const int32_t middle = task.begin + first;
        if (middle > task.begin)
            settle({2 * task.node, task.level + 1, task.begin, middle, 0}, ready);
        if (task.end > middle)
            settle({2 * task.node + 1, task.level + 1, middle, task.end, 0}, ready);
    }

    // One runner: takes the largest ready node until none is ready or
    // running. It polls before every node and in its fits (the calling
    // thread's, part 0, answering every poll counted so far, also while it
    // waits); the first failure (a stop included) sets `abandoned_`, and the
    // other runners end at their next poll; what they throw then is not
    // kept. A runner waiting for nodes gives its thread to the nodes
    // running.
    void run_part(int32_t part) {
        thread_share_scope share(threads_, fine_divisor);
        const stop_poll stop{part == 0 ? &caller_poll : &runner_poll, this};
        std::vector<node_task> children;
        // The other runners' threads start spare, given by the root's fit.
        bool idle = part != 0;
        try {
            std::unique_lock<std::mutex> lock(mutex_);
            for (;;) {
                if (abandoned_.load(std::memory_order_relaxed)) break;
                if (!ready_.empty()) {
                    std::pop_heap(ready_.begin(), ready_.end(), runs_later);
                    const node_task task = ready_.back();
                    ready_.pop_back();
                    ++running_;
                    lock.unlock();
                    if (idle) {
                        spare_.count.fetch_sub(1, std::memory_order_relaxed);
                        idle = false;
                    }
                    children.clear();
                    try {
                        stop_if_requested(&stop);
                        run_node(task, stop, children);
                    } catch (...) {
                        lock.lock();
                        --running_;
                        throw;
                    }
                    lock.lock();
                    --running_;
                    for (const node_task& c : children) {
                        ready_.push_back(c);
                        std::push_heap(ready_.begin(), ready_.end(), runs_later);
                    }
                    if (!children.empty() || running_ == 0) wake_.notify_all();
                    continue;
                }
                if (running_ == 0) break;
                if (!idle) {
                    spare_.give(1);
                    idle = true;
                }
                if (part == 0) {
                    wake_.wait_for(lock, stop_interval);
                    lock.unlock();
                    if (answer_polls()) throw kernel_interrupted();
                    lock.lock();
                } else {
                    wake_.wait(lock);
                }
            }
        } catch (...) {
            std::lock_guard<std::mutex> guard(mutex_);
            if (!abandoned_.exchange(true)) failure_ = std::current_exception();
            wake_.notify_all();
        }
    }

    const Points& data_;
    const tree_build_options& options_;
    const kmeans_context& context_;
    double* const hyperplanes_;
    int32_t* const leaf_;
    const size_t column_size_;
    const int32_t threads_;
    std::vector<int32_t> order_[2];

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<node_task> ready_;  // a heap by runs_later
    int32_t running_ = 0;
    std::atomic<bool> abandoned_{false};
    std::exception_ptr failure_;
    std::atomic<int64_t> polls_{0};
    int64_t answered_ = 0;  // by the calling thread
    spare_threads spare_;
};

template <class Points>
void build_tree(const Points& data, const tree_build_options& options,
                const kmeans_context& context, double* hyperplanes, int32_t* leaf) {
    std::fill_n(hyperplanes, (static_cast<size_t>(data.d) + 1) * ((size_t{1} << options.depth) - 1),
                0.0);
    builder<Points>(data, options, context, hyperplanes, leaf).build();
}

}  // namespace

void tree_build(const sparse_columns& data, const tree_build_options& options,
                const kmeans_context& context, double* hyperplanes, int32_t* leaf) {
    build_tree(data, options, context, hyperplanes, leaf);
}

void tree_build(const strided_points& data, const tree_build_options& options,
                const kmeans_context& context, double* hyperplanes, int32_t* leaf) {
    build_tree(data, options, context, hyperplanes, leaf);
}
