/*
 * Picks the SIMD level to run with. A forced level wins; otherwise it is the processor's level,
 * which the environment variable can lower but not raise. The probe and the variable are each
 * evaluated once, on first use, so changing the variable later has no effect, while forcing works
 * at any time through one atomic. A bad variable is ignored, and its message is kept for the
 * caller to fetch.
 */
#include "dispatch.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Indexed by the value of simd_level, so the order must match the enum.
const char* const level_names[simd_level_count] = {"plain", "sse2", "avx2", "avx512"};

simd_level probe_processor() {
#if defined(__x86_64__)
    // __builtin_cpu_supports also asks whether the operating system saves the
    // wider registers, so a level it reports can really run.
    __builtin_cpu_init();
    // Tested from the widest down, so the first hit is the highest level.
    if (__builtin_cpu_supports("avx512f")) return simd_level::avx512;
    if (__builtin_cpu_supports("avx2")) return simd_level::avx2;
    return simd_level::sse2;
#else
    return simd_level::plain;
#endif
}

struct environment_setting {
    bool valid;         // set to a level name
    simd_level level;   // that level, when valid
    char problem[160];  // set but not a level name: the message
};

const environment_setting& environment() {
    static const environment_setting setting = [] {
        // Zeroed, so an unset or empty variable leaves valid false and problem empty.
        environment_setting s{};
        const char* value = std::getenv("FASTPREDICT_SIMD");
        if (value == nullptr || *value == '\0') return s;
        if (parse_simd_level(value, &s.level)) {
            s.valid = true;
        } else {
            // At most 40 characters of the value are quoted, which keeps the message within the
            // buffer.
            std::snprintf(s.problem, sizeof s.problem,
                          "FASTPREDICT_SIMD=\"%.40s%s\" is not one of plain, sse2, avx2, avx512; "
                          "ignored",
                          value, std::strlen(value) > 40 ? "..." : "");
            // Control characters in the value become '?', so the message stays on one line.
            for (char* c = s.problem; *c; ++c)
                if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) *c = '?';
        }
        return s;
    }();
    return setting;
}

simd_level lower(simd_level a, simd_level b) {
    return static_cast<int>(a) < static_cast<int>(b) ? a : b;
}

// -1: nothing forced.
std::atomic<int> forced{-1};

}  // namespace

const char* simd_level_name(simd_level level) {
    const int i = static_cast<int>(level);
    return i >= 0 && i < simd_level_count ? level_names[i] : "unknown";
}

bool parse_simd_level(const char* name, simd_level* level) {
    if (name == nullptr) return false;
    for (int i = 0; i < simd_level_count; ++i) {
        if (std::strcmp(name, level_names[i]) == 0) {
            *level = static_cast<simd_level>(i);
            return true;
        }
    }
    return false;
}

simd_level detected_simd_level() {
    static const simd_level detected = probe_processor();
    return detected;
}

simd_level active_simd_level() {
    const int f = forced.load(std::memory_order_relaxed);
    if (f >= 0) return static_cast<simd_level>(f);
    const environment_setting& env = environment();
    // With avx512 asked for on an avx2 processor, this gives avx2.
    return env.valid ? lower(env.level, detected_simd_level()) : detected_simd_level();
}

// A level above the detected one is refused, and an earlier forced level then stays in place.
bool force_simd_level(simd_level level) {
    if (static_cast<int>(level) < 0 ||
        static_cast<int>(level) > static_cast<int>(detected_simd_level()))
        return false;
    forced.store(static_cast<int>(level), std::memory_order_relaxed);
    return true;
}

void clear_forced_simd_level() { forced.store(-1, std::memory_order_relaxed); }

const char* simd_environment_problem() {
    const environment_setting& env = environment();
    return env.problem[0] ? env.problem : nullptr;
}
