// The registry of scoring paths and the one place where the pass is chosen.
#include <atomic>
#include <cstring>

#include "scoring_paths.h"

namespace {

bool always() { return true; }
bool has_avx2() { return __builtin_cpu_supports("avx2"); }
bool has_avx512() { return __builtin_cpu_supports("avx512f"); }

const scoring_path paths[] = {
    {"plain", score_dense_points_plain, always},
    {"sse2", score_dense_points_sse2, always},
    {"avx2", score_dense_points_avx2, has_avx2},
    {"avx512", score_dense_points_avx512, has_avx512},
};
constexpr std::size_t path_count = sizeof(paths) / sizeof(paths[0]);

// Best first. Out of cache all vector paths run at the memory's pace; in
// cache AVX-512 was the fastest on the machines measured (benchmarks/dense
// shows every path side by side, so a machine where the wider registers
// lower the clock can be told from this table).
const char* const preference[] = {"avx512", "avx2", "sse2", "plain"};

const scoring_path* find_path(const char* name) {
    for (const scoring_path& path : paths)
        if (std::strcmp(path.name, name) == 0) return &path;
    return nullptr;
}

const scoring_path* best_supported_path() {
    for (const char* name : preference) {
        const scoring_path* path = find_path(name);
        if (path->supported()) return path;
    }
    return &paths[0];
}

std::atomic<const scoring_path*> forced{nullptr};

}  // namespace

const scoring_path* scoring_paths(std::size_t* count) {
    *count = path_count;
    return paths;
}

const scoring_path* active_scoring_path() {
    const scoring_path* path = forced.load(std::memory_order_relaxed);
    if (path) return path;
    static const scoring_path* const best = best_supported_path();
    return best;
}

bool force_scoring_path(const char* name) {
    if (!name) {
        forced.store(nullptr, std::memory_order_relaxed);
        return true;
    }
    const scoring_path* path = find_path(name);
    if (!path || !path->supported()) return false;
    forced.store(path, std::memory_order_relaxed);
    return true;
}
