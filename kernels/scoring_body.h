// The scoring pass over points, written once for every vector width: the
// shared body of scoring_sse2.cpp, scoring_avx2.cpp and scoring_avx512.cpp,
// not a header to include anywhere else (no include guard on purpose). A
// source defines SCORING_TARGET (its target attribute, or nothing) and a
// traits type with the members below, then includes this file inside an
// anonymous namespace. See scoring_paths.h for the contract.
//
// Traits V:
//   reg                a vector of V::lanes doubles
//   lanes, step        points per register; features per step of the loop
//                      (2, 4 or 8)
//   column_step        features one call of columns() gives (2 or 4); a
//                      step takes step / column_step calls along the same
//                      rows, one after the other, so that a step of 8 reads
//                      whole 64-byte lines of every row it touches
//   broadcast_weights  false: weights() fills a register per feature of the
//                      step before the block's registers take them; true:
//                      each product broadcasts its weight from w where it is
//                      used
//   registers          registers of running sums in a block: a block sums
//                      registers * lanes points at once
//   memory_registers   the same for passes larger than the cache
//                      (stream_scores in scoring_blocks.h), which wait on
//                      memory rather than on the adder: more rows read side
//                      by side keep more lines in flight
//   stream_up_to_d     passes larger than the cache with at most this many
//                      features write their scores with non-temporal stores
//                      (scoring_blocks.h); 0: never
//   zero, set1, load (unaligned), add, mul: one IEEE operation per lane,
//                      never fused
//   store(p, v)        unaligned store; stream(p, v): non-temporal store to
//                      p aligned to lanes doubles; fence(): orders streamed
//                      stores before later ones
//   weights(w, wj)     wj[s] = w[s] in every lane, for s < step
//   columns(p, d, c)   c[s] = feature s of the V::lanes points at p, p + d,
//                      p + 2d, ... (lane k from point k), for s < column_step
//   pair(p, d, c)      the same for two features (only when column_step is 4)
//   column(p, d)       the same for one feature
//
// Why it is shaped so: one point's sum is a single chain of dependent
// additions, so the plain loop waits on the adder's latency for every
// feature. Here each lane holds one point's running sum and adds that
// point's terms in feature order, so every score keeps the bits of the plain
// loop; a block keeps `registers` such sums in flight, which hides the
// adder's latency. The columns are built from contiguous loads and
// in-register shuffles (gathers would fill a column in one instruction, but
// are slower than even the plain loop).

// Scores the G * V::lanes consecutive points starting at x (row length d).
// A function of its own, not inlined: in the pass around it GCC ran out of
// registers for the row addresses and spilled them in the loop (10% slower
// in L2 on SSE2, measured).
// With prefetch_blocks, `ahead` is a block of the same size whose cache lines
// are requested a little at a time while this one is summed; with
// prefetch_rows, each row is requested a little ahead of itself.
template <class V, int G, prefetch_kind Prefetch, bool Stream>
SCORING_TARGET __attribute__((noinline)) void score_block(const double* x, int64_t d,
                                                          const double* w, double* out,
                                                          const double* ahead) {
    typedef typename V::reg reg;
    constexpr int64_t block = int64_t{G} * V::lanes;
    // The block holds block*d doubles, `block` per feature: a step of s
    // features requests block*s/8 cache lines of the block ahead.
    constexpr int lines_per_feature = block / 8 > 0 ? static_cast<int>(block / 8) : 1;
    reg acc[G];
#pragma GCC unroll 16
    for (int g = 0; g < G; ++g) acc[g] = V::zero();
    int64_t j = 0;
    for (; j + V::step <= d; j += V::step) {
        if (Prefetch == prefetch_rows && (j & 7) == 0) {
#pragma GCC unroll 32
            for (int64_t r = 0; r < block; ++r)
                _mm_prefetch(reinterpret_cast<const char*>(x + r * d + j + row_prefetch_ahead),
                             _MM_HINT_T0);
        }
        if (Prefetch == prefetch_blocks) {
#pragma GCC unroll 16
            for (int l = 0; l < lines_per_feature * V::step; ++l)
                _mm_prefetch(reinterpret_cast<const char*>(ahead + block * j + 8 * l), _MM_HINT_T0);
        }
        reg wj[V::step];
        if constexpr (!V::broadcast_weights) V::weights(w + j, wj);
#pragma GCC unroll 16
        for (int g = 0; g < G; ++g) {
#pragma GCC unroll 2
            for (int h = 0; h < V::step / V::column_step; ++h) {
                const int64_t k = h * V::column_step;
                reg c[V::column_step];
                V::columns(x + g * V::lanes * d + j + k, d, c);
#pragma GCC unroll 4
                for (int s = 0; s < V::column_step; ++s) {
                    const reg ws = V::broadcast_weights ? V::set1(w[j + k + s]) : wj[k + s];
                    acc[g] = V::add(acc[g], V::mul(c[s], ws));
                }
            }
        }
    }
    if constexpr (V::step > V::column_step) {
        for (; j + V::column_step <= d; j += V::column_step) {  // less than a step left
            if (Prefetch == prefetch_blocks) {
#pragma GCC unroll 16
                for (int l = 0; l < lines_per_feature * V::column_step; ++l)
                    _mm_prefetch(reinterpret_cast<const char*>(ahead + block * j + 8 * l),
                                 _MM_HINT_T0);
            }
            reg wj[V::column_step];
#pragma GCC unroll 4
            for (int s = 0; s < V::column_step; ++s) wj[s] = V::set1(w[j + s]);
#pragma GCC unroll 16
            for (int g = 0; g < G; ++g) {
                reg c[V::column_step];
                V::columns(x + g * V::lanes * d + j, d, c);
#pragma GCC unroll 4
                for (int s = 0; s < V::column_step; ++s)
                    acc[g] = V::add(acc[g], V::mul(c[s], wj[s]));
            }
        }
    }
    if constexpr (V::column_step > 2) {
        if (j + 2 <= d) {  // two features left
            if (Prefetch == prefetch_blocks) {
#pragma GCC unroll 16
                for (int l = 0; l < 2 * lines_per_feature; ++l)
                    _mm_prefetch(reinterpret_cast<const char*>(ahead + block * j + 8 * l),
                                 _MM_HINT_T0);
            }
            const reg w0 = V::set1(w[j]);
            const reg w1 = V::set1(w[j + 1]);
#pragma GCC unroll 16
            for (int g = 0; g < G; ++g) {
                reg c[2];
                V::pair(x + g * V::lanes * d + j, d, c);
                acc[g] = V::add(acc[g], V::mul(c[0], w0));
                acc[g] = V::add(acc[g], V::mul(c[1], w1));
            }
            j += 2;
        }
    }
    if (j < d) {  // the last feature alone
        if (Prefetch == prefetch_blocks) {
#pragma GCC unroll 16
            for (int l = 0; l < lines_per_feature; ++l)
                _mm_prefetch(reinterpret_cast<const char*>(ahead + block * j + 8 * l), _MM_HINT_T0);
        }
        const reg wj = V::set1(w[j]);
#pragma GCC unroll 16
        for (int g = 0; g < G; ++g)
            acc[g] = V::add(acc[g], V::mul(V::column(x + g * V::lanes * d + j, d), wj));
    }
#pragma GCC unroll 16
    for (int g = 0; g < G; ++g) {
        if (Stream)
            V::stream(out + g * V::lanes, acc[g]);
        else
            V::store(out + g * V::lanes, acc[g]);
    }
}

// d = 1: the points are one contiguous column, score i = 0.0 + x_i*w_0.
template <class V, bool Stream>
SCORING_TARGET void score_single_feature(const double* x, int64_t n, double w0, double* scores) {
    typedef typename V::reg reg;
    const reg w = V::set1(w0);
    const reg zero = V::zero();
    int64_t i = 0;
    for (; i + 4 * V::lanes <= n; i += 4 * V::lanes) {
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
            const reg s = V::add(zero, V::mul(V::load(x + i + k * V::lanes), w));
            if (Stream)
                V::stream(scores + i + k * V::lanes, s);
            else
                V::store(scores + i + k * V::lanes, s);
        }
    }
    for (; i + V::lanes <= n; i += V::lanes) {
        const reg s = V::add(zero, V::mul(V::load(x + i), w));
        if (Stream)
            V::stream(scores + i, s);
        else
            V::store(scores + i, s);
    }
    for (; i < n; ++i) scores[i] = 0.0 + x[i] * w0;
}

// The pass over n > 0 points from x in blocks of G registers. With Stream,
// scores is 64-byte aligned and every whole register of scores is streamed
// past the cache.
template <class V, int G, bool Stream>
SCORING_TARGET void score_points(const double* x, int64_t n, int64_t d, const double* weights,
                                 double* scores) {
    if (d == 1) {
        score_single_feature<V, Stream>(x, n, weights[0], scores);
        return;
    }
    constexpr int64_t block = int64_t{G} * V::lanes;
    const prefetch_kind prefetch = choose_prefetch(n, d);
    const int64_t distance = block_prefetch_distance(d, block);
    int64_t i = 0;
    for (; i + block <= n; i += block) {
        const double* p = x + i * d;
        if (!may_prefetch(prefetch, i, n, d, block))
            score_block<V, G, prefetch_none, Stream>(p, d, weights, scores + i, nullptr);
        else if (prefetch == prefetch_blocks)
            score_block<V, G, prefetch_blocks, Stream>(p, d, weights, scores + i, p + distance);
        else
            score_block<V, G, prefetch_rows, Stream>(p, d, weights, scores + i, nullptr);
    }
    for (; i + V::lanes <= n; i += V::lanes)
        score_block<V, 1, prefetch_none, Stream>(x + i * d, d, weights, scores + i, nullptr);
    if (i == n) return;
    if (n < V::lanes) {
        score_dense_points_plain(dense_points{x + i * d, static_cast<int32_t>(n - i),
                                              static_cast<int32_t>(d)},
                                 weights, scores + i);
        return;
    }
    // Fewer than V::lanes points left: the last V::lanes points as one
    // register, overlapping scores already written. Each of those is summed
    // again in its own order, so it is written with the same bits; the plain
    // loop on the few left would wait on the adder for every feature (at
    // d = 100 and 300 points in L2, three points alone took about 8% of the
    // pass). Ordinary stores: the start is not aligned for streaming, and
    // the fence of a streaming pass comes after.
    const int64_t last = n - V::lanes;
    score_block<V, 1, prefetch_none, false>(x + last * d, d, weights, scores + last, nullptr);
}

// The whole pass: a pass larger than the cache sums V::memory_registers
// registers a block, and with at most V::stream_up_to_d features writes the
// scores before the first 64-byte line boundary one by one and streams the
// rest; the fence orders the streamed stores before whatever the caller does
// next, as ordinary stores would be.
template <class V>
SCORING_TARGET void score_pass(dense_points points, const double* weights, double* scores) {
    const int64_t n = points.n;
    const int64_t d = points.d;
    if (n <= 0) return;
    if (!stream_scores(n, d)) {
        score_points<V, V::registers, false>(points.values, n, d, weights, scores);
        return;
    }
    constexpr int G = V::memory_registers;
    if (d <= V::stream_up_to_d) {
        const int64_t head = scores_before_line(scores);
        if (head >= 0 && head < n) {
            score_dense_points_plain(
                dense_points{points.values, static_cast<int32_t>(head), points.d}, weights, scores);
            score_points<V, G, true>(points.values + head * d, n - head, d, weights, scores + head);
            V::fence();
            return;
        }
    }
    score_points<V, G, false>(points.values, n, d, weights, scores);
}
