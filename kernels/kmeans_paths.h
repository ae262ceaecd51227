// The k-means kernel's paths, one whole run each, and the run-time choice
// between them: for the tests, the benchmarks and the report of what runs.
// The gateway calls run_kmeans (kmeans.h) and nothing here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dispatch.h"
#include "kmeans.h"

// One run on one path, with run_kmeans's contract. When `last_best_distances`
// is not null it receives, for each of the n points, its best distance of the
// last assignment pass (+inf where no cluster qualified); it is left
// untouched when no pass ran.
typedef double (*kmeans_path_fn)(const sparse_columns& data, int32_t k, int32_t maxiter,
                                 const double* weight, int32_t* assignment, double* centers,
                                 const draw_source& draw, const print_sink& print,
                                 const stop_poll* stop, double* last_best_distances);

// Every compiled path in increasing level: plain, and on x86-64 avx2 and
// avx512 (an sse2 level runs plain). An entry above detected_simd_level()
// must not be called. Sets *count.
const simd_path<kmeans_path_fn>* kmeans_path_table(std::size_t* count);

// The entry run_kmeans takes now, at active_simd_level().
const simd_path<kmeans_path_fn>& chosen_kmeans_path();

// How much work the runs give each thread at least, for tests that want
// small inputs on many threads: multiply-adds of the assignment pass
// (default 2^22), stored entries plus center elements of the update (2^19),
// and multiply-adds per round of the pass between two stop polls (2^28;
// rounds are whole multiples of 64 clusters). 0 restores a default. No
// setting changes any result; the round work changes how often the stop
// poll is asked.
void set_kmeans_grain(int64_t pass, int64_t update, int64_t round);
