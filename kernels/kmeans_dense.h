// k-means on dense points read where they are: the same jobs as kmeans.h,
// kmeans_fit.h, kmeans_seeding.h and kmeans_distances.h over a strided view
// of a full matrix instead of compressed columns.
//
// Every figure is formed as on the compressed columns of the same values,
// bit for bit: a dot adds the product of every feature in feature order,
// and the products of the zero features, each +0 or -0, leave the running
// sum as it is (it starts at +0 and so is never -0), so the dot is the sum
// over the stored entries alone. Sums of squares and the update's sums go
// the same way; where a figure depends on which entries are stored (the
// sums of distances, the error bound of the undecided points) a feature
// counts as stored when its value is not zero, as a compressed copy of the
// matrix would store it.
#pragma once

#include <cstdint>
#include <vector>

#include "kmeans.h"
#include "kmeans_fit.h"
#include "kmeans_seeding.h"
#include "stop.h"
#include "types.h"

// n points of d features: feature r of point i is
// values[i * point_stride + r * feature_stride]. An n-by-d column-major
// matrix of points as rows has feature_stride n and point_stride 1; a d-by-n
// column-major matrix of points as columns (or a C-order n-by-d array) has
// feature_stride 1 and point_stride d. n and d below 2^31; positions are
// formed in 64-bit arithmetic, so n*d may exceed it.
struct strided_points {
    const double* values;
    int32_t n;
    int32_t d;
    int64_t feature_stride;
    int64_t point_stride;

    const double* point(int64_t i) const { return values + i * point_stride; }
    double at(int64_t i, int64_t r) const { return values[i * point_stride + r * feature_stride]; }
};

// An n-by-d column-major matrix whose rows are the points.
inline strided_points points_in_rows(const double* values, int32_t n, int32_t d) {
    return strided_points{values, n, d, n, 1};
}

// A d-by-n column-major matrix whose columns are the points (the layout of a
// C-order n-by-d array).
inline strided_points points_in_columns(const double* values, int32_t d, int32_t n) {
    return strided_points{values, n, d, 1, d};
}

// The jobs of the compressed columns, with the same contracts and the same
// bits on the same values.
double run_kmeans_with(const strided_points& data, int32_t k, int32_t maxiter, const double* weight,
                       int32_t* assignment, double* centers, const draw_source& draw,
                       const print_sink& print, const stop_poll* stop,
                       const kmeans_settings& settings);
void assign_nearest(const strided_points& data, int32_t k, const double* centers, int32_t* cluster,
                    double* distance, const stop_poll* stop);
// A cosine fit or assignment takes one copy of the points scaled to unit
// length (n*d doubles, point after point); a fit of data whose squares would
// overflow or underflow takes one copy scaled by a power of two. Otherwise
// the points are never copied.
void kmeans_fit(const strided_points& data, const kmeans_fit_options& options,
                const kmeans_context& context, kmeans_fit_result& result);
void kmeans_assign(const strided_points& data, int32_t k, const double* centers, bool cosine,
                   const kmeans_context& context, int32_t* cluster, double* distance);
void kmeanspp_points(const strided_points& data, int32_t k, const double* weight,
                     kmeans_random& random, int32_t* chosen, const stop_poll* stop);
void points_as_centers(const strided_points& data, int32_t k, const int32_t* chosen,
                       double* centers);
double entry_distance(const strided_points& data, int32_t i, const double* center,
                      double center_norm);
void cluster_sums(const strided_points& data, int32_t k, const double* weight,
                  const int32_t* assignment, const double* centers, double* sums, double* terms);
void all_distances(const strided_points& data, int32_t k, const double* centers, double* distances,
                   const stop_poll* stop);
void cluster_member_sums(const strided_points& data, int32_t k, const double* weight,
                         const int32_t* assignment, double* sums, double* weight_sums);

// The points scaled to length 1 as unit_columns scales a compressed column
// (a point of length 0 stays), into `values` point after point; the view
// returned reads them.
strided_points unit_columns(const strided_points& data, std::vector<double>& values);

// The points times 2^-e, exactly, into `values` point after point; the view
// returned reads them.
strided_points scaled_points(const strided_points& data, int e, std::vector<double>& values);

// The largest magnitude of any value.
double largest_point_value(const strided_points& data);
