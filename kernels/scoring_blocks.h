// What the vector scoring paths share: how far ahead of the block of points
// being summed memory is requested in software, and when the scores bypass
// the cache. A block is the points one step of scoring_body.h sums at once
// (V::registers * V::lanes of them).
#pragma once

#include <cstdint>

// How a pass requests memory ahead of the block it sums. Measured on a
// memory-bound pass: rows shorter than 4 KB are runs too short for the
// hardware prefetcher to follow 16 of them, so whole blocks are requested
// ahead, a little with every step; longer rows are requested a few lines
// ahead along each row. Points that fit in L2 (1 MB) get no requests, which
// there only cost instructions.
enum prefetch_kind { prefetch_none, prefetch_blocks, prefetch_rows };

inline prefetch_kind choose_prefetch(int64_t n, int64_t d) {
    if (n * d <= (int64_t{1} << 20) / 8) return prefetch_none;
    return d * 8 < 4096 ? prefetch_blocks : prefetch_rows;
}

// prefetch_blocks: how many doubles ahead the requested block starts. About
// 16 KB covers the memory latency, and it must be at least one block, or the
// lines requested are those of the block already being read.
inline int64_t block_prefetch_distance(int64_t d, int64_t block) {
    const int64_t doubles = block * d;
    const int64_t least = (int64_t{16} << 10) / 8;
    return doubles > least ? doubles : least;
}

// prefetch_rows: each row is requested this many doubles (512 B) ahead of
// where it is read, one line per eight features. A block's requests reach
// at most that far past its end, into the next block.
constexpr int64_t row_prefetch_ahead = 64;

// Whether the block of `block` points starting at point i may prefetch as
// `kind` says: the lines it requests lie within the n*d points.
inline bool may_prefetch(prefetch_kind kind, int64_t i, int64_t n, int64_t d, int64_t block) {
    switch (kind) {
        case prefetch_blocks: return i * d + block_prefetch_distance(d, block) + block * d <= n * d;
        case prefetch_rows: return i + 2 * block <= n;
        default: return false;
    }
}

// Passes that move more than this many bytes (points read plus scores
// written) do not fit the last-level cache, so an ordinary store of a score
// first reads its line from memory only to overwrite it. Such passes write
// their scores with non-temporal stores, which skip that read; smaller
// passes keep ordinary stores, whose lines stay in the cache for the next
// pass.
constexpr int64_t stream_scores_above_bytes = int64_t{24} << 20;

inline bool stream_scores(int64_t n, int64_t d) {
    return (n * d + n) * 8 > stream_scores_above_bytes;
}

// The number of scores to write one by one before scores + result lies on a
// 64-byte line boundary (0 to 7), where whole lines can be streamed; -1 when
// the array is not even 8-byte aligned and never reaches one.
inline int64_t scores_before_line(const double* scores) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(scores);
    if (address % 8 != 0) return -1;
    return static_cast<int64_t>((64 - address % 64) % 64 / 8);
}
