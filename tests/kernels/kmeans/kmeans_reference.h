// A plain, step-by-step k-means loop that the kernel (and any faster form of
// it) must match bit for bit. Kept deliberately simple: no helpers shared with
// the kernel, every sum written out in the order the algorithm fixes.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "types.h"

// The reference prints as printf does.
typedef int (*reference_print_fn)(const char* format, ...);

// Same contract as run_kmeans, drawing from `draw` (std::rand by default, as
// the gateway hands it). When `best_distances` is not null it receives, for
// each point, the best distance of the last assignment pass (+inf for a point
// no cluster qualified for); it is left untouched when no pass ran.
double reference_kmeans(const sparse_columns& data, int32_t k, int32_t maxiter,
                        const double* weight, int32_t* assignment, double* centers,
                        reference_print_fn print, double* best_distances = nullptr,
                        int (*draw)() = std::rand);
