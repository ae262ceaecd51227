// The hyperplane tree behind treebuild, built in one call: a complete tree
// of the given depth, top-down. Every node's points are
// split by a 2-means fit (kmeans_fit with k = 2 and the tree's options); the
// node's weights are c2 - c1 and its threshold (|c2|^2 - |c1|^2)/2, and a
// point goes to the second child exactly when the dot of its stored entries
// with the weights is above the threshold. A node is left unsplit (zero
// weights, every point to its first child) when it has fewer than 2 points,
// fewer than 2 points of positive weight, or a fit without 2 finite
// centers.
//
// The figures are summed in one fixed order, the order of the host's
// reference BLAS and sparse product: |c|^2 in row order from +0 (ddot and
// dsyrk of the reference BLAS add in that order), each point's dot in the
// order of its stored entries from +0 (a full row times a sparse matrix).
#pragma once

#include <cstdint>

#include "kmeans_dense.h"
#include "kmeans_fit.h"
#include "stop.h"
#include "types.h"

// The choices of one tree; the caller has checked them: depth 0..30;
// start plus, sample or partition (seed below 2^32 for partition);
// maxiter >= 1 (INT32_MAX: no limit); 2*d below 2^31; every data value
// finite; weight nullptr or n finite nonnegative values.
struct tree_build_options {
    int32_t depth = 0;
    kmeans_start_kind start = kmeans_start_kind::plus;
    int32_t maxiter = 100;
    uint64_t seed = 0;
    const double* weight = nullptr;
};

// Builds the tree. `hyperplanes` is (d+1) by (2^depth - 1) doubles,
// column-major, every one written: column v-1 gets node v's d weights and
// its threshold (nodes counted from 1 breadth first, node v's children 2v
// and 2v+1), zeros for an unsplit node. `leaf` gets n leaves, from 0
// (the node reached at the last level, less 2^depth).
//
// The nodes run side by side on up to active_thread_count() threads, the
// largest ready first: a node is ready once its parent is split, so a
// node's children start while nodes of its parent's level still run. A node
// takes a share of the threads in proportion to its work among the nodes
// running, between its passes too, and gives back what nodes that start
// later need. Every step of a node's fit that grows with its points or
// entries runs on its threads (tree_two_means.h); the bits do not depend
// on the count or on the order the nodes run in, as each node's fit reads
// its own points alone. `context.stop` is asked on the calling thread only,
// as many times on every thread count (once before the first node, once
// before each node and at every safe point of its fit, whichever thread
// runs it; the polls of nodes on other threads are answered when the
// calling thread reaches a safe point, waits for nodes, or ends). Throws
// kernel_interrupted (a stop)
// or std::bad_alloc, with its scratch released; the outputs then hold
// unspecified values. Prints nothing.
void tree_build(const sparse_columns& data, const tree_build_options& options,
                const kmeans_context& context, double* hyperplanes, int32_t* leaf);

// The same tree of dense points read in place (kmeans_dense.h: points as
// rows or as columns), the same bits as of their sparse copy, which stores
// the values other than zero: every product or term of a zero value is +0
// or -0 and leaves the sums, which start at +0 and so are never -0, as they
// are. A node's fit reads the data itself when it holds every point and
// nothing is scaled, otherwise a copy of its points (their count times d
// doubles).
void tree_build(const strided_points& data, const tree_build_options& options,
                const kmeans_context& context, double* hyperplanes, int32_t* leaf);
