// The transpose of a sparse matrix in compressed columns, on the call's
// threads: the exact matrix that a serial transpose gives (every column's
// rows ascending), for any thread count.
#pragma once

#include <cstdint>

#include "types.h"

// The a.n by a.d transpose of `a` into `jc` (a.d + 1 starts), `ir` and `pr`
// (a.jc[a.n] entries each). Throws std::bad_alloc, with nothing kept, when
// the scratch cannot be had.
void transpose_sparse(const sparse_columns& a, uint64_t* jc, uint64_t* ir, double* pr);
