// What every benchmark program shares: the one clock they read, the
// quantiles they report, and the header line that says which
// instruction-set level the kernels run at (the report names it in every
// table).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <vector>

#include "dispatch.h"

// Milliseconds of the monotonic clock.
inline double now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The q-quantile of v (0 <= q <= 1), interpolated between neighbours; the
// Python side (benchkit.quantile) computes the same.
inline double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const double pos = q * static_cast<double>(v.size() - 1);
    const std::size_t lo = static_cast<std::size_t>(pos);
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

// "# simd: active LEVEL, detected LEVEL", the first line of every program's
// output; the reports read it.
inline void print_simd_header(std::FILE* out) {
    std::fprintf(out, "# simd: active %s, detected %s\n", simd_level_name(active_simd_level()),
                 simd_level_name(detected_simd_level()));
}
