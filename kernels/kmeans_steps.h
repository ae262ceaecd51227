// The steps of a k-means run, shared by the kernel's sources: the update of
// the centers (kmeans_update.cpp), the assignment pass
// (kmeans_assignment.cpp) and the Lloyd loop that runs them (kmeans.cpp).
// Nothing outside the kernel includes it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "big_scratch.h"
#include "kmeans_dense_layout.h"
#include "kmeans_layout.h"
#include "stop.h"
#include "threads.h"
#include "types.h"

namespace kmeans_steps {

// The widest block of any path.
constexpr int32_t max_block = 64;

// The stored entries row by row, for the update on threads: row r holds
// entries start[r] .. start[r+1]-1, in point order (and, within a point, in
// storage order), each with its point and value. Built once per run.
// Scratch that is written before it is read: allocated, never cleared.
template <typename T>
struct scratch_array {
    big_scratch<T> owned;
    T* data() const { return owned.get(); }
    T& operator[](size_t i) const { return owned[i]; }
    void allocate(size_t count) { owned = allocate_big_scratch<T>(count); }
};

struct row_entries {
    std::vector<int64_t> start;    // d + 1
    scratch_array<int32_t> point;  // stored entries
    scratch_array<double> value;   // stored entries
};

// How a path keeps and assigns its working centers: block 0 is the plain
// loop over column-major centers; otherwise the blocked layout of
// kmeans_layout.h with `assign` as the pass (`assign_dense` on dense
// points, kmeans_dense_layout.h).
struct path_shape {
    int32_t block;
    kmeans_pass_fn assign;
    kmeans_dense_pass_fn assign_dense;
};

// ---- The update (kmeans_update.cpp) -----------------------------------------

void compute_centers(const sparse_columns& data, int32_t k, const double* weight,
                     const int32_t* assignment, double* centers, double* weight_sums);

void compute_center_norms(int32_t d, int32_t k, const double* centers, double* center_norms);

kmeans_blocks place_blocks(int32_t d, int32_t k, int32_t block, double* centers,
                           std::vector<double>& spill);

void compute_blocked_centers(const sparse_columns& data, const double* weight,
                             const int32_t* assignment, const uint8_t* row_flags, double* scratch,
                             int64_t scratch_size, double* centers, const kmeans_blocks& blocks,
                             double* weight_sums);

void compute_blocked_center_norms(const kmeans_blocks& blocks, double* center_norms);

void build_row_entries(thread_team& team, const sparse_columns& data, row_entries& rows,
                       int32_t parts);

void compute_weight_sums(int32_t n, int32_t k, const double* weight, const int32_t* assignment,
                         double* weight_sums);

void compute_centers_threaded(thread_team& team, const sparse_columns& data, int32_t k,
                              const double* weight, const int32_t* assignment,
                              const row_entries& rows, double* centers, const double* weight_sums,
                              int32_t parts);

void compute_center_norms_threaded(thread_team& team, int32_t d, int32_t k, const double* centers,
                                   double* center_norms, int32_t parts);

void compute_blocked_centers_threaded(thread_team& team, const sparse_columns& data,
                                      const double* weight, const int32_t* assignment,
                                      const row_entries& rows, const kmeans_blocks& blocks,
                                      const double* weight_sums, int32_t parts);

void compute_blocked_center_norms_threaded(thread_team& team, const kmeans_blocks& blocks,
                                           double* center_norms, int32_t parts);

void unit_length_centers(int32_t d, int32_t k, double* centers, const double* center_norms);

void unit_length_blocked_centers(const kmeans_blocks& blocks, const double* center_norms);

void load_blocked_centers(const kmeans_blocks& blocks, const double* source);

void load_blocked_centers_threaded(thread_team& team, const kmeans_blocks& blocks,
                                   const double* source, int32_t parts);

// ---- The path and the grains of a run (kmeans.cpp) --------------------------

// The pass and layout of the path the active level chooses.
path_shape chosen_path_shape();

// The least work per thread of the pass and of the update, and the work of
// a round of the pass between stop polls (set_kmeans_grain).
struct kmeans_grains {
    int64_t pass, update, round;
};
kmeans_grains current_grains();

// ---- The assignment pass (kmeans_assignment.cpp) ----------------------------

void mark_rows(const sparse_columns& data, uint8_t* flags, int32_t i_begin, int32_t i_end);

int32_t clusters_per_round(const sparse_columns& data, int32_t k, int64_t round_work);

// What a pass does next with a range of points [i_begin, i_end) whose
// results are final (every cluster seen), on the thread that finished them:
// work that is point by point (each point decided alone) rides along with
// the pass instead of taking a step of its own. An empty one does nothing.
struct pass_finish {
    void (*body)(void* context, int32_t i_begin, int32_t i_end) = nullptr;
    void* context = nullptr;
    void operator()(int32_t i_begin, int32_t i_end) const {
        if (body) body(context, i_begin, i_end);
    }
};

void assignment_pass(thread_team& team, const path_shape path, const sparse_columns& data,
                     int32_t k, int32_t round_clusters, int64_t min_pass_work_per_thread,
                     const double* centers, const kmeans_blocks& blocks, const double* center_norms,
                     const double* point_norms, const uint8_t* row_flags, double* best_distances,
                     int32_t* best_clusters, const stop_poll* stop, pass_finish finish = {});

}  // namespace kmeans_steps
