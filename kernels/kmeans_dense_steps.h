// The steps of a k-means run on dense strided points: the overloads of the
// steps of kmeans_steps.h that the Lloyd loop calls, with the same contracts
// and the same bits as on the compressed columns of the same values. The
// threaded update splits by clusters (a point's features side by side) or
// by features (otherwise), reading the dense points directly: it needs no
// entries by row (build_row_entries does nothing) and no row flags.
// Nothing outside the kernel includes it.
#pragma once

#include <cstdint>

#include "kmeans_dense.h"
#include "kmeans_steps.h"

namespace kmeans_steps {

// Whether the blocked paths want the row flags of mark_rows.
constexpr bool uses_row_flags(const sparse_columns&) { return true; }
constexpr bool uses_row_flags(const strided_points&) { return false; }

// Whether a run keeps the points' squared lengths (n doubles): the dense
// pass forms them as it reads the points, and the strict rule's distances
// form them again (point_norms then nullptr).
constexpr bool keeps_point_norms(const sparse_columns&) { return true; }
constexpr bool keeps_point_norms(const strided_points&) { return false; }

// What an element of the update costs against a stored entry of the
// compressed columns, which the update reads in row order. The threaded
// dense update of points whose features lie side by side reads each
// point's row where the part of its cluster finds it, out of order: about
// eight times as slow an element (measured), so it takes more threads for
// the same points. By features it reads in order.
constexpr int64_t update_cost_per_element(const sparse_columns&) { return 1; }
inline int64_t update_cost_per_element(const strided_points& data) {
    return data.feature_stride <= data.point_stride ? 8 : 1;
}

void compute_centers(const strided_points& data, int32_t k, const double* weight,
                     const int32_t* assignment, double* centers, double* weight_sums);

void compute_blocked_centers(const strided_points& data, const double* weight,
                             const int32_t* assignment, const uint8_t* row_flags, double* scratch,
                             int64_t scratch_size, double* centers, const kmeans_blocks& blocks,
                             double* weight_sums);

inline void build_row_entries(thread_team&, const strided_points&, row_entries&, int32_t) {}

inline void mark_rows(const strided_points&, uint8_t*, int32_t, int32_t) {}

void compute_centers_threaded(thread_team& team, const strided_points& data, int32_t k,
                              const double* weight, const int32_t* assignment,
                              const row_entries& rows, double* centers, const double* weight_sums,
                              int32_t parts);

void compute_blocked_centers_threaded(thread_team& team, const strided_points& data,
                                      const double* weight, const int32_t* assignment,
                                      const row_entries& rows, const kmeans_blocks& blocks,
                                      const double* weight_sums, int32_t parts);

int32_t clusters_per_round(const strided_points& data, int32_t k, int64_t round_work);

void assignment_pass(thread_team& team, const path_shape path, const strided_points& data,
                     int32_t k, int32_t round_clusters, int64_t min_pass_work_per_thread,
                     const double* centers, const kmeans_blocks& blocks, const double* center_norms,
                     const double* point_norms, const uint8_t* row_flags, double* best_distances,
                     int32_t* best_clusters, const stop_poll* stop, pass_finish finish = {});

// One piece of a pass: points [i_begin, i_end) against clusters [j_begin,
// j_end), on the plain path (column-major centers) or the blocked one; the
// points' squared lengths formed as it goes (point_norms is not read).
void assign_piece(const path_shape& path, const strided_points& data, const double* centers,
                  const kmeans_blocks& blocks, const double* center_norms,
                  const double* point_norms, const uint8_t* row_flags, double* best_distances,
                  int32_t* best_clusters, int32_t i_begin, int32_t i_end, int32_t j_begin,
                  int32_t j_end);

}  // namespace kmeans_steps
