// How many threads a kernel uses, and a way to run its parts on them.
//
// A threaded kernel splits its work by output element: each part computes a
// fixed range of outputs (points, clusters, center elements) from inputs it
// only reads, and any sum over several parts is formed afterwards on the
// calling thread in a fixed order. The ranges are computed from the sizes
// alone (partition), so every thread count gives the same bits.
//
// The count is the environment variable FASTPREDICT_THREADS (a positive
// decimal integer; 1 keeps everything on the calling thread) or else the
// number of CPUs the process may run on (its affinity mask, so taskset and
// CPU sets of containers count), read once, at least 1 and at most
// max_thread_count. force_thread_count overrides both.
//
// run_parts starts its threads, runs the parts and joins them all before it
// returns: no thread outlives a call, and nothing is kept between calls.
// A thread_team keeps its threads for one kernel call and runs many steps
// of parts on them; a thread_team_scope lends a call's team to every team
// and run_parts of that call, so the call starts its threads once. Parts
// other than part 0 may run off the calling thread, so they must not call
// the host (no printing, no host arrays) and must not poll a stop_poll.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

// No count is ever above this.
constexpr int32_t max_thread_count = 256;

// FASTPREDICT_THREADS when it is a positive integer (capped at
// max_thread_count), otherwise the CPUs of the affinity mask; at least 1.
int32_t configured_thread_count();

// The count kernels use now: a forced count if one is set, otherwise
// configured_thread_count().
int32_t active_thread_count();

// Makes every kernel use `count` threads from now on (capped at
// max_thread_count), for tests and benchmarks. Returns false, and changes
// nothing, when count is below 1.
bool force_thread_count(int32_t count);

// Back to the configured count.
void clear_forced_thread_count();

// While one lives, on the thread that made it (other threads are
// unaffected): active_thread_count() is `count` (at least 1, at most
// max_thread_count), and threads_for_work divides every least work per
// thread by `grain_divisor` (at least 1). A kernel that runs whole jobs side
// by side, one on each part of a run, makes one in each part to give each
// job its share of the threads (1: the kernels a job calls stay on that
// part's thread) and, for jobs it knows to be worth it, finer parts. The
// kernels give the same bits for every split, so neither changes a result.
// Scopes nest; each restores what was in force before it.
class thread_share_scope {
public:
    explicit thread_share_scope(int32_t count, int32_t grain_divisor = 1);
    ~thread_share_scope();
    thread_share_scope(const thread_share_scope&) = delete;
    thread_share_scope& operator=(const thread_share_scope&) = delete;

private:
    int32_t count_, divisor_;  // what was in force before
};

// What FASTPREDICT_THREADS says, read once per translation unit that asks.
// It is header-only, so every gateway can report a bad value (through
// gateway_kit.h) without linking the threads kernel. Its functions have
// internal linkage: a function-local static of an inline function would be
// one object for the whole process (a "unique" symbol), shared by every
// module loaded, and would keep a module from being unloaded.
struct threads_environment_setting {
    int32_t count;      // the count it sets; 0 when unset, empty or bad
    char problem[160];  // set but not a positive integer: the message
};

namespace threads_detail {

static inline int32_t capped(int64_t count) {
    if (count < 1) return 1;
    return count > max_thread_count ? max_thread_count : static_cast<int32_t>(count);
}

// A positive decimal integer, digits only; larger than max_thread_count
// counts as max_thread_count.
static inline bool parse_count(const char* text, int32_t* count) {
    if (text == nullptr || *text == '\0') return false;
    int64_t value = 0;
    bool nonzero = false;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return false;
        value = value * 10 + (*c - '0');
        if (value > max_thread_count) value = max_thread_count + 1;  // no overflow
        nonzero = nonzero || value > 0;
    }
    if (!nonzero) return false;
    *count = capped(value);
    return true;
}

static inline threads_environment_setting read_threads_environment() {
    threads_environment_setting s{};
    const char* value = std::getenv("FASTPREDICT_THREADS");
    if (value != nullptr && *value != '\0' && !parse_count(value, &s.count)) {
        s.count = 0;
        std::snprintf(s.problem, sizeof s.problem,
                      "FASTPREDICT_THREADS=\"%.40s%s\" is not a positive integer; ignored", value,
                      std::strlen(value) > 40 ? "..." : "");
        for (char* c = s.problem; *c; ++c)
            if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) *c = '?';
    }
    return s;
}

}  // namespace threads_detail

static inline const threads_environment_setting& threads_environment() {
    static const threads_environment_setting setting = threads_detail::read_threads_environment();
    return setting;
}

// When FASTPREDICT_THREADS is set to something that is not a positive
// decimal integer, a one-line description of the problem (without a line
// end), otherwise nullptr. The kernels never print; densebench and the
// gateways report it.
static inline const char* threads_environment_problem() {
    const threads_environment_setting& env = threads_environment();
    return env.problem[0] ? env.problem : nullptr;
}

// The number of parts for `items` units of work when a thread is worth it
// only from `min_items_per_thread` units on: at most active_thread_count(),
// at most items / min_items_per_thread, at least 1. Small inputs thus stay
// on the calling thread.
int32_t threads_for_work(int64_t items, int64_t min_items_per_thread);

// A half-open range of indices [begin, end).
struct index_range {
    int64_t begin;
    int64_t end;
    int64_t size() const { return end - begin; }
};

// Part `part` of [0, n) cut into `parts` consecutive ranges whose sizes
// differ by at most one, the longer ones first. The ranges cover [0, n)
// exactly, in order; with parts > n the last ones are empty. Needs
// parts >= 1, 0 <= part < parts and n >= 0.
inline index_range partition(int64_t n, int32_t parts, int32_t part) {
    const int64_t base = n / parts;
    const int64_t extra = n % parts;
    const int64_t begin = part * base + (part < extra ? part : extra);
    return {begin, begin + base + (part < extra ? 1 : 0)};
}

// The same, but every boundary inside (0, n) is a multiple of `granule`
// (for kernels that handle a block of items at once): [0, n) is cut into
// ceil(n / granule) blocks, the blocks are partitioned as above, and the
// last range ends at n. Needs granule >= 1.
inline index_range partition_aligned(int64_t n, int32_t parts, int32_t part, int64_t granule) {
    const int64_t blocks = n / granule + (n % granule != 0 ? 1 : 0);
    const index_range b = partition(blocks, parts, part);
    const int64_t begin = b.begin * granule;
    const int64_t end = b.end * granule;
    return {begin < n ? begin : n, end < n ? end : n};
}

// Where part `part` of `parts` begins when [0, end) is cut into ranges of
// about equal work: the first i in [from, end] whose work before it,
// cost(i) (non-decreasing, cost(0) = 0), reaches the part's share of
// cost(end). `from` may be any earlier cut, to search less.
template <class Cost>
int32_t work_cut(int32_t end, int32_t parts, int32_t part, const Cost& cost, int32_t from = 0) {
    const int64_t total = cost(end);
    const int64_t target = total / parts * part + total % parts * part / parts;
    int32_t lo = from, hi = end;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (cost(mid) < target)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Calls body(part) once for every part in [0, parts): part 0 on the calling
// thread, the others on threads of their own, all joined before it returns
// (on the threads of the team a thread_team_scope lends to the calling
// thread, when there is one and it is free: thread_team::run). A part that
// cannot be given a thread (the system refuses one) runs on the calling
// thread after part 0 instead, so the results are the same. When
// parts throw, every part still runs to its end, and then the exception of
// the lowest-numbered part that threw is rethrown on the calling thread.
// parts <= 1 just calls body(0).
template <class F>
void run_parts(int32_t parts, F&& body);

// run_parts on threads started for this call alone.
template <class F>
void run_parts_on_new_threads(int32_t parts, F&& body) {
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(parts));
    std::vector<std::thread> workers;
    std::vector<int32_t> inline_parts;
    auto run = [&body, &failures](int32_t part) noexcept {
        try {
            body(part);
        } catch (...) {
            failures[static_cast<std::size_t>(part)] = std::current_exception();
        }
    };
    // Reserved up front, so that adding a started thread cannot fail (a
    // started thread that is not stored could not be joined).
    try {
        workers.reserve(static_cast<std::size_t>(parts - 1));
        inline_parts.reserve(static_cast<std::size_t>(parts - 1));
    } catch (const std::bad_alloc&) {
        for (int32_t part = 0; part < parts; ++part) run(part);
        for (const std::exception_ptr& failure : failures)
            if (failure) std::rethrow_exception(failure);
        return;
    }
    for (int32_t part = 1; part < parts; ++part) {
        try {
            workers.emplace_back(run, part);
        } catch (const std::system_error&) {
            inline_parts.push_back(part);
        } catch (const std::bad_alloc&) {
            inline_parts.push_back(part);
        }
    }
    run(0);
    for (int32_t part : inline_parts) run(part);
    for (std::thread& worker : workers) worker.join();
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

// Worker threads kept for the duration of one kernel call, for a kernel
// that runs many short steps of parts (each run_parts would start and join
// its threads anew). A team starts no thread until a run needs one, then
// keeps the threads it started until it is destroyed; its destructor joins
// them all, so a team that is a local of the call (also one left by an
// exception) lets no thread outlive the call.
//
// run(parts, body) has run_parts's contract: every part runs once, part 0
// on the calling thread; all have ended when it returns; the exception of
// the lowest-numbered part that threw is rethrown after every part ran. The
// parts after 0 go to whichever thread asks for the next one first: the
// team's workers, and the calling thread once its part 0 is done, so a
// worker that is slow to wake holds up no part. Any part may thus run off
// the calling thread (none must call the host or poll a stop_poll), and the
// results are the same whichever thread takes which part. At most
// `workers` threads besides the calling one take parts of a run. One thread
// at a time may call run.
//
// Between runs a worker watches for the next one for a short while (a few
// tens of microseconds, the gap between the steps of a pass) and then
// sleeps until it is woken; the calling thread waits for the last part the
// same way.
//
// While a thread_team_scope lends a team to the thread that made the scope,
// a team made on that thread (when the lent team is not in a run) starts no
// threads of its own: it runs its parts on the lent team's threads, at most
// its own `workers` of them, and run_parts on that thread does the same. A
// whole call thus starts its threads once, however many steps and kernels
// it runs.
class thread_team {
public:
    // Up to `workers` threads besides the calling one (capped at
    // max_thread_count - 1).
    explicit thread_team(int32_t workers);
    ~thread_team();
    thread_team(const thread_team&) = delete;
    thread_team& operator=(const thread_team&) = delete;

    template <class F>
    void run(int32_t parts, F&& body) {
        if (parts <= 1) {
            body(int32_t{0});
            return;
        }
        std::exception_ptr failures_here[16];
        std::vector<std::exception_ptr> failures_heap;
        std::exception_ptr* failures = failures_here;
        if (parts > 16) {
            failures_heap.resize(static_cast<std::size_t>(parts));
            failures = failures_heap.data();
        }
        struct context {
            std::remove_reference_t<F>* body;
            std::exception_ptr* failures;
        } ctx{&body, failures};
        auto call = [](void* c, int32_t part) noexcept {
            context* x = static_cast<context*>(c);
            try {
                (*x->body)(part);
            } catch (...) {
                x->failures[part] = std::current_exception();
            }
        };
        if (host_ != nullptr)
            host_->dispatch(parts, call, &ctx, capacity_);
        else
            dispatch(parts, call, &ctx, capacity_);
        for (int32_t part = 0; part < parts; ++part)
            if (failures[part]) std::rethrow_exception(failures[part]);
    }

    // Threads started so far (for a team on lent threads: those of the
    // lent team it may use).
    int32_t started() const;

    // Tells the workers that a run follows soon, after some work of the
    // calling thread's own: those asleep are woken, those watching watch
    // anew, so that waking overlaps that work instead of delaying the run.
    // Changes no result; calling it needlessly costs the watching only.
    void expect_run();

    // The team lent to the calling thread when it is free to take a run from
    // it (not in a run, not its own), otherwise nullptr.
    static thread_team* lent();

private:
    typedef void (*part_fn)(void*, int32_t) noexcept;
    // What workers read about a run: kept in one of a few slots, by run, so
    // that a worker that looks at a run just ended reads values that do not
    // change under it (see thread_team::claim).
    struct run_slot {
        std::atomic<part_fn> call{nullptr};
        std::atomic<void*> ctx{nullptr};
        std::atomic<int32_t> parts{0};
        std::atomic<int32_t> helpers{0};  // workers 1 .. helpers take parts
    };
    static constexpr uint32_t slot_count = 4;

    // Runs parts 1 .. parts-1 on up to `helpers` workers and this thread,
    // part 0 here, and waits for all.
    void dispatch(int32_t parts, part_fn call, void* ctx, int32_t helpers);
    void grow(int32_t wanted, uint32_t seen);
    void work(int32_t worker, uint32_t seen);
    // The next unclaimed part of run `run` (false: none is left, or the run
    // is over), taken for the caller.
    bool claim(uint32_t run, int32_t* part);
    // Runs claimed parts of run `run` until none is left.
    void take_parts(uint32_t run);
    void finish_part();
    void wake_from(int32_t worker, int32_t last);
    void ring_children(int32_t worker);

    int32_t capacity_;
    thread_team* host_ = nullptr;      // the lent team this one runs on, if any
    std::atomic<bool> in_run_{false};  // a run of this team is going on
    std::vector<std::thread> threads_;
    run_slot slots_[slot_count];
    // The run going on (or last) in the high half, the next part to take
    // in the low half.
    std::atomic<uint64_t> ticket_{0};
    // Bumped at every run and once at the end; workers watch it and sleep
    // on it.
    std::atomic<uint32_t> epoch_{0};
    std::atomic<uint32_t> remaining_{0};  // parts of the run not yet done
    std::atomic<uint32_t> announced_{0};  // bumped by expect_run
    std::atomic<int32_t> wake_limit_{0};  // the last worker the wake-ups reach
    std::atomic<int32_t> running_{0};     // threads started, for the workers to read
    std::atomic<int32_t> caller_asleep_{0};
    // A sleeping worker's flag and the word it sleeps on, which the calling
    // thread changes to wake it; one cache line each.
    struct alignas(64) worker_bell {
        std::atomic<uint32_t> asleep{0};
        std::atomic<uint32_t> rings{0};
    };
    std::unique_ptr<worker_bell[]> bells_;  // capacity_ + 1 of them, by worker
    std::atomic<bool> quit_{false};
    uint32_t run_ = 0;  // the calling thread's count of runs
};

// Lends `team` to the thread that makes the scope while the scope lives
// (see thread_team). Scopes nest; each restores the team lent before it.
class thread_team_scope {
public:
    explicit thread_team_scope(thread_team& team);
    ~thread_team_scope();
    thread_team_scope(const thread_team_scope&) = delete;
    thread_team_scope& operator=(const thread_team_scope&) = delete;

private:
    thread_team* previous_;
};

template <class F>
void run_parts(int32_t parts, F&& body) {
    if (parts <= 1) {
        body(int32_t{0});
        return;
    }
    if (thread_team* team = thread_team::lent()) {
        team->run(parts, body);
        return;
    }
    run_parts_on_new_threads(parts, body);
}
