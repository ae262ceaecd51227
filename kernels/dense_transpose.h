// The transpose of a full column-major matrix, on the call's threads.
#pragma once

#include <cstdint>

// The n by m transpose of `a` (m by n, column-major) into `out` (n by m,
// column-major, not overlapping `a`): out[j + i*n] = a[i + j*m]. Every value
// is copied as it is, so the bits are those of a serial transpose for any
// thread count.
void transpose_dense(const double* a, int64_t m, int64_t n, double* out);
