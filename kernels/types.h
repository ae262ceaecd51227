// Types shared by the kernels, the command-line program and the gateways.
#pragma once

#include <cstdint>

// A d-by-n sparse matrix in compressed-column form, as the host hands it
// over. Column i is data point i; its stored entries are the positions t with
// jc[i] <= t < jc[i+1], taken in increasing t, each giving feature ir[t] with
// value pr[t]. The kernels walk positions with a signed 32-bit counter, so a
// matrix holds fewer than 2^31 stored entries.
struct sparse_columns {
    int32_t d;           // rows (features)
    int32_t n;           // columns (points)
    const uint64_t* jc;  // n + 1 column starts
    const uint64_t* ir;  // row of each stored entry
    const double* pr;    // value of each stored entry
};

// n points of d doubles each, stored point after point: feature j of point i
// is element i*d + j. A d-by-n column-major matrix has exactly this layout.
// Positions are formed in signed 32-bit arithmetic (at most 2^31 elements).
struct dense_points {
    const double* values;
    int32_t n;
    int32_t d;
};

// A printf-style print function handed to a kernel: printf in densebench,
// mexPrintf in the modules.
typedef int (*print_fn)(const char* format, ...);
