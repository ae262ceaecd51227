// Starts for k-means: a random generator whose output this code defines,
// k-means++ seeding and k distinct random points. The figures of a
// clustering are in kmeans_distances.h.
#pragma once

#include <cstdint>

#include "stop.h"
#include "types.h"

// splitmix64: the same numbers on every machine and compiler.
struct kmeans_random {
    uint64_t state;
    explicit kmeans_random(uint64_t seed) : state(seed) {}
    uint64_t next() {
        uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // A double in [0, 1): the top 53 bits.
    double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
    // An integer in [0, count), count >= 1.
    uint64_t below(uint64_t count) { return next() % count; }
};

// k-means++ seeding: the first center is a point drawn with probability in
// proportion to its weight (all 1 when `weight` is nullptr), each further
// one the best of 2 + floor(ln k) candidates, each drawn with probability in
// proportion to weight times squared distance to the nearest center chosen
// so far; the best candidate is the one that leaves the least weighted sum
// of those distances (the first on ties). Writes the k chosen points
// (0-based column numbers) into `chosen`. Needs 1 <= k <= n. Runs on threads
// with the same result for every count; asks `stop` between centers.
//
// Each candidate is a data point, so its dot with a point is a sum over the
// features both store: it takes the stored entries by feature and adds up
// only those products. When a column's rows are not strictly increasing or
// a value is not finite it runs kmeanspp_points_dense instead; the two give
// the same bits: the dense method adds the same products in the same order,
// and between them the products with absent entries, each +0 or -0, which
// leave the running sum as it is (it starts at +0 and so is never -0). For
// the call it holds the entries by feature (10 to 12 bytes an entry, 4 more
// for the bound below) and threads of its own, all joined before it returns.
//
// On the vector paths a step reads only its light features' entries (those
// of features stored for at most a fifth of the points) where a bound on
// every dot from them, with a margin for rounding, proves a point keeps its
// nearest distance; only the other points' dots are formed, from their
// columns (the same products in the same order). Steps where that reads
// more than all the entries would run without it.
void kmeanspp_points(const sparse_columns& data, int32_t k, const double* weight,
                     kmeans_random& random, int32_t* chosen, const stop_poll* stop);

// The same seeding, each step's candidates laid out as a dense d-by-count
// array that every point is run against (any row order, any values).
void kmeanspp_points_dense(const sparse_columns& data, int32_t k, const double* weight,
                           kmeans_random& random, int32_t* chosen, const stop_poll* stop);

// Whether kmeanspp_points takes the stored entries by feature: every
// column's rows strictly increasing and below d, every value finite.
bool seeding_by_feature_applies(const sparse_columns& data);

// For tests: the least work that warrants a thread of the seeding (0: the
// default), so that small inputs run on several threads.
void set_seeding_grain(int64_t grain);

// For tests: how many times the last kmeanspp_points call on this thread
// found a point's distances by the bound of its light features alone (a
// point in a step; 0 when the bound never ran).
int64_t seeding_points_bounded();

// For tests and benchmarks: whether kmeanspp_points may use that bound
// (true by default); the chosen points are the same either way.
void set_seeding_bound(bool allowed);

// k distinct points drawn uniformly (a partial Fisher-Yates shuffle).
void sample_points(int32_t n, int32_t k, kmeans_random& random, int32_t* chosen);

// The chosen columns as dense centers, column-major: d*k doubles.
void points_as_centers(const sparse_columns& data, int32_t k, const int32_t* chosen,
                       double* centers);
