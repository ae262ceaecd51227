#include "threads.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    return online > 0 ? static_cast<int32_t>(online < max_thread_count ? online : max_thread_count) : 1;
}

int32_t capped(int64_t count) {
    if (count < 1) return 1;
    return count > max_thread_count ? max_thread_count : static_cast<int32_t>(count);
}

// A positive decimal integer, digits only; larger than max_thread_count
// counts as max_thread_count.
bool parse_count(const char* text, int32_t* count) {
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

struct environment_setting {
    int32_t count;       // the configured count
    char problem[160];   // set but not a positive integer: the message
};

const environment_setting& environment() {
    static const environment_setting setting = [] {
        environment_setting s{};
        const char* value = std::getenv("FASTPREDICT_THREADS");
        if (value != nullptr && *value != '\0') {
            if (parse_count(value, &s.count)) return s;
            std::snprintf(s.problem, sizeof s.problem,
                          "FASTPREDICT_THREADS=\"%.40s%s\" is not a positive integer; ignored",
                          value, std::strlen(value) > 40 ? "..." : "");
            for (char* c = s.problem; *c; ++c)
                if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) *c = '?';
        }
        s.count = capped(affinity_cpu_count());
        return s;
    }();
    return setting;
}

// 0: nothing forced.
std::atomic<int32_t> forced{0};

}  // namespace

int32_t configured_thread_count() { return environment().count; }

int32_t active_thread_count() {
    const int32_t f = forced.load(std::memory_order_relaxed);
    return f > 0 ? f : configured_thread_count();
}

bool force_thread_count(int32_t count) {
    if (count < 1) return false;
    forced.store(capped(count), std::memory_order_relaxed);
    return true;
}

void clear_forced_thread_count() { forced.store(0, std::memory_order_relaxed); }

const char* threads_environment_problem() {
    const environment_setting& env = environment();
    return env.problem[0] ? env.problem : nullptr;
}

int32_t threads_for_work(int64_t items, int64_t min_items_per_thread) {
    if (items <= 0) return 1;
    const int64_t per_thread = min_items_per_thread > 1 ? min_items_per_thread : 1;
    const int64_t warranted = items / per_thread;
    const int32_t active = active_thread_count();
    return warranted < active ? capped(warranted) : active;
}
