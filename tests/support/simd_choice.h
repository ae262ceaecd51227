// Checks of a kernel's run-time choice of path (dispatch.h): the entry each
// forced level takes, and the entry FASTPREDICT_SIMD makes it take.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "dispatch.h"

// For each (forced level, level of the entry it must take): forces the level
// and checks `chosen()`. A level the processor lacks cannot be forced; it is
// named on standard output and left out. Clears the forced level at the end.
template <class Fn, std::size_t N>
void expect_forced_levels_choose(const simd_path<Fn>& (*chosen)(),
                                 const std::pair<simd_level, simd_level> (&wanted)[N],
                                 const char* kernel) {
    for (const auto& w : wanted) {
        if (!force_simd_level(w.first)) {
            std::printf("%s: %s not forced, this processor lacks it\n", kernel,
                        simd_level_name(w.first));
            continue;
        }
        EXPECT_EQ(chosen().level, w.second) << kernel << " forced to " << simd_level_name(w.first);
    }
    clear_forced_simd_level();
}

// With FASTPREDICT_SIMD naming a level, `chosen()` is the table's entry for
// that level capped at the processor's. Skips when it names no level.
template <class Fn>
void expect_choice_follows_environment(const simd_path<Fn>* table, std::size_t count,
                                       const simd_path<Fn>& (*chosen)()) {
    simd_level level;
    if (!parse_simd_level(std::getenv("FASTPREDICT_SIMD"), &level))
        GTEST_SKIP() << "FASTPREDICT_SIMD names no level here";
    if (static_cast<int>(level) > static_cast<int>(detected_simd_level()))
        level = detected_simd_level();
    EXPECT_EQ(&chosen(), &choose_simd_path(table, count, level));
}
