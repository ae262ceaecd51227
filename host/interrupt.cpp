// libmex of the stand-in host: the interrupt query.
#include <atomic>

#include "host_interrupt.h"

namespace {
// Queries left that return false; below 0: never pending.
std::atomic<int64_t> quiet_queries{-1};
std::atomic<int64_t> queries{0};
}  // namespace

namespace mexhost {

void interrupt_after(int64_t count) {
    queries.store(0);
    quiet_queries.store(count < 0 ? 0 : count);
}

void clear_interrupt() {
    queries.store(0);
    quiet_queries.store(-1);
}

int64_t interrupt_queries() { return queries.load(); }

}  // namespace mexhost

extern "C" bool utIsInterruptPending() {
    const int64_t asked = queries.fetch_add(1);
    const int64_t quiet = quiet_queries.load();
    return quiet >= 0 && asked >= quiet;
}
