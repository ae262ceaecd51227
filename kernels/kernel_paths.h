// What runs here: for each kernel, the path it takes at the active
// instruction-set level. densebench --version and the modules' info
// function print or return this (beside the version, fastpredict_version.h).
#pragma once

#include <cstddef>

struct kernel_path_use {
    const char* kernel;  // "scoring", "kmeans", "treeroute"
    const char* path;    // "plain", "sse2", "avx2" or "avx512"
};

constexpr std::size_t kernel_count = 3;

// Fills `uses` with the kernel_count kernels, in the order above.
void report_kernel_paths(kernel_path_use (&uses)[kernel_count]);
