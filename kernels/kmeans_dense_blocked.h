// The assignment pass of dense strided points over blocked centers, written
// once for every vector width: a body for the SIMD sources to include right
// after kmeans_blocked.h, whose traits, lane bests and folds it uses (no
// include guard on purpose). See kmeans_dense_layout.h for the contract.
//
// A register-blocked micro-kernel: P points against R registers of clusters
// at once. For each feature in order, the R registers of the centers' row
// are loaded once and serve all P points, each point's value broadcast once
// and serving all R registers; each lane multiplies, then adds (never
// fused), so every point's dot with every cluster adds its products in
// feature order from +0.0, as the pass over compressed columns adds them
// over the stored entries. The points are read where they are, through their
// two strides.

// Points per tile and registers per piece: P*R running dots, R center
// registers and one broadcast value in the 16 (ymm) or 32 (zmm) registers.
template <class V>
struct dense_tile_shape {
    static constexpr int points = 6;
    static constexpr int registers = V::lanes == 8 ? 4 : 2;
};

// What a tile of points works with: its points' squared lengths, formed
// once for the tile, beside what the pass's arguments give.
struct dense_tile_args {
    strided_points data;
    const double* center_norms;
    double* best_distances;
    int32_t* best_clusters;
    double point_norms[8];  // the tile's points, from its first
};

// P points from i0 against R registers of clusters (the last one partial,
// PART, holding count % lanes of them) at cluster c0 of the block at j0;
// kmeans_blocked.h's tile_against_block runs these over a whole block.
template <class V, int P, int R, bool PART>
KMEANS_TARGET void tile_against_clusters(const dense_tile_args& a, int32_t i0,
                                         const block_place& place, int32_t width, int32_t j0,
                                         int32_t c0, int32_t count, lane_best<V>* bests) {
    const typename V::mask last = PART ? V::first_lanes(count % V::lanes) : V::all_lanes();
    const int64_t feature_stride = a.data.feature_stride, point_stride = a.data.point_stride;
    const double* x = a.data.point(i0);
    typename V::reg dot[P][R];
#pragma GCC unroll 32
    for (int q = 0; q < P; ++q)
#pragma GCC unroll 32
        for (int r = 0; r < R; ++r) dot[q][r] = V::zero();

    const int64_t d = a.data.d;
    for (int64_t f = 0; f < d; ++f) {
        const double* row = row_of(place, f, width) + c0;
        typename V::reg c[R];
#pragma GCC unroll 32
        for (int r = 0; r < R; ++r)
            c[r] = (PART && r == R - 1) ? V::load_part(row + r * V::lanes, last)
                                        : V::load(row + r * V::lanes);
        const double* values = x + f * feature_stride;
#pragma GCC unroll 32
        for (int q = 0; q < P; ++q) {
            const typename V::reg value = V::set1(values[q * point_stride]);
#pragma GCC unroll 32
            for (int r = 0; r < R; ++r) dot[q][r] = V::add(dot[q][r], V::mul(value, c[r]));
        }
    }

#pragma GCC unroll 32
    for (int q = 0; q < P; ++q) {
        const typename V::reg point_norm = V::set1(a.point_norms[q]);
#pragma GCC unroll 32
        for (int r = 0; r < R; ++r) {
            const bool part = PART && r == R - 1;
            fold_distances<V>(bests[q], dot[q][r], point_norm, a.center_norms,
                              j0 + c0 + r * V::lanes, part ? last : V::all_lanes(), part);
        }
    }
}

// The squared lengths of the points [i0, i0 + count), each summed in
// feature order; the sums of P points side by side in registers (count a
// multiple of P), so that they do not wait for each other or for memory.
template <int P>
KMEANS_TARGET void tile_norms(const strided_points& data, int32_t i0, int32_t count,
                              double* norms) {
    const int64_t feature_stride = data.feature_stride, point_stride = data.point_stride;
    for (int32_t first = 0; first < count; first += P) {
        const double* x = data.point(i0 + first);
        double sum[P];
#pragma GCC unroll 8
        for (int q = 0; q < P; ++q) sum[q] = 0.0;
        for (int64_t f = 0; f < data.d; ++f) {
            const double* values = x + f * feature_stride;
#pragma GCC unroll 8
            for (int q = 0; q < P; ++q) {
                const double v = values[q * point_stride];
                sum[q] += v * v;
            }
        }
#pragma GCC unroll 8
        for (int q = 0; q < P; ++q) norms[first + q] = sum[q];
    }
}

typedef void (*dense_block_fn)(const dense_tile_args&, int32_t, const block_place&, int32_t,
                               int32_t);

template <class V, int... Ps>
constexpr std::array<dense_block_fn, sizeof...(Ps)> dense_tiles(std::integer_sequence<int, Ps...>) {
    return {&tile_against_block<V, Ps + 1, dense_tile_shape<V>::registers, dense_tile_args>...};
}

// The piece of the pass: its points in tiles of P (the last tile
// narrower), each tile against its blocks in increasing cluster order, so
// that the tile's values stay in the cache from block to block.
template <class V>
KMEANS_TARGET void assign_dense_blocked(const kmeans_dense_pass_args& a) {
    constexpr int P = dense_tile_shape<V>::points;
    static constexpr std::array<dense_block_fn, P> tiles =
        dense_tiles<V>(std::make_integer_sequence<int, P>{});
    if (a.cluster_begin == 0)
        for (int32_t i = a.point_begin; i < a.point_end; ++i) {
            a.best_distances[i] = no_cluster_distance;
            a.best_clusters[i] = -1;
        }
    const kmeans_blocks& b = a.blocks;
    const int32_t k = a.cluster_end, block = b.block;
    static_assert(P <= 8, "room for the tile's lengths");
    dense_tile_args tile{a.data, a.center_norms, a.best_distances, a.best_clusters, {}};
    for (int32_t i = a.point_begin; i < a.point_end; i += P) {
        const int32_t points = a.point_end - i < P ? a.point_end - i : P;
        // Each point's sum in feature order; the tile's points side by side,
        // so that their sums do not wait for each other.
        if (points == P)
            tile_norms<P>(a.data, i, P, tile.point_norms);
        else
            tile_norms<1>(a.data, i, points, tile.point_norms);
        for (int32_t j0 = a.cluster_begin; j0 < k; j0 += block) {
            const int32_t width = k - j0 < block ? k - j0 : block;
            const bool last = j0 + block >= b.k;
            const block_place place{b.start + static_cast<int64_t>(j0) * b.d, b.spill,
                                    last ? b.spill_row : b.d};
            tiles[points - 1](tile, i, place, width, j0);
        }
    }
}
