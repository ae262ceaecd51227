// What the vector scoring paths share: the block of points summed at once
// and how far ahead of it memory is requested in software.
#pragma once

#include <cstdint>

// Points in flight: enough independent sums to cover the adder's latency.
constexpr int64_t points_per_block = 16;

// How many doubles ahead of a block of rows d long its lines are prefetched,
// or 0 for none. Measured on a memory-bound pass: a distance of about 16 KB
// covers the memory latency, and it must be at least one block, or the lines
// requested are those of the block already being read (the hardware has
// them on the way). A block beyond 256 KB would be evicted from L2 before it
// is read, so such rows get no software prefetch; nor do n points that fit
// in L2 (1 MB), where the requests only cost instructions.
inline int64_t prefetch_distance(int64_t n, int64_t d) {
    if (n * d <= (int64_t{1} << 20) / 8) return 0;
    const int64_t block = points_per_block * d;
    if (block > (int64_t{256} << 10) / 8) return 0;
    const int64_t least = (int64_t{16} << 10) / 8;
    return block > least ? block : least;
}

// Whether the block starting at point i may prefetch: the lines it requests
// (distance doubles on, one block long) lie within the n*d points.
inline bool may_prefetch(int64_t i, int64_t n, int64_t d, int64_t distance) {
    return distance > 0 && i * d + distance + points_per_block * d <= n * d;
}
