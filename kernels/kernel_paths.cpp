#include "kernel_paths.h"

#include "hcluster.h"
#include "kmeans_paths.h"
#include "scoring_paths.h"

void report_kernel_paths(kernel_path_use (&uses)[kernel_count]) {
    uses[0] = {"scoring", simd_level_name(chosen_scoring_path().level)};
    uses[1] = {"kmeans", chosen_kmeans_path()->name};
    uses[2] = {"treeroute", chosen_hcluster_path().name};
}
