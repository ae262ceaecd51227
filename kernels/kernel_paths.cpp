#include "kernel_paths.h"

#include "kmeans_layout.h"
#include "scoring_paths.h"
#include "treeroute.h"

void report_kernel_paths(kernel_path_use (&uses)[kernel_count]) {
    uses[0] = {"scoring", active_scoring_path()->name};
    uses[1] = {"kmeans", chosen_kmeans_path()->name};
    uses[2] = {"treeroute", simd_level_name(chosen_route_path().level)};
}
