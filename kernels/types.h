// Types shared by the kernels, the command-line program and the gateways.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <vector>

// A d-by-n sparse matrix in compressed-column form, as the host hands it
// over. Column i is data point i; its stored entries are the positions t with
// jc[i] <= t < jc[i+1], taken in increasing t, each giving feature ir[t] with
// value pr[t]. Positions are 64-bit, but points, features and the counts of
// entries in a part of the work are 32-bit in the kernels, so a matrix holds
// fewer than 2^31 stored entries (the gateways refuse a larger one).
struct sparse_columns {
    int32_t d;           // rows (features)
    int32_t n;           // columns (points)
    const uint64_t* jc;  // n + 1 column starts
    const uint64_t* ir;  // row of each stored entry
    const double* pr;    // value of each stored entry
};

// The sum of the squares of column i's stored values, in storage order.
inline double column_sum_of_squares(const sparse_columns& data, int64_t i) {
    double sum = 0.0;
    for (uint64_t t = data.jc[i]; t < data.jc[i + 1]; ++t) sum += data.pr[t] * data.pr[t];
    return sum;
}

// The sum of the squares of `count` dense values, in order.
inline double sum_of_squares(const double* values, int64_t count) {
    double sum = 0.0;
    for (int64_t r = 0; r < count; ++r) sum += values[r] * values[r];
    return sum;
}

// n points of d doubles each, stored point after point: feature j of point i
// is element i*d + j. A d-by-n column-major matrix has exactly this layout.
// Positions are formed in signed 32-bit arithmetic (at most 2^31 elements).
struct dense_points {
    const double* values;
    int32_t n;
    int32_t d;
};

// Where a kernel's printed text goes: printf's stdout in densebench,
// mexPrintf in the modules, a string in the tests. `print` gets the whole
// text of one print call, already formatted, and `context` as handed over.
// An empty sink (no function) prints nothing.
struct print_sink {
    int (*print)(void* context, const char* text);
    void* context;
};

// Formats like printf into a buffer (on the stack for short texts, else on
// the heap: std::bad_alloc when that fails) and hands the text to the sink,
// returning what the sink returns; an empty sink formats nothing and gives 0.
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
inline int
sink_printf(const print_sink& sink, const char* format, ...) {
    if (sink.print == nullptr) return 0;
    char small[512];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (length < 0) return length;
    if (length < static_cast<int>(sizeof small)) return sink.print(sink.context, small);
    std::vector<char> large(static_cast<size_t>(length) + 1);
    va_start(args, format);
    std::vsnprintf(large.data(), large.size(), format, args);
    va_end(args);
    return sink.print(sink.context, large.data());
}
