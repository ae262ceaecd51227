// What the vector scoring paths share: the block of points summed at once
// and how far ahead of it memory is requested in software.
#pragma once

#include <cstdint>

// Points in flight: enough independent sums to cover the adder's latency.
constexpr int64_t points_per_block = 16;

// How many doubles ahead of a block of rows d long its lines are prefetched,
// or 0 for none. Measured on a memory-bound pass: rows shorter than 4 KB are
// runs too short for the hardware prefetcher to follow 16 of them, and a
// distance of about 16 KB covers the memory latency; it must be at least one
// block, or the lines requested are those of the block already being read.
// Longer rows are long streams that the hardware follows by itself (software
// requests there measured no faster, often slower). Nor do n points that fit
// in L2 (1 MB) get any: there the requests only cost instructions.
inline int64_t prefetch_distance(int64_t n, int64_t d) {
    if (n * d <= (int64_t{1} << 20) / 8 || d * 8 >= 4096) return 0;
    const int64_t block = points_per_block * d;
    const int64_t least = (int64_t{16} << 10) / 8;
    return block > least ? block : least;
}

// Whether the block starting at point i may prefetch: the lines it requests
// (distance doubles on, one block long) lie within the n*d points.
inline bool may_prefetch(int64_t i, int64_t n, int64_t d, int64_t distance) {
    return distance > 0 && i * d + distance + points_per_block * d <= n * d;
}
