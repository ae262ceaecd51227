#include "threads.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

// The CPUs in the affinity mask of the calling thread (at start-up, the
// process's), or the online CPUs when the mask cannot be read.
int32_t affinity_cpu_count() {
    // The mask may be wider than a cpu_set_t on large machines: grow it
    // until the kernel accepts it.
    for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) break;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const int rc = sched_getaffinity(0, size, set);
        const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (rc == 0) return count > 0 ? count : 1;
        if (errno != EINVAL) break;
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int32_t>(online < max_thread_count ? online : max_thread_count)
                      : 1;
}

// The configured count: FASTPREDICT_THREADS when it is a positive integer,
// otherwise the CPUs of the affinity mask, read once.
int32_t environment_count() {
    static const int32_t count = [] {
        const int32_t set = threads_environment().count;
        return set > 0 ? set : threads_detail::capped(affinity_cpu_count());
    }();
    return count;
}

// 0: nothing forced.
std::atomic<int32_t> forced{0};

// The calling thread's thread_share_scope: its count (0: none) and grain
// divisor.
thread_local int32_t share_count = 0;
thread_local int32_t share_divisor = 1;

}  // namespace

int32_t configured_thread_count() { return environment_count(); }

int32_t active_thread_count() {
    if (share_count > 0) return share_count;
    const int32_t f = forced.load(std::memory_order_relaxed);
    return f > 0 ? f : configured_thread_count();
}

bool force_thread_count(int32_t count) {
    if (count < 1) return false;
    forced.store(threads_detail::capped(count), std::memory_order_relaxed);
    return true;
}

void clear_forced_thread_count() { forced.store(0, std::memory_order_relaxed); }

thread_share_scope::thread_share_scope(int32_t count, int32_t grain_divisor)
    : count_(share_count), divisor_(share_divisor) {
    share_count = threads_detail::capped(count);
    share_divisor = grain_divisor > 1 ? grain_divisor : 1;
}

thread_share_scope::~thread_share_scope() {
    share_count = count_;
    share_divisor = divisor_;
}

int32_t threads_for_work(int64_t items, int64_t min_items_per_thread) {
    if (items <= 0) return 1;
    const int64_t least = min_items_per_thread / share_divisor;
    const int64_t per_thread = least > 1 ? least : 1;
    const int64_t warranted = items / per_thread;
    const int32_t active = active_thread_count();
    return warranted < active ? threads_detail::capped(warranted) : active;
}

thread_team::thread_team(int32_t workers)
    : capacity_(workers < 0                      ? 0
                : workers > max_thread_count - 1 ? max_thread_count - 1
                                                 : workers) {}

thread_team::~thread_team() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    start_.notify_all();
    for (std::thread& t : threads_) t.join();
}

// Starts threads until `wanted` run (at most the capacity); a refused thread
// ends the growing for good, the run goes on with the threads there are.
void thread_team::grow(int32_t wanted) {
    if (wanted > capacity_) wanted = capacity_;
    if (static_cast<int32_t>(threads_.size()) >= wanted) return;
    try {
        // Reserved first, so that storing a started thread cannot fail.
        threads_.reserve(static_cast<std::size_t>(capacity_));
    } catch (const std::bad_alloc&) {
        capacity_ = static_cast<int32_t>(threads_.size());
        return;
    }
    while (static_cast<int32_t>(threads_.size()) < wanted) {
        const int32_t worker = static_cast<int32_t>(threads_.size()) + 1;
        try {
            threads_.emplace_back(&thread_team::work, this, worker, generation_);
        } catch (const std::system_error&) {
            capacity_ = static_cast<int32_t>(threads_.size());
            return;
        } catch (const std::bad_alloc&) {
            capacity_ = static_cast<int32_t>(threads_.size());
            return;
        }
    }
}

void thread_team::dispatch(int32_t parts, part_fn call, void* ctx) {
    grow(parts - 1);
    const int32_t workers = static_cast<int32_t>(threads_.size());
    if (workers == 0) {
        for (int32_t part = 0; part < parts; ++part) call(ctx, part);
        return;
    }
    const int32_t taking = workers < parts - 1 ? workers : parts - 1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        call_ = call;
        ctx_ = ctx;
        parts_ = parts;
        stride_ = taking;
        busy_ = taking;
        ++generation_;
    }
    start_.notify_all();
    call(ctx, 0);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return busy_ == 0; });
}

// Worker `worker` (from 1) takes parts worker, worker + stride, ... of each
// run it takes part in.
// `seen`: the run that was last when the thread was started (it is over).
void thread_team::work(int32_t worker, uint64_t seen) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        start_.wait(lock, [&] { return quit_ || generation_ != seen; });
        if (quit_) return;
        seen = generation_;
        if (worker > stride_) continue;  // not needed in this run
        const part_fn call = call_;
        void* const ctx = ctx_;
        const int32_t parts = parts_, stride = stride_;
        lock.unlock();
        for (int32_t part = worker; part < parts; part += stride) call(ctx, part);
        lock.lock();
        if (--busy_ == 0) done_.notify_one();
    }
}
