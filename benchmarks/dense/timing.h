// What the dense benchmark programs share: the clock they read and the
// quantiles they report.
#pragma once

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <vector>

// Milliseconds of the monotonic clock.
inline double now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The q-quantile of v (0 <= q <= 1), interpolated between neighbours.
inline double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const double pos = q * static_cast<double>(v.size() - 1);
    const std::size_t lo = static_cast<std::size_t>(pos);
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}
