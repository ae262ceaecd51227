// The SIGBUS guard of a file mapped whole (mapped_file_guard.h).
#include "mapped_file_guard.h"

#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>

namespace {

// The guarded pages, and whether one was found gone. The handler puts a
// page of zeros in place of a missing one, so the faulting read goes on and
// meets the zeros as it meets the end of the data; the loader then reports
// the shrinking (check_whole_file_kept) instead of what it made of them.
std::atomic<char*> guarded_begin{nullptr};
std::atomic<size_t> guarded_bytes{0};
std::atomic<bool> guarded_shrank{false};
size_t guarded_page = 4096;
struct sigaction bus_before;

void on_bus(int, siginfo_t* info, void*) {
    char* const begin = guarded_begin.load();
    char* const at = static_cast<char*>(info->si_addr);
    if (info->si_code > 0 && begin && at >= begin && at < begin + guarded_bytes.load()) {
        char* const page = begin + static_cast<size_t>(at - begin) / guarded_page * guarded_page;
        if (mmap(page, guarded_page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
            MAP_FAILED) {
            guarded_shrank.store(true);
            return;
        }
    }
    // Not ours: the action before, taken when the faulting read is tried
    // again on return, or now for a SIGBUS that was sent.
    sigaction(SIGBUS, &bus_before, nullptr);
    if (info->si_code <= 0) raise(SIGBUS);
}

}  // namespace

bool guard_mapped_file(char* begin, size_t bytes, size_t page) {
    char* none = nullptr;
    if (!guarded_begin.compare_exchange_strong(none, begin)) return false;
    guarded_bytes.store(bytes);
    guarded_page = page;
    guarded_shrank.store(false);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = on_bus;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGBUS, &action, &bus_before) != 0) {
        guarded_begin.store(nullptr);
        return false;
    }
    return true;
}

void end_mapped_file_guard() {
    sigaction(SIGBUS, &bus_before, nullptr);
    guarded_begin.store(nullptr);
}

bool mapped_file_shrank() { return guarded_shrank.load(); }
