// How the k-means code that serves both kinds of points reads one: the few
// figures it takes from a point, for compressed columns (types.h) and for
// dense strided points (kmeans_dense.h), each formed in the order that gives
// the same bits on the same values. Nothing outside the kernel includes it.
#pragma once

#include <cstdint>

#include "kmeans_dense.h"
#include "types.h"

// Stored entries of all points: on dense points every feature counts.
inline int64_t stored_entries(const sparse_columns& data) {
    return static_cast<int64_t>(data.jc[data.n]);
}
inline int64_t stored_entries(const strided_points& data) { return int64_t{data.n} * data.d; }

// The sum of the squares of point i's values, in feature order.
inline double point_sum_of_squares(const sparse_columns& data, int64_t i) {
    return column_sum_of_squares(data, i);
}
inline double point_sum_of_squares(const strided_points& data, int64_t i) {
    const double* x = data.point(i);
    double sum = 0.0;
    for (int64_t r = 0; r < data.d; ++r) {
        const double v = x[r * data.feature_stride];
        sum += v * v;
    }
    return sum;
}

// The entries point i stores: on dense points its values other than zero.
inline int64_t point_entries(const sparse_columns& data, int64_t i) {
    return static_cast<int64_t>(data.jc[i + 1] - data.jc[i]);
}
inline int64_t point_entries(const strided_points& data, int64_t i) {
    const double* x = data.point(i);
    int64_t count = 0;
    for (int64_t r = 0; r < data.d; ++r) count += x[r * data.feature_stride] != 0.0;
    return count;
}

// The dot of point i with the vector whose coordinate r is coordinate(r),
// from +0.0 in feature order, each product rounded on its own.
template <class Coordinate>
inline double point_dot(const sparse_columns& data, int64_t i, Coordinate coordinate) {
    double dot = 0.0;
    for (uint64_t t = data.jc[i]; t < data.jc[i + 1]; ++t)
        dot += data.pr[t] * coordinate(static_cast<int64_t>(data.ir[t]));
    return dot;
}
template <class Coordinate>
inline double point_dot(const strided_points& data, int64_t i, Coordinate coordinate) {
    const double* x = data.point(i);
    double dot = 0.0;
    for (int64_t r = 0; r < data.d; ++r) dot += x[r * data.feature_stride] * coordinate(r);
    return dot;
}

// f(r, value) for each entry of point i in feature order: the stored entries
// of a compressed column, every feature of a dense point.
template <class F>
inline void for_each_entry(const sparse_columns& data, int64_t i, F f) {
    for (uint64_t t = data.jc[i]; t < data.jc[i + 1]; ++t)
        f(static_cast<int64_t>(data.ir[t]), data.pr[t]);
}
template <class F>
inline void for_each_entry(const strided_points& data, int64_t i, F f) {
    const double* x = data.point(i);
    for (int64_t r = 0; r < data.d; ++r) f(r, x[r * data.feature_stride]);
}
