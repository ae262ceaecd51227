// One k-means++ step over one chunk of points with a step's candidates side
// by side in vector lanes, written once for every vector width: the shared
// body of the seeding's SIMD sources, not a header to include anywhere else
// (no include guard on purpose). A SIMD source defines SEEDING_TARGET (its
// target attribute) and a traits type V, then includes this file inside an
// anonymous namespace. The contract is seeding_chunk_args's
// (kmeans_seeding_paths.h).
//
// Traits V: reg (V::lanes doubles); zero, set1, load and store (aligned),
// load_first(p, count) (lanes from `count` on read nothing and give 0.0),
// add, sub, mul (one IEEE operation a lane, never fused), at_least_zero(x)
// (x where x > 0, otherwise +0: NaN gives +0), lesser(x, y) (x < y ? x : y
// per lane), below(x, y) (bit l set where lane l has x < y, ordered),
// not_below(x, y) (bit l set where lane l has x >= y, ordered: NaN gives 0).
//
// Why it is shaped so: a point's dots with all the step's candidates lie
// side by side (one register of them for up to V::lanes candidates), so
// each stored entry of a feature costs one product and one sum a register
// however many candidates share the feature; a candidate that lacks it adds
// x * 0, which is +0 or -0 (x finite) and leaves its running dot as it is
// (that starts at +0 and so is never -0). Each lane adds its own terms in
// the order of the plain loop, the features in increasing order.

// The features ahead whose first entries the sweep fetches early, and how
// many of their entries (most features' entries in a chunk are too few for
// the hardware to see the stream before it ends).
constexpr size_t seeding_prefetch_ahead = 8;
constexpr uint64_t seeding_prefetch_entries = 256;

// A stored value, and a magnitude kept as the top half of a float's bits.
inline double entry_value(double v) { return v; }
inline double entry_value(uint16_t upper) {
    const uint32_t bits = static_cast<uint32_t>(upper) << 16;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return static_cast<double>(f);
}

// The sweep: every merged feature's entries of the chunk into the dots of
// their points, R registers a point. points[t] - base is entry t's place.
template <class V, int R, class P, class T>
SEEDING_TARGET void sweep_entries(const seeding_chunk_args& a, const P* points, int64_t base,
                                  const T* values) {
    constexpr uint64_t per_line = 64 / sizeof(P);
    constexpr uint64_t values_per_line = 64 / sizeof(T);
    const uint64_t* range = a.range;
    const size_t features = a.features;
    const int32_t count = a.count;
    double* const dots = a.dots;
    constexpr int64_t stride = (R * V::lanes + 7) / 8 * 8;
    for (size_t u = 0; u < features; ++u) {
        if (u + seeding_prefetch_ahead < features) {
            const uint64_t s = range[2 * (u + seeding_prefetch_ahead)];
            const uint64_t e = range[2 * (u + seeding_prefetch_ahead) + 1];
            const uint64_t len =
                e - s < seeding_prefetch_entries ? e - s : seeding_prefetch_entries;
            for (uint64_t q = 0; q < len; q += per_line) __builtin_prefetch(points + s + q);
            for (uint64_t q = 0; q < len; q += values_per_line) __builtin_prefetch(values + s + q);
        }
        const double* row = a.row + u * static_cast<size_t>(count);
        typename V::reg c[R];
        for (int r = 0; r < R; ++r) {
            const int32_t left = count - r * V::lanes;
            c[r] = V::load_first(row + r * V::lanes, left < V::lanes ? left : V::lanes);
        }
        const P* p = points + range[2 * u];
        const P* const last = points + range[2 * u + 1];
        const T* v = values + range[2 * u];
        for (; p < last; ++p, ++v) {
            const typename V::reg x = V::set1(entry_value(*v));
            double* dot = dots + (static_cast<int64_t>(*p) - base) * stride;
            for (int r = 0; r < R; ++r)
                V::store(dot + r * V::lanes, V::add(V::load(dot + r * V::lanes), V::mul(x, c[r])));
        }
    }
}

// Exact dots of points formed together, so that their chains of sums
// overlap; each point's own products still in its own order.
constexpr int seeding_exact_together = 4;

// The bins of the points' lengths for forming their dots together.
constexpr int seeding_length_bins = 256;
inline int length_bin(const seeding_chunk_args& a, int32_t i) {
    const uint64_t length = a.jc[i + 1] - a.jc[i];
    return length < seeding_length_bins ? static_cast<int>(length) : seeding_length_bins - 1;
}

// dots[r] += x * row[r * V::lanes ...], lane by lane.
template <class V, int R>
SEEDING_TARGET inline __attribute__((always_inline)) void add_entry(typename V::reg* dots, double x,
                                                                    const double* row) {
    const typename V::reg xx = V::set1(x);
    for (int r = 0; r < R; ++r) dots[r] = V::add(dots[r], V::mul(xx, V::load(row + r * V::lanes)));
}

// The bound of seeding_chunk_args: marks kept[i - begin] where it proves no
// candidate can bring point i nearer (its dots back to 0) and forms the full
// dots of every other point from its column into its place in the dots;
// the count of those. `exact` has room for twice the chunk's points.
template <class V, int R>
SEEDING_TARGET int64_t bound_points(const seeding_chunk_args& a, uint8_t* kept, int32_t* exact) {
    const int32_t count = a.count;
    constexpr int64_t stride = (R * V::lanes + 7) / 8 * 8;
    typename V::reg candidate_norms[R], heavy[R];
    uint32_t valid[R];
    uint32_t all_valid = 0;
    for (int r = 0; r < R; ++r) {
        const int32_t left = count - r * V::lanes;
        const int32_t here = left < V::lanes ? (left > 0 ? left : 0) : V::lanes;
        candidate_norms[r] = V::load_first(a.candidate_norms + r * V::lanes, here);
        heavy[r] = V::load_first(a.candidate_heavy + r * V::lanes, here);
        valid[r] = (1u << here) - 1u;
        all_valid |= valid[r] << (r * V::lanes);
    }
    const typename V::reg zero = V::zero();
    const typename V::reg margin_scale = V::set1(a.margin_scale);
    // Above any rounding of values no larger than the inputs allow here
    // (about 2^-1074 a product, through square roots 2^-437).
    const typename V::reg tiny = V::set1(0x1p-300);
    int32_t flagged = 0;
    for (int64_t i = a.begin; i < a.end; ++i) {
        const typename V::reg norm = V::set1(a.point_norms[i]);
        const typename V::reg before = V::set1(a.nearest[i]);
        const typename V::reg hx = V::set1(a.heavy_norms[i]);
        double* dot = a.dots + (i - a.begin) * stride;
        // slack = (norm + c) - (before + 2 * (light + hx * hc)): at least the
        // margin where the candidate cannot come nearer.
        uint32_t holds = 0;
        for (int r = 0; r < R; ++r) {
            const typename V::reg upper = V::add(V::load(dot + r * V::lanes), V::mul(hx, heavy[r]));
            const typename V::reg sizes = V::add(norm, candidate_norms[r]);
            const typename V::reg slack = V::sub(sizes, V::add(before, V::add(upper, upper)));
            const typename V::reg margin =
                V::add(V::mul(margin_scale, V::add(V::add(sizes, sizes), before)), tiny);
            holds |= (V::not_below(slack, margin) & valid[r]) << (r * V::lanes);
            V::store(dot + r * V::lanes, zero);
        }
        kept[i - a.begin] = holds == all_valid;
        if (holds != all_valid) exact[flagged++] = static_cast<int32_t>(i);
    }
    const uint64_t dense_stride = static_cast<uint64_t>(a.stride);
    // By length (a counting sort, lengths past the last bin together), so
    // that the points formed together end together.
    if (flagged > seeding_exact_together) {
        uint32_t start[seeding_length_bins + 1] = {};
        for (int32_t e = 0; e < flagged; ++e) ++start[length_bin(a, exact[e]) + 1];
        for (int b = 0; b < seeding_length_bins; ++b) start[b + 1] += start[b];
        for (int32_t e = 0; e < flagged; ++e)
            exact[seeding_chunk_points + start[length_bin(a, exact[e])]++] = exact[e];
        for (int32_t e = 0; e < flagged; ++e) exact[e] = exact[seeding_chunk_points + e];
    }
    constexpr int G = seeding_exact_together;
    const uint32_t* row_of = a.row_of;
    const double* const rows = a.dense_rows;
    const uint64_t* const ir = a.ir;
    const double* const pr = a.pr;
    for (int32_t e = 0; e < flagged; e += G) {
        const int g_count = flagged - e < G ? flagged - e : G;
        // The columns of the next group, fetched early.
        for (int g = 0; g < G && e + G + g < flagged; ++g) {
            const int64_t i = exact[e + G + g];
            for (uint64_t t = a.jc[i]; t < a.jc[i + 1]; t += 8) {
                __builtin_prefetch(a.ir + t);
                __builtin_prefetch(a.pr + t);
            }
        }
        typename V::reg dots[G][R];
        uint64_t t[G], last[G];
        uint64_t common = UINT64_MAX;
        for (int g = 0; g < g_count; ++g) {
            const int64_t i = exact[e + g];
            t[g] = a.jc[i];
            last[g] = a.jc[i + 1];
            if (last[g] - t[g] < common) common = last[g] - t[g];
            for (int r = 0; r < R; ++r) dots[g][r] = zero;
        }
        if (g_count == G) {
            for (uint64_t q = 0; q < common; ++q) {
#pragma GCC unroll 4
                for (int g = 0; g < G; ++g)
                    add_entry<V, R>(dots[g], pr[t[g] + q],
                                    rows + row_of[ir[t[g] + q]] * dense_stride);
            }
            for (int g = 0; g < G; ++g) t[g] += common;
        }
        for (int g = 0; g < g_count; ++g) {
            for (; t[g] < last[g]; ++t[g])
                add_entry<V, R>(dots[g], pr[t[g]], rows + row_of[ir[t[g]]] * dense_stride);
            double* dot = a.dots + (exact[e + g] - a.begin) * stride;
            for (int r = 0; r < R; ++r) V::store(dot + r * V::lanes, dots[g][r]);
        }
    }
    return flagged;
}

// The distances from the dots, the lesser of each and the nearest so far,
// the chunk's weighted sums of those, and the points each candidate brings
// nearer; the dots back to 0. A point marked in `kept` (nullptr: none)
// keeps its nearest so far for every candidate.
template <class V, int R>
SEEDING_TARGET void chunk_figures(const seeding_chunk_args& a, const uint8_t* kept) {
    const int32_t count = a.count;
    constexpr int64_t stride = (R * V::lanes + 7) / 8 * 8;
    typename V::reg candidate_norms[R], sums[R];
    uint32_t valid[R];
    for (int r = 0; r < R; ++r) {
        const int32_t left = count - r * V::lanes;
        const int32_t here = left < V::lanes ? (left > 0 ? left : 0) : V::lanes;
        candidate_norms[r] = V::load_first(a.candidate_norms + r * V::lanes, here);
        sums[r] = V::zero();
        valid[r] = (1u << here) - 1u;
    }
    int32_t improved[R * V::lanes];
    for (int32_t l = 0; l < R * V::lanes; ++l) improved[l] = 0;
    const size_t n = static_cast<size_t>(a.n);
    const typename V::reg zero = V::zero();
    alignas(64) double lesser[V::lanes];
    for (int64_t i = a.begin; i < a.end; ++i) {
        const typename V::reg w = V::set1(a.weight ? a.weight[i] : 1.0);
        const typename V::reg before = V::set1(a.nearest[i]);
        if (kept && kept[i - a.begin]) {
            const typename V::reg term = V::mul(w, before);
            for (int r = 0; r < R; ++r) sums[r] = V::add(sums[r], term);
            continue;
        }
        const typename V::reg norm = V::set1(a.point_norms[i]);
        double* dot = a.dots + (i - a.begin) * stride;
        for (int r = 0; r < R; ++r) {
            const typename V::reg d = V::load(dot + r * V::lanes);
            V::store(dot + r * V::lanes, zero);
            const typename V::reg distance =
                V::at_least_zero(V::add(V::sub(norm, V::add(d, d)), candidate_norms[r]));
            typename V::reg m;
            uint32_t nearer;
            if (a.first) {
                m = distance;
                nearer = valid[r];
            } else {
                m = V::lesser(distance, before);
                nearer = V::below(distance, before) & valid[r];
            }
            sums[r] = V::add(sums[r], V::mul(w, m));
            if (nearer == 0) continue;
            V::store(lesser, m);
            do {
                const int lane = __builtin_ctz(nearer);
                nearer &= nearer - 1;
                const int32_t l = r * V::lanes + lane;
                const size_t at = static_cast<size_t>(l) * n + static_cast<size_t>(improved[l]++);
                a.improved_point[at] = static_cast<int32_t>(i);
                a.improved_value[at] = lesser[lane];
            } while (nearer != 0);
        }
    }
    alignas(64) double lanes[V::lanes];
    for (int r = 0; r < R; ++r) {
        V::store(lanes, sums[r]);
        for (int q = 0; q < V::lanes; ++q) {
            const int32_t l = r * V::lanes + q;
            if (l >= count) break;
            a.sums[l] = lanes[q];
            a.improved[l] = improved[l];
        }
    }
}

template <class V, int R>
SEEDING_TARGET void seeding_chunk_with(const seeding_chunk_args& a) {
    const bool bound = a.heavy_norms != nullptr && !a.first;
    if (a.local) {
        if (bound)
            sweep_entries<V, R>(a, a.local, 0, a.value_upper);
        else
            sweep_entries<V, R>(a, a.local, 0, a.values);
    } else {
        if (bound)
            sweep_entries<V, R>(a, a.point, a.begin, a.value_upper);
        else
            sweep_entries<V, R>(a, a.point, a.begin, a.values);
    }
    if (!bound) {
        chunk_figures<V, R>(a, nullptr);
        *a.exact = 0;
        return;
    }
    uint8_t kept[seeding_chunk_points];
    int32_t exact[2 * seeding_chunk_points];  // the second half for sorting
    *a.exact = bound_points<V, R>(a, kept, exact);
    chunk_figures<V, R>(a, kept);
}
