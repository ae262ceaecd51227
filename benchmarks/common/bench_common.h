// What every benchmark program shares: the one clock they read, the
// quantiles they report, the header line that says which instruction-set
// level the kernels run at (the report names it in every table), and the
// machine's own ceiling for threads that every thread table prints beside
// its speed-ups.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "dispatch.h"
#include "threads.h"

// FNV-1a of `bytes` bytes, continuing from `h`: the digests the benchmarks
// print to show two runs gave the same bits.
inline uint64_t fnv1a(const void* data, size_t bytes, uint64_t h = 1469598103934665603ull) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t b = 0; b < bytes; ++b) h = (h ^ p[b]) * 1099511628211ull;
    return h;
}

// The thread counts of a "--threads N,N,..." value into `counts`; false
// when one is not a whole number from 1.
inline bool parse_thread_counts(const char* value, std::vector<int32_t>& counts) {
    counts.clear();
    for (const char* c = value; *c;) {
        char* end = nullptr;
        const long t = std::strtol(c, &end, 10);
        if (end == c || t < 1) return false;
        counts.push_back(static_cast<int32_t>(t));
        c = *end == ',' ? end + 1 : end;
    }
    return !counts.empty();
}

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

// The ceiling for threads: a loop of independent arithmetic in registers
// that touches no memory, run by one thread and by N threads (each thread
// the same work) through run_parts, as the kernels start theirs. N threads
// doing N times the work in the time of one thread's share is the most any
// threaded kernel can reach here; what the machine's other load, its clock
// under many busy cores and the cost of starting threads take away shows in
// the ceiling's speed-up, measured in the same rounds as the kernel.

// Eight independent chains of multiply and add in registers: the work of
// one thread of the ceiling. Returns their sum, so that none is dropped.
inline double ceiling_spin(int64_t steps, double seed) {
    double x[8];
    for (int c = 0; c < 8; ++c) x[c] = seed + c;
    for (int64_t s = 0; s < steps; ++s)
        for (int c = 0; c < 8; ++c) x[c] = x[c] * 0.999999 + 1e-6;
    double sum = 0.0;
    for (int c = 0; c < 8; ++c) sum += x[c];
    return sum;
}

// About a twentieth of a second of the ceiling's loop on one thread.
constexpr int64_t ceiling_steps = int64_t{1} << 24;

// Seconds for `threads` threads each running ceiling_spin(steps).
inline double ceiling_seconds(int32_t threads, int64_t steps = ceiling_steps) {
    std::vector<double> sums(static_cast<std::size_t>(threads));
    const double start = now_ms();
    run_parts(threads, [&](int32_t part) {
        sums[static_cast<std::size_t>(part)] = ceiling_spin(steps, 1.0 + part);
    });
    const double seconds = (now_ms() - start) / 1e3;
    double total = 0.0;
    for (double s : sums) total += s;
    if (total == 12345.0) std::puts("");  // keeps the sums alive
    return seconds;
}

// The ceiling's speed-up at `threads`: that many times the work in the time
// of one thread's share, from the medians of the rounds.
inline double ceiling_speedup(int32_t threads, const std::vector<double>& one_thread,
                              const std::vector<double>& at_threads) {
    return threads * quantile(one_thread, 0.5) / quantile(at_threads, 0.5);
}
