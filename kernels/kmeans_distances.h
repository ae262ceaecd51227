// The figures of a clustering: squared distances of points to dense centers
// that are never negative, the per-cluster sums of them, and the distances
// of every point to every center.
#pragma once

#include <cstdint>

#include "stop.h"
#include "types.h"

// Squared distance between point i and a dense center of squared length
// center_norm, in O(stored entries): the sum of (x_r - c_r)^2 over the
// point's entries plus center_norm less the c_r^2 of those entries, that
// difference taken as 0 should it round below 0. Never negative.
double entry_distance(const sparse_columns& data, int32_t i, const double* center,
                      double center_norm);

// sums[j] = the sum over the points of cluster j (0-based `assignment`) of
// weight times entry_distance to column j of `centers`, in point order;
// `terms` gets each point's term (n doubles). On threads, same bits for
// every count.
void cluster_sums(const sparse_columns& data, int32_t k, const double* weight,
                  const int32_t* assignment, const double* centers, double* sums, double* terms);

// distances[i + j*n] = entry_distance of point i to center j (n*k doubles).
// Takes the points in blocks of about 2^26 multiply-adds ((stored entries +
// 1) * k a point, fixed by the sizes alone) and asks `stop` (nullptr: never)
// on the calling thread before each block: on a stop it throws
// kernel_interrupted, the distances then unspecified.
void all_distances(const sparse_columns& data, int32_t k, const double* centers, double* distances,
                   const stop_poll* stop);

// For tests: the work of one block of all_distances (0: the default), so
// that small inputs take several blocks.
void set_distance_block_work(int64_t work);
