#include "threads.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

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
// divisor. Initial-exec, as lent_team below.
__attribute__((tls_model("initial-exec"))) thread_local int32_t share_count = 0;
__attribute__((tls_model("initial-exec"))) thread_local int32_t share_divisor = 1;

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

namespace {

// The team lent to this thread by the innermost thread_team_scope. The
// initial-exec model (a few bytes of the static TLS that the C library keeps
// for modules loaded later) reads it without the dynamic loader's TLS
// lookup, so that a module whose kernels call run_parts needs no more than
// the C and C++ runtimes.
__attribute__((tls_model("initial-exec"))) thread_local thread_team* lent_team = nullptr;

// How long a waiting thread watches for what it waits for before it
// sleeps: long enough for the gap between two steps of a pass, short enough
// that a watching thread takes little from others on a busy machine.
constexpr std::chrono::microseconds watch_time{50};

inline void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Sleeps while *word holds `expected` (or returns at once when it does
// not); wake() ends the sleep.
void sleep_while(std::atomic<uint32_t>& word, uint32_t expected) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
            nullptr, 0);
}

void wake(std::atomic<uint32_t>& word, int32_t count) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr,
            nullptr, 0);
}

// Watches `done` for up to watch_time; whether it became true.
template <class Done>
bool watch(Done done) {
    if (done()) return true;
    const auto until = std::chrono::steady_clock::now() + watch_time;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            pause_briefly();
            if (done()) return true;
        }
        if (std::chrono::steady_clock::now() >= until) return done();
    }
}

}  // namespace

thread_team::thread_team(int32_t workers)
    : capacity_(workers < 0                      ? 0
                : workers > max_thread_count - 1 ? max_thread_count - 1
                                                 : workers) {
    if (thread_team* lent = thread_team::lent()) host_ = lent;
}

thread_team::~thread_team() {
    if (threads_.empty()) return;
    quit_.store(true, std::memory_order_seq_cst);
    epoch_.fetch_add(1, std::memory_order_seq_cst);
    for (size_t w = 1; w <= threads_.size(); ++w) {
        bells_[w].rings.fetch_add(1, std::memory_order_seq_cst);
        wake(bells_[w].rings, 1);
    }
    for (std::thread& t : threads_) t.join();
}

thread_team* thread_team::lent() {
    thread_team* team = lent_team;
    return team != nullptr && !team->in_run_.load(std::memory_order_relaxed) ? team : nullptr;
}

int32_t thread_team::started() const {
    if (host_ == nullptr) return static_cast<int32_t>(threads_.size());
    const int32_t there = host_->started();
    return there < capacity_ ? there : capacity_;
}

// Starts threads until `wanted` run (at most the capacity), each first
// watching for the run after epoch `seen`; a refused thread ends the growing
// for good, the run goes on with the threads there are.
void thread_team::grow(int32_t wanted, uint32_t seen) {
    if (wanted > capacity_) wanted = capacity_;
    if (static_cast<int32_t>(threads_.size()) >= wanted) return;
    try {
        // Reserved first, so that storing a started thread cannot fail.
        threads_.reserve(static_cast<std::size_t>(capacity_));
        if (!bells_) bells_.reset(new worker_bell[static_cast<std::size_t>(capacity_) + 1]);
    } catch (const std::bad_alloc&) {
        capacity_ = static_cast<int32_t>(threads_.size());
        return;
    }
    while (static_cast<int32_t>(threads_.size()) < wanted) {
        const int32_t worker = static_cast<int32_t>(threads_.size()) + 1;
        try {
            threads_.emplace_back(&thread_team::work, this, worker, seen);
            running_.store(worker, std::memory_order_release);
        } catch (const std::system_error&) {
            capacity_ = static_cast<int32_t>(threads_.size());
            return;
        } catch (const std::bad_alloc&) {
            capacity_ = static_cast<int32_t>(threads_.size());
            return;
        }
    }
}

// A part is claimed by moving the ticket from (run, next) to (run, next + 1)
// while next is below the run's parts. The slot of a run is written again
// only for the run slot_count runs later, which starts after this one has
// ended, so when the exchange succeeds the run was still going on and the
// slot read for it held its values; when the run is over the exchange fails.
bool thread_team::claim(uint32_t run, int32_t* part) {
    const run_slot& slot = slots_[run % slot_count];
    uint64_t ticket = ticket_.load(std::memory_order_acquire);
    for (;;) {
        if (static_cast<uint32_t>(ticket >> 32) != run) return false;
        const int32_t next = static_cast<int32_t>(ticket & 0xffffffffu);
        if (next >= slot.parts.load(std::memory_order_relaxed)) return false;
        if (ticket_.compare_exchange_weak(ticket, ticket + 1, std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
            *part = next;
            return true;
        }
    }
}

void thread_team::finish_part() {
    // The last part done wakes the calling thread if it sleeps.
    if (remaining_.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        caller_asleep_.load(std::memory_order_seq_cst) != 0)
        wake(remaining_, 1);
}

void thread_team::take_parts(uint32_t run) {
    const run_slot& slot = slots_[run % slot_count];
    int32_t part = 0;
    while (claim(run, &part)) {
        slot.call.load(std::memory_order_relaxed)(slot.ctx.load(std::memory_order_relaxed), part);
        finish_part();
    }
}

void thread_team::dispatch(int32_t parts, part_fn call, void* ctx, int32_t helpers) {
    if (in_run_.load(std::memory_order_relaxed)) {
        // A run asked for from inside one of this team's parts on the
        // calling thread: on threads of its own.
        thread_team own(helpers);
        own.host_ = nullptr;
        own.dispatch(parts, call, ctx, helpers);
        return;
    }
    if (helpers > parts - 1) helpers = parts - 1;
    if (helpers > capacity_) helpers = capacity_;
    if (helpers <= 0) {
        for (int32_t part = 0; part < parts; ++part) call(ctx, part);
        return;
    }
    in_run_.store(true, std::memory_order_relaxed);
    const uint32_t run = ++run_;
    run_slot& slot = slots_[run % slot_count];
    slot.call.store(call, std::memory_order_relaxed);
    slot.ctx.store(ctx, std::memory_order_relaxed);
    slot.parts.store(parts, std::memory_order_relaxed);
    slot.helpers.store(helpers, std::memory_order_relaxed);
    remaining_.store(static_cast<uint32_t>(parts), std::memory_order_relaxed);
    wake_limit_.store(helpers, std::memory_order_relaxed);
    ticket_.store(static_cast<uint64_t>(run) << 32 | 1u, std::memory_order_release);
    const uint32_t before = epoch_.fetch_add(1, std::memory_order_seq_cst);
    ring_children(0);
    // Threads the run needs and the team does not have yet are started
    // now, each taking parts of this run as soon as it is up, while the
    // next one is started.
    grow(helpers, before);

    call(ctx, 0);
    finish_part();
    take_parts(run);
    // The others' parts: watched, then slept on.
    const auto done = [this] { return remaining_.load(std::memory_order_acquire) == 0; };
    if (!watch(done)) {
        caller_asleep_.store(1, std::memory_order_seq_cst);
        for (uint32_t left; (left = remaining_.load(std::memory_order_seq_cst)) != 0;)
            sleep_while(remaining_, left);
        caller_asleep_.store(0, std::memory_order_relaxed);
    }
    in_run_.store(false, std::memory_order_relaxed);
}

// Worker `worker` (from 1) takes parts of every run that lets it.
// `seen`: the epoch when the thread was started (its run, if any, is over).
void thread_team::work(int32_t worker, uint32_t seen) {
    worker_bell& bell = bells_[static_cast<std::size_t>(worker)];
    const auto moved = [&] { return epoch_.load(std::memory_order_acquire) != seen; };
    for (;;) {
        // Watches, and sleeps when nothing came; rung awake, it watches
        // again. Asleep once the flag is up and no new run came before it
        // was: a run published after that finds the flag and rings. A run
        // announced (expect_run) while it watches starts its watch anew.
        for (;;) {
            const uint32_t announced = announced_.load(std::memory_order_relaxed);
            if (watch([&] {
                    return moved() || announced_.load(std::memory_order_relaxed) != announced;
                })) {
                if (moved()) break;
                ring_children(worker);  // announced: pass it on
                continue;
            }
            const uint32_t rings = bell.rings.load(std::memory_order_seq_cst);
            bell.asleep.store(1, std::memory_order_seq_cst);
            if (epoch_.load(std::memory_order_seq_cst) != seen) {
                bell.asleep.store(0, std::memory_order_relaxed);
                break;
            }
            sleep_while(bell.rings, rings);
            bell.asleep.store(0, std::memory_order_relaxed);
            if (bell.rings.load(std::memory_order_relaxed) != rings) ring_children(worker);
        }
        // The epoch first: the end bumps it after setting quit_, so a worker
        // that sees the bump sees quit_ too and never waits for a run after
        // the last.
        seen = epoch_.load(std::memory_order_seq_cst);
        if (quit_.load(std::memory_order_seq_cst)) return;
        ring_children(worker);  // those of the run's wake-ups that sleep
        const uint64_t ticket = ticket_.load(std::memory_order_acquire);
        const uint32_t run = static_cast<uint32_t>(ticket >> 32);
        if (worker <= slots_[run % slot_count].helpers.load(std::memory_order_relaxed))
            take_parts(run);
    }
}

void thread_team::expect_run() {
    if (host_ != nullptr) {
        host_->expect_run();
        return;
    }
    announced_.fetch_add(1, std::memory_order_relaxed);
    wake_from(0, static_cast<int32_t>(threads_.size()));
}

// Waking a thread costs the waker a system call: so the calling thread
// (0) wakes workers 1 and 2 only, and every worker w woken wakes 2w + 1
// and 2w + 2 in turn, a tree of wake-ups, as far as worker `last`. A worker
// that does not sleep is not rung; if it is about to, it sees the run it
// was to be woken for before it sleeps, and its part of the tree is woken
// by the next run's ring instead (a run still goes on with the threads
// awake and the calling thread).
void thread_team::wake_from(int32_t worker, int32_t last) {
    wake_limit_.store(last, std::memory_order_relaxed);
    ring_children(worker);
}

void thread_team::ring_children(int32_t worker) {
    const int32_t last = wake_limit_.load(std::memory_order_relaxed);
    const int32_t there = running_.load(std::memory_order_acquire);
    for (int32_t w = 2 * worker + 1; w <= 2 * worker + 2 && w <= last && w <= there; ++w) {
        worker_bell& bell = bells_[static_cast<std::size_t>(w)];
        if (bell.asleep.load(std::memory_order_seq_cst) == 0) continue;
        bell.rings.fetch_add(1, std::memory_order_seq_cst);
        wake(bell.rings, 1);
    }
}

thread_team_scope::thread_team_scope(thread_team& team) : previous_(lent_team) {
    lent_team = &team;
}

thread_team_scope::~thread_team_scope() { lent_team = previous_; }
