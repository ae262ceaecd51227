// The pieces every routing path is made of, and the driver that runs them
// on several threads (treeroute_kernel.cpp). Internal to the kernel.
//
// A path gives two or three functions: one that forms the squared norms of
// a range of nodes, one that routes a range of points, and perhaps one that
// routes the points of a subtree. The driver cuts the nodes and the points
// into chunks whose sizes follow from the input sizes alone, asks the stop
// poll before each chunk on the calling thread, and splits each chunk over
// the threads of a thread_team kept for the call: by nodes, by slices of
// points taken in turn, or by subtrees taken the largest first. Every
// node's norm and every point's leaf and level values are formed by one
// thread in the same order of operations as on one thread, so the results
// are the same bits for every thread count.
#pragma once

#include <atomic>
#include <cstdint>

#include "stop.h"
#include "treeroute_kernel.h"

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
    // Paths that route by subtrees (path_parts::subtree) keep each point's
    // own squared norm here, formed by `route`: point i at i - point_base.
    double* point_norms;
    int32_t point_base;
};

// Routes points [i0, i1) of job.data from the root down to level `l1`
// (depth: the whole way), writing their level values and, in job.leaf,
// their path bits so far.
typedef void (*route_range_fn)(const route_job& job, int32_t i0, int32_t i1, int32_t l1);

// The norms of the `count` nodes nodes[0..count) (any nodes, in any order)
// into norms[nodes[j]], each summed as node_norms_fn sums it.
typedef void (*listed_norms_fn)(const double* H, int64_t rows, int32_t d, const int32_t* nodes,
                                int32_t count, double* norms);

// Routes the `count` points at[0..count), all in subtree `subtree` of level
// `top` (their path bits so far), from there down to the leaves, level by
// level: at each level the points stand sorted by node, each node's points
// together. `spare` holds `count` ints of room, `segments` four arrays of
// 2^(depth - top) + 1 ints. From level `form_from` on, a node's norm is
// formed when a point first reaches it, by whichever thread gets there
// first (with `listed_norms`, into `norms`), so no column of a node without
// points is ever read, and a column is read for its norm just before its
// points' rows, while it is still in cache. `state` holds each node's
// stage: not formed (0), being formed by some thread (1), formed (2, its
// norm then stored, published with release order).
struct subtree_job {
    int32_t* at;
    int32_t* spare;
    int32_t count;
    int32_t top;
    int32_t subtree;
    int32_t form_from;
    int32_t* segments;
    double* norms;
    std::atomic<uint8_t>* state;
};
typedef void (*route_subtree_fn)(const route_job& job, const subtree_job& sub,
                                 listed_norms_fn listed_norms);

// A path routes each chunk either with `route` alone (when `subtree` is
// nullptr, and for a tree of up to three levels), or in two halves: `route`
// takes the points down to level depth/2 in storage order, the driver sorts
// them by the subtree they have entered (stably), and `subtree` takes them
// the rest of the way, a subtree (or a piece of a crowded one) at a time,
// threads taking the pieces the largest first. The norms of the levels from
// depth/2 + 2 on are formed only for the nodes points reach, as they reach
// them: each of those columns is read from memory once, its points' rows
// read while it is still in cache, not once for its norm and again for the
// points, and not at all for a node no point reaches (most of the deep
// nodes of an unbalanced tree, or of a tree deeper than log2 of the points).
struct path_parts {
    node_norms_fn norms;
    route_range_fn route;
    route_subtree_fn subtree;
    listed_norms_fn listed_norms;  // with `subtree`
    int32_t granule;               // points a range boundary is best a multiple of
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
