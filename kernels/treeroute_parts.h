// The pieces every routing path is made of, and the driver that runs them
// on several threads (treeroute_kernel.cpp). Internal to the kernel.
//
// A path gives two functions: one that forms the squared norms of a range
// of nodes, and one that routes a range of points. The driver cuts the
// nodes and the points into chunks whose sizes follow from the input sizes
// alone, asks the stop poll before each chunk on the calling thread, and
// splits each chunk over threads by nodes or by points (run_parts). Every
// node's norm and every point's leaf and level values are formed by one
// thread in the same order of operations as on one thread, so the results
// are the same bits for every thread count.
#pragma once

#include <cstdint>

#include "stop.h"
#include "treeroute.h"

namespace treeroute_detail {

// The norms ||w_v||^2 of the nodes v in [v0, v1) of H ((d+1) rows a node)
// into norms[v].
typedef void (*node_norms_fn)(const double* H, int64_t rows, int32_t d, int32_t v0, int32_t v1,
                              double* norms);

// What a range of points is routed with.
struct route_job {
    const sparse_columns* data;
    int32_t depth;
    const double* H;
    const double* norms;  // all 2^depth - 1 nodes
    int32_t* leaf;
    double* levels;
};

// Routes points [i0, i1) of job.data from the root down to level `l1`
// (depth: the whole way), writing their level values and, in job.leaf,
// their path bits so far.
typedef void (*route_range_fn)(const route_job& job, int32_t i0, int32_t i1, int32_t l1);

// Routes the `count` points order[0..count) from level l0, at the nodes
// their path bits in job.leaf name, down to the leaves.
typedef void (*route_listed_fn)(const route_job& job, const int32_t* order, int32_t count,
                                int32_t l0);

// A path routes each chunk either with `route` alone (finish == nullptr), or
// in two halves: `route` takes the points down to level depth/2 in storage
// order, the driver sorts them by the subtree they have entered (stably),
// and `finish` takes them the rest of the way in that order, each thread a
// run of the sorted points, so that the points of one subtree, and the
// columns of its deep nodes, mostly stay with one thread.
struct path_parts {
    node_norms_fn norms;
    route_range_fn route;
    route_listed_fn finish;
    int32_t granule;  // points a range boundary is best a multiple of
};

// How the driver cuts the work (see treeroute_kernel.cpp for the units and
// the reasons). Tests make them small, to have small inputs cut into many
// chunks over many threads; the results do not depend on them.
struct route_tuning {
    int64_t chunk_work;           // entries times levels in a chunk of points
    int64_t norm_chunk_elements;  // elements of H in a chunk of nodes
    int64_t min_work_per_thread;  // below this, a thread is not started
};
extern route_tuning tuning;
extern const route_tuning default_tuning;

// The whole call of route_fn, on the given parts.
void route_with(const path_parts& parts, const sparse_columns& data, int32_t depth,
                const double* hyperplanes, int32_t* leaf, double* levels, const stop_poll* stop);

}  // namespace treeroute_detail
