#include "kernel_paths.h"

#include "kmeans_paths.h"
#include "scoring_paths.h"
#include "treeroute_kernel.h"

void report_kernel_paths(kernel_path_use (&uses)[kernel_count]) {
    uses[0] = {"scoring", simd_level_name(chosen_scoring_path().level)};
    // With sse2 active this gives "plain", as kmeans has no sse2 entry.
    uses[1] = {"kmeans", simd_level_name(chosen_kmeans_path().level)};
    uses[2] = {"treeroute", simd_level_name(chosen_route_path().level)};
}
