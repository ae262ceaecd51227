#include "dispatch.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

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

cpu_description probe_cpu() {
    cpu_description cpu{};
#if defined(__x86_64__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(0, &a, &b, &c, &d)) {
        std::memcpy(cpu.vendor, &b, 4);
        std::memcpy(cpu.vendor + 4, &d, 4);
        std::memcpy(cpu.vendor + 8, &c, 4);
    }
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        const int base_family = static_cast<int>((a >> 8) & 0xf);
        const int base_model = static_cast<int>((a >> 4) & 0xf);
        cpu.family = base_family;
        cpu.model = base_model;
        if (base_family == 0xf) cpu.family += static_cast<int>((a >> 20) & 0xff);
        if (base_family == 0xf || base_family == 0x6)
            cpu.model |= static_cast<int>((a >> 16) & 0xf) << 4;
    }
#endif
    return cpu;
}

// The table of measured preferences: where a row names a level below the
// widest the processor runs, the kernel stops there. Add a row only from a
// measurement of every path of the kernel on the same data in one run, and
// say where it came from. A family without a row runs every kernel at the
// active level.
const measured_preference preferences[] = {
    // AMD family 0x1A (Zen 5; the shared 15-core EPYC development VM),
    // benchmarks/dense (dense_scoring_bench --size S --d D), one thread,
    // 1 January 2027: the speed of the avx512 pass over the avx2 pass, the
    // median over five runs of each run's medians of the paths side by side
    // (lowest and highest run in brackets):
    //              L2 (256 KB)         L3 (16 MB)          memory (800 MB)
    //   d = 100    1.10 [1.09, 1.13]   1.06 [1.05, 1.08]   1.26 [1.20, 1.36]
    //   d = 1000   1.23 [1.23, 1.27]   1.19 [1.15, 1.21]   1.10 [1.07, 1.10]
    // In the same runs the build before the AVX-512 pass read whole lines
    // from memory and broadcast its weights in place had it at 1.04-1.10x
    // the avx2 pass, and at 0.98x [0.94, 1.0] from memory at d = 100;
    // before that, when its in-cache blocks took their columns as pairs,
    // the avx2 pass was the faster, 1.15-1.2x in L2, and this row named
    // avx2.
    {"AuthenticAMD", 0x1a, 0x00, 0xff, kernel_kind::scoring, simd_level::avx512},
};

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

const cpu_description& detected_cpu() {
    static const cpu_description cpu = probe_cpu();
    return cpu;
}

simd_level preferred_simd_level(kernel_kind kernel, const cpu_description& cpu, simd_level level,
                                const measured_preference* rows, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const measured_preference& p = rows[i];
        if (p.kernel != kernel || p.family != cpu.family || cpu.model < p.model_first ||
            cpu.model > p.model_last || std::strcmp(p.vendor, cpu.vendor) != 0)
            continue;
        return lower(p.fastest, level);
    }
    return level;
}

simd_level preferred_simd_level(kernel_kind kernel, const cpu_description& cpu, simd_level level) {
    return preferred_simd_level(kernel, cpu, level, preferences,
                                sizeof preferences / sizeof preferences[0]);
}
