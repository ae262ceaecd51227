// One run-time choice of instruction set for every kernel.
//
// Each kernel keeps a table of its paths, one entry per instruction-set level
// it has code for, in increasing level and the plain path first. A call takes
// the entry of the highest level that is at most the active level; a kernel
// without code for a level thus runs its best path below it. Every path of
// every kernel gives the same bits as its plain path, so the choice changes
// only the speed.
//
// Wider is not always faster: on some processor families a kernel's
// narrower path was measured faster than its widest one. A table of those
// measurements (dispatch.cpp) caps such a kernel on such a family at the
// level that was fastest; on every other processor the active level holds.
//
// The active level is the processor's own (probed once), lowered by the
// environment variable FASTPREDICT_SIMD (plain, sse2, avx2 or avx512) or by
// force_simd_level. It is never above what the processor can run.
#pragma once

#include <cstddef>

enum class simd_level : int { plain = 0, sse2 = 1, avx2 = 2, avx512 = 3 };

constexpr int simd_level_count = 4;

// "plain", "sse2", "avx2" or "avx512".
const char* simd_level_name(simd_level level);

// The level of that name; false (and *level untouched) for any other text.
bool parse_simd_level(const char* name, simd_level* level);

// The highest level this processor (and its operating system) can run.
simd_level detected_simd_level();

// The level kernels use now: a forced level if one is set, otherwise the
// detected level lowered to FASTPREDICT_SIMD when that names a lower one.
simd_level active_simd_level();

// Makes every kernel use `level` from now on, capped at the detected level.
// Returns false, and changes nothing, when the processor cannot run it.
bool force_simd_level(simd_level level);

// Back to the level of the environment (or the processor).
void clear_forced_simd_level();

// When FASTPREDICT_SIMD is set to something that is not a level name, a
// one-line description of the problem (without a line end), otherwise
// nullptr. The kernels never print; densebench and the gateways report it.
const char* simd_environment_problem();

// One entry of a kernel's table of paths.
template <class Fn>
struct simd_path {
    simd_level level;
    Fn run;
};

// The entry a call at `level` takes: the last one whose level is at most
// `level`. The table must be sorted by level and start with the plain path.
template <class Fn>
const simd_path<Fn>& choose_simd_path(const simd_path<Fn>* table, std::size_t count,
                                      simd_level level) {
    std::size_t chosen = 0;
    for (std::size_t i = 1; i < count; ++i)
        if (static_cast<int>(table[i].level) <= static_cast<int>(level)) chosen = i;
    return table[chosen];
}

template <class Fn, std::size_t N>
const simd_path<Fn>& choose_simd_path(const simd_path<Fn> (&table)[N]) {
    return choose_simd_path(table, N, active_simd_level());
}

// The kernels whose path the table of measured preferences may cap.
enum class kernel_kind : int { scoring = 0, kmeans = 1, treeroute = 2 };

// What the table tells processors apart by: the vendor string of CPUID leaf
// 0 ("AuthenticAMD", "GenuineIntel", ...) and the family and model of leaf 1,
// extended parts included (AMD Zen 4 is family 0x19, Zen 5 family 0x1A).
struct cpu_description {
    char vendor[13];
    int family;
    int model;
};

// This processor's description; an empty vendor and family 0 off x86-64.
const cpu_description& detected_cpu();

// One row of the table of measured preferences: a kernel's fastest level on
// the processors of one vendor and family within a range of models, as
// measured with every path of the kernel on the same data in one run.
struct measured_preference {
    const char* vendor;
    int family;
    int model_first, model_last;
    kernel_kind kernel;
    simd_level fastest;
};

// The level `kernel` runs at on `cpu` when `level` is active: the first row
// of `rows` that matches the kernel and the processor caps `level` at the
// row's fastest level; without a matching row, `level` itself. Never above
// `level`, so a forced or environment level still caps every kernel.
simd_level preferred_simd_level(kernel_kind kernel, const cpu_description& cpu, simd_level level,
                                const measured_preference* rows, std::size_t count);

// The same on the toolkit's own table (dispatch.cpp).
simd_level preferred_simd_level(kernel_kind kernel, const cpu_description& cpu, simd_level level);

// The entry `kernel` takes on this processor at the active level.
template <class Fn, std::size_t N>
const simd_path<Fn>& choose_kernel_path(kernel_kind kernel, const simd_path<Fn> (&table)[N]) {
    return choose_simd_path(table, N,
                            preferred_simd_level(kernel, detected_cpu(), active_simd_level()));
}
