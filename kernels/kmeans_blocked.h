// The assignment pass over blocked centers, written once for every vector
// width: the shared body of the SIMD sources, not a header to include
// anywhere else (no include guard on purpose). A SIMD source defines
// KMEANS_TARGET (its target attribute) and a traits type with the operations
// below, then includes this file inside an anonymous namespace. See
// kmeans_layout.h for the layout and the contract.
//
// Traits V: reg (vector of V::lanes doubles), mask (which lanes count),
// zero, set1, load, load_part (lanes outside the mask read nothing and give
// 0.0), add, sub, mul (each one IEEE operation per lane, never fused),
// all_lanes, first_lanes(count), lane_numbers (0.0, 1.0, ...),
// take_smaller(best, best_cluster, distance, cluster, valid): per lane, where
// valid and distance < best in an ordered compare (NaN never wins), replace
// best and best_cluster; min_lane(x): the smallest lane of x (x holds no
// NaN); where_equal(x, value, y): y in the lanes where x == value, +inf in the
// others.
//
// Why it is shaped so: the pass costs about k times the stored entries. One
// stored entry of a point meets, in a row of the blocked layout, the
// coordinates of a whole block of clusters side by side, so R vector loads,
// R products and R sums serve R*lanes clusters while each lane still adds its
// own cluster's terms in storage order. The R running dots stay in registers
// while the point's entries stream by. Blocks are the outer loop so that one
// block of centers (block*d doubles) is what the cache has to hold.

// Every number qualifies as a distance; +inf and NaN do not.
constexpr double no_cluster_distance = __builtin_inf();

// Running best of one point inside one block: per lane the smallest distance
// so far and its cluster number (a double, exact far beyond 2^31).
template <class V>
struct lane_best {
    typename V::reg distance;
    typename V::reg cluster;
};

// The rows of one block: below `spilled` at base + r*width, from there on
// (only in the last block) in the spill array. The test costs one compare
// per stored entry and is always false but in the last block's last rows.
struct block_place {
    const double* base;
    const double* spill;
    int64_t spilled;
};

inline const double* row_of(const block_place& place, int64_t r, int64_t width) {
    return r < place.spilled ? place.base + r * width : place.spill + (r - place.spilled) * width;
}

template <class V>
KMEANS_TARGET inline lane_best<V> start_best() {
    return {V::set1(no_cluster_distance), V::set1(-1.0)};
}

// Distances of clusters first .. first+lanes-1 from their dots, folded into
// the lane bests. The clusters reach each lane in increasing order, so the
// strict compare keeps the lowest cluster among equal distances.
template <class V>
KMEANS_TARGET inline void fold_distances(lane_best<V>& best, typename V::reg dot,
                                         typename V::reg point_norm, const double* center_norms,
                                         int32_t first, typename V::mask valid, bool part) {
    const typename V::reg norms =
        part ? V::load_part(center_norms + first, valid) : V::load(center_norms + first);
    const typename V::reg distance = V::add(V::sub(point_norm, V::add(dot, dot)), norms);
    const typename V::reg cluster = V::add(V::set1(static_cast<double>(first)), V::lane_numbers());
    V::take_smaller(best.distance, best.cluster, distance, cluster, valid);
}

// The lowest cluster of smallest distance over the lanes, merged into the
// point's best over earlier blocks. Earlier blocks hold lower clusters, so
// only a strictly smaller distance replaces theirs. No lane holds NaN (only
// ordered-smaller values enter), and no distance is -0 (its last term, a
// center norm, is a sum of squares from +0.0, so x + norm is never -0): equal
// distances are equal bits, and the smallest value is the winner's own.
template <class V>
KMEANS_TARGET inline void merge_best(const lane_best<V>& best, double* best_distance,
                                     int32_t* best_cluster) {
    const double smallest = V::min_lane(best.distance);
    if (smallest < *best_distance) {
        *best_distance = smallest;
        *best_cluster = static_cast<int32_t>(
            V::min_lane(V::where_equal(best.distance, smallest, best.cluster)));
    }
}

// One point against clusters j0 .. j0+width-1 of one block: R registers of
// running dots, the last one partial when width is not a multiple of lanes.
template <class V, int R, bool PART>
KMEANS_TARGET void point_against_block(const kmeans_pass_args& a, int32_t i,
                                       const block_place& place, int32_t width, int32_t j0) {
    const typename V::mask last = PART ? V::first_lanes(width % V::lanes) : V::all_lanes();
    typename V::reg dot[R];
#pragma GCC unroll 32
    for (int r = 0; r < R; ++r) dot[r] = V::zero();

    const uint64_t* ir = a.data.ir;
    const double* pr = a.data.pr;
    const int64_t end = static_cast<int64_t>(a.data.jc[i + 1]);
    for (int64_t t = static_cast<int64_t>(a.data.jc[i]); t < end; ++t) {
        const double* row = row_of(place, static_cast<int64_t>(ir[t]), width);
        const typename V::reg value = V::set1(pr[t]);
#pragma GCC unroll 32
        for (int r = 0; r < R; ++r) {
            const typename V::reg c = (PART && r == R - 1) ? V::load_part(row + r * V::lanes, last)
                                                           : V::load(row + r * V::lanes);
            dot[r] = V::add(dot[r], V::mul(value, c));
        }
    }

    lane_best<V> best = start_best<V>();
    const typename V::reg point_norm = V::set1(a.point_norms[i]);
#pragma GCC unroll 32
    for (int r = 0; r < R; ++r) {
        const bool part = PART && r == R - 1;
        fold_distances<V>(best, dot[r], point_norm, a.center_norms, j0 + r * V::lanes,
                          part ? last : V::all_lanes(), part);
    }
    merge_best<V>(best, a.best_distances + i, a.best_clusters + i);
}

// P consecutive points with the same rows against R*lanes clusters (or fewer,
// PART) starting at cluster j0 + c0. The centers' row is loaded once per
// stored entry and serves all P points; each point's dot still adds its own
// terms in its storage order.
template <class V, int P, int R, bool PART>
KMEANS_TARGET void tile_against_clusters(const kmeans_pass_args& a, int32_t i0,
                                         const block_place& place, int32_t width, int32_t j0,
                                         int32_t c0, int32_t count, lane_best<V>* bests) {
    const typename V::mask last = PART ? V::first_lanes(count % V::lanes) : V::all_lanes();
    const int64_t begin = static_cast<int64_t>(a.data.jc[i0]);
    const int64_t length = static_cast<int64_t>(a.data.jc[i0 + 1]) - begin;
    const uint64_t* ir = a.data.ir + begin;
    const double* values = a.data.pr + begin;  // point i0+q's values start at q*length

    typename V::reg dot[P][R];
#pragma GCC unroll 32
    for (int q = 0; q < P; ++q)
#pragma GCC unroll 32
        for (int r = 0; r < R; ++r) dot[q][r] = V::zero();

    for (int64_t e = 0; e < length; ++e) {
        const double* row = row_of(place, static_cast<int64_t>(ir[e]), width) + c0;
        typename V::reg c[R];
#pragma GCC unroll 32
        for (int r = 0; r < R; ++r)
            c[r] = (PART && r == R - 1) ? V::load_part(row + r * V::lanes, last)
                                        : V::load(row + r * V::lanes);
#pragma GCC unroll 32
        for (int q = 0; q < P; ++q) {
            const typename V::reg value = V::set1(values[q * length + e]);
#pragma GCC unroll 32
            for (int r = 0; r < R; ++r) dot[q][r] = V::add(dot[q][r], V::mul(value, c[r]));
        }
    }

#pragma GCC unroll 32
    for (int q = 0; q < P; ++q) {
        const typename V::reg point_norm = V::set1(a.point_norms[i0 + q]);
#pragma GCC unroll 32
        for (int r = 0; r < R; ++r) {
            const bool part = PART && r == R - 1;
            fold_distances<V>(bests[q], dot[q][r], point_norm, a.center_norms,
                              j0 + c0 + r * V::lanes, part ? last : V::all_lanes(), part);
        }
    }
}

// The tile of P points over a whole block, in pieces of TR registers. The
// pieces run in increasing cluster order into the same lane bests, which are
// merged once at the end. Args is kmeans_pass_args, or the dense pass's
// arguments, whose tile_against_clusters kmeans_dense_blocked.h defines.
template <class V, int P, int TR, class Args>
KMEANS_TARGET void tile_against_block(const Args& a, int32_t i0, const block_place& place,
                                      int32_t width, int32_t j0) {
    constexpr int piece = TR * V::lanes;
    lane_best<V> bests[P];
    for (int q = 0; q < P; ++q) bests[q] = start_best<V>();
    int32_t c0 = 0;
    for (; c0 + piece <= width; c0 += piece)
        tile_against_clusters<V, P, TR, false>(a, i0, place, width, j0, c0, piece, bests);
    // The rest, fewer than TR registers, one register at a time.
    for (; c0 < width; c0 += V::lanes) {
        const int32_t count = width - c0 < V::lanes ? width - c0 : V::lanes;
        if (count == V::lanes)
            tile_against_clusters<V, P, 1, false>(a, i0, place, width, j0, c0, count, bests);
        else
            tile_against_clusters<V, P, 1, true>(a, i0, place, width, j0, c0, count, bests);
    }
    for (int q = 0; q < P; ++q)
        merge_best<V>(bests[q], a.best_distances + i0 + q, a.best_clusters + i0 + q);
}

// Every point against one block of width clusters at j0, R = ceil(width /
// lanes) registers. Runs of P points that share their rows go as tiles.
template <class V, int R, bool PART>
KMEANS_TARGET void pass_over_block(const kmeans_pass_args& a, int32_t j0, int32_t width) {
    const kmeans_blocks& b = a.blocks;
    const bool last = j0 + b.block >= b.k;
    const block_place place{b.start + static_cast<int64_t>(j0) * b.d, b.spill,
                            last ? b.spill_row : b.d};
    const uint8_t* flags = a.row_flags;
    const int32_t n = a.point_end;
    int32_t i = a.point_begin;
    while (i < n) {
        bool tile = flags != nullptr && i + V::tile_points <= n;
        for (int q = 1; tile && q < V::tile_points; ++q)
            tile = (flags[i + q] & kmeans_same_rows_as_previous) != 0;
        if (tile) {
            tile_against_block<V, V::tile_points, V::tile_registers>(a, i, place, width, j0);
            i += V::tile_points;
        } else {
            point_against_block<V, R, PART>(a, i, place, width, j0);
            ++i;
        }
    }
}

typedef void (*block_pass_fn)(const kmeans_pass_args&, int32_t, int32_t);

template <class V, int... Rs>
constexpr std::array<block_pass_fn, sizeof...(Rs)> block_passes(std::integer_sequence<int, Rs...>,
                                                                bool part) {
    return part ? std::array<block_pass_fn, sizeof...(Rs)>{&pass_over_block<V, Rs + 1, true>...}
                : std::array<block_pass_fn, sizeof...(Rs)>{&pass_over_block<V, Rs + 1, false>...};
}

// The piece of the pass: its blocks in increasing cluster order, each over
// all its points.
template <class V>
KMEANS_TARGET void assign_blocked(const kmeans_pass_args& a) {
    constexpr int max_registers = V::block_registers;
    static constexpr std::array<block_pass_fn, max_registers> whole =
        block_passes<V>(std::make_integer_sequence<int, max_registers>{}, false);
    static constexpr std::array<block_pass_fn, max_registers> part =
        block_passes<V>(std::make_integer_sequence<int, max_registers>{}, true);

    if (a.cluster_begin == 0)
        for (int32_t i = a.point_begin; i < a.point_end; ++i) {
            a.best_distances[i] = no_cluster_distance;
            a.best_clusters[i] = -1;
        }
    const int32_t k = a.cluster_end, block = a.blocks.block;
    for (int32_t j0 = a.cluster_begin; j0 < k; j0 += block) {
        const int32_t width = k - j0 < block ? k - j0 : block;
        const int registers = (width + V::lanes - 1) / V::lanes;  // at most max_registers
        if (width % V::lanes == 0)
            whole[registers - 1](a, j0, width);
        else
            part[registers - 1](a, j0, width);
    }
}
