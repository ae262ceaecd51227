#include "kmeans.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "kmeans_dense_steps.h"
#include "kmeans_layout.h"
#include "kmeans_paths.h"
#include "kmeans_points.h"
#include "kmeans_steps.h"
#include "stop.h"
#include "threads.h"

using namespace kmeans_steps;

struct kmeans_run_scratch::held {
    // The data it was built from.
    const uint64_t* jc = nullptr;
    const uint64_t* ir = nullptr;
    const double* pr = nullptr;
    int64_t feature_stride = 0, point_stride = 0;  // dense points (pr their values)
    int32_t n = -1, d = -1;
    bool norms_built = false, rows_built = false, flags_built = false;
    scratch_array<double> point_norms;
    row_entries rows;
    scratch_array<uint8_t> row_flags;
    scratch_array<double> best_distances;
    scratch_array<int32_t> best_clusters;
};

kmeans_run_scratch::kmeans_run_scratch() = default;
kmeans_run_scratch::~kmeans_run_scratch() = default;

namespace {

// What identifies the data a scratch was built from.
void identify(kmeans_run_scratch::held& h, const sparse_columns& data) {
    h.jc = data.jc;
    h.ir = data.ir;
    h.pr = data.pr;
}
void identify(kmeans_run_scratch::held& h, const strided_points& data) {
    h.pr = data.values;
    h.feature_stride = data.feature_stride;
    h.point_stride = data.point_stride;
}
template <class Points>
bool built_from(const kmeans_run_scratch::held& h, const Points& data) {
    kmeans_run_scratch::held same;
    identify(same, data);
    return h.jc == same.jc && h.ir == same.ir && h.pr == same.pr &&
           h.feature_stride == same.feature_stride && h.point_stride == same.point_stride &&
           h.n == data.n && h.d == data.d;
}

// ---- Threads ---------------------------------------------------------------
//
// Every threaded step splits by what it writes, so its results do not depend
// on how it is split: the per-point steps (norms, row flags, the assignment
// pass) by points, the center sums and divisions by rows (through the
// entries sorted by row, so each element still takes its points' terms in
// point order), the center norms by clusters. The weight sums,
// loss, the change measure, the counts, the repair and every draw stay on the
// calling thread, in point order.

// Least work worth a thread of its own: multiply-adds of the assignment pass,
// stored entries plus center elements of the update.
constexpr int64_t default_pass_grain = int64_t{1} << 22;
constexpr int64_t default_update_grain = int64_t{1} << 19;

// An assignment pass runs in rounds of about this many multiply-adds, over
// consecutive clusters, a multiple of every path's block (so the rounds are
// the same on every path); the stop poll is asked between rounds.
constexpr int64_t default_round_work = int64_t{1} << 28;

// Set by set_kmeans_grain (tests); read once per run.
std::atomic<int64_t> pass_grain{default_pass_grain};
std::atomic<int64_t> update_grain{default_update_grain};
std::atomic<int64_t> round_work_setting{default_round_work};
const kmeans_settings plain_settings{};
// Coordinate r of center j in the working layout of `path`.
inline double working_center(const path_shape& path, const kmeans_blocks& blocks,
                             const double* centers, int64_t d, int32_t k, int32_t j, int64_t r) {
    if (path.block == 0) return centers[j * d + r];
    const int32_t j0 = j - j % path.block;
    const int64_t width = k - j0 < path.block ? k - j0 : path.block;
    return kmeans_block_row(blocks, j0, r, width)[j - j0];
}

// The working centers, column-major, into `out` (d*k doubles).
void copy_working_centers(const path_shape& path, const kmeans_blocks& blocks,
                          const double* centers, int64_t d, int32_t k, double* out) {
    for (int32_t j = 0; j < k; ++j)
        for (int64_t r = 0; r < d; ++r)
            out[j * d + r] = working_center(path, blocks, centers, d, k, j, r);
}

// How far the working centers moved from `before` (column-major): for each
// cluster the sum of the squared coordinate differences, added in cluster
// order.
double working_center_shift(const path_shape& path, const kmeans_blocks& blocks,
                            const double* centers, int64_t d, int32_t k, const double* before) {
    double shift = 0.0;
    for (int32_t j = 0; j < k; ++j) {
        double moved = 0.0;
        for (int64_t r = 0; r < d; ++r) {
            const double difference =
                working_center(path, blocks, centers, d, k, j, r) - before[j * d + r];
            moved += difference * difference;
        }
        shift += moved;
    }
    return shift;
}

// The compared distance of point i to working center j, by the formula and
// in the order of every path's assignment pass, so the same bits.
template <class Points>
double compared_distance(const path_shape& path, const kmeans_blocks& blocks, const double* centers,
                         const Points& data, int32_t k, int32_t i, int32_t j,
                         const double* point_norms, const double* center_norms) {
    const double dot = point_dot(data, i, [&](int64_t r) {
        return working_center(path, blocks, centers, data.d, k, j, r);
    });
    const double norm = point_norms ? point_norms[i] : point_sum_of_squares(data, i);
    return (norm - (dot + dot)) + center_norms[j];
}

// kmeans_settings::strict on one pass's results, point by point: a point
// with a cluster and a nearest cluster other than its own keeps its own, at
// its distance to it, unless the nearest is strictly nearer (distances below
// 0 taken as 0); a NaN distance to its own (a center without weight) never
// keeps it. Points [begin, end): each is decided alone, so any split of the
// points gives the same bits.
template <class Points>
void keep_unless_strictly_nearer(const path_shape& path, const kmeans_blocks& blocks,
                                 const double* centers, const Points& data, int32_t k,
                                 const double* point_norms, const double* center_norms,
                                 const int32_t* assignment, int32_t* best_clusters,
                                 double* best_distances, int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
        const int32_t best = best_clusters[i];
        if (best < 0 || assignment[i] < 0 || best == assignment[i]) continue;
        const double own =
            compared_distance(path, blocks, centers, data, k, static_cast<int32_t>(i),
                              assignment[i], point_norms, center_norms);
        const double nearest = best_distances[i] > 0.0 ? best_distances[i] : 0.0;
        if (own == own && !(nearest < (own > 0.0 ? own : 0.0))) {
            best_clusters[i] = assignment[i];
            best_distances[i] = own;
        }
    }
}

// One whole run, Lloyd's passes and updates, on the path of `path`: the
// contract of kmeans_path_fn, with the choices of `settings`.
template <class Points>
double run_lloyd(const path_shape path, const Points& data, int32_t k, int32_t maxiter,
                 const double* weight, int32_t* assignment, double* centers,
                 const draw_source& draw, const print_sink& print, const stop_poll* stop,
                 double* last_best_distances, const kmeans_settings& settings = plain_settings) {
    const int32_t n = data.n;
    const int64_t stored = stored_entries(data);
    // The threads of every threaded step of this run, started when a step
    // first needs them and joined when the run ends (or throws).
    thread_team team(active_thread_count() - 1);

    double total_weight = 0.0;
    if (weight) {
        for (int32_t i = 0; i < n; ++i) total_weight += weight[i];
    } else {
        total_weight = static_cast<double>(n);
    }

    kmeans_run_scratch own_scratch;
    kmeans_run_scratch& kept = settings.scratch ? *settings.scratch : own_scratch;
    if (!kept.parts) kept.parts.reset(new kmeans_run_scratch::held);
    kmeans_run_scratch::held& scratch = *kept.parts;
    if (!built_from(scratch, data)) {
        scratch = kmeans_run_scratch::held();
        identify(scratch, data);
        scratch.n = n;
        scratch.d = data.d;
    }
    scratch_array<double>& point_norms = scratch.point_norms;
    const int64_t min_pass_work_per_thread = pass_grain.load(std::memory_order_relaxed);
    const int64_t min_update_work_per_thread = update_grain.load(std::memory_order_relaxed);
    const int32_t round_clusters =
        clusters_per_round(data, k, round_work_setting.load(std::memory_order_relaxed));
    const int32_t point_parts = threads_for_work(stored + n, min_update_work_per_thread);
    if (!scratch.norms_built && keeps_point_norms(data)) {
        point_norms.allocate(static_cast<size_t>(n));
        team.run(point_parts, [&](int32_t part) {
            const index_range points = partition(n, point_parts, part);
            for (int64_t i = points.begin; i < points.end; ++i) {
                point_norms[static_cast<size_t>(i)] = point_sum_of_squares(data, i);
            }
        });
        scratch.norms_built = true;
    }

    if (settings.start_assignment) {
        for (int32_t i = 0; i < n; ++i) assignment[i] = settings.start_assignment[i];
    } else if (settings.start_centers) {
        // No cluster yet: the first pass moves every point.
        for (int32_t i = 0; i < n; ++i) assignment[i] = -1;
    } else {
        for (int32_t i = 0; i < n; ++i) assignment[i] = draw_next(draw) % k;
    }
    if (settings.start_centers && maxiter < 1)
        for (int32_t i = 0; i < n; ++i) assignment[i] = 0;
    if (settings.pass_losses) settings.pass_losses->clear();
    if (settings.iterations) *settings.iterations = 0;
    if (settings.converged) *settings.converged = false;

    // The update's threads, fixed for the run by its sizes.
    int32_t update_parts = std::min(threads_for_work((stored + static_cast<int64_t>(data.d) * k) *
                                                         update_cost_per_element(data),
                                                     min_update_work_per_thread),
                                    std::max(data.d, 1));
    const int32_t norm_parts =
        std::min(threads_for_work(static_cast<int64_t>(data.d) * k, min_update_work_per_thread), k);
    // The same entries for every count of parts: built once for the data.
    row_entries& rows = scratch.rows;
    if (update_parts > 1 && !scratch.rows_built) {
        // The copy of the entries is what the threads gain speed with, not
        // what the run needs: without the memory for it the update stays on
        // the calling thread.
        try {
            build_row_entries(team, data, rows, update_parts);
            scratch.rows_built = true;
        } catch (const std::bad_alloc&) {
            rows = row_entries();
            update_parts = 1;
        }
    }

    std::vector<double> weight_sums(static_cast<size_t>(k));
    std::vector<double> center_norms(static_cast<size_t>(k));
    std::vector<int32_t> counts(static_cast<size_t>(k));
    scratch_array<double>& best_distances = scratch.best_distances;
    scratch_array<int32_t>& best_clusters = scratch.best_clusters;
    scratch_array<uint8_t>& row_flags = scratch.row_flags;
    std::vector<double> spill;
    kmeans_blocks blocks{};
    if (maxiter > 0) {
        if (best_distances.data() == nullptr) {
            best_distances.allocate(static_cast<size_t>(n));
            best_clusters.allocate(static_cast<size_t>(n));
        }
        if (path.block > 0) {
            if (!scratch.flags_built && uses_row_flags(data)) {
                row_flags.allocate(static_cast<size_t>(n));
                team.run(point_parts, [&](int32_t part) {
                    const index_range points = partition(n, point_parts, part);
                    mark_rows(data, row_flags.data(), static_cast<int32_t>(points.begin),
                              static_cast<int32_t>(points.end));
                });
                scratch.flags_built = true;
            }
            blocks = place_blocks(data.d, k, path.block, centers, spill);
        }
    }
    double loss = std::numeric_limits<double>::quiet_NaN();
    const bool shift_test = settings.shift_tolerance > 0.0 && maxiter > 1;
    std::vector<double> previous_centers;
    if (shift_test) previous_centers.resize(static_cast<size_t>(data.d) * static_cast<size_t>(k));
    const bool strict = settings.strict;
    // Strict: whether a point counts for its cluster (weight above 0), and
    // which clusters had such a point before the pass.
    auto weighs = [&](int32_t i) { return !strict || !weight || weight[i] > 0.0; };
    std::vector<uint8_t> had_points;
    if (strict && settings.empty == kmeans_empty::error) had_points.resize(static_cast<size_t>(k));
    double previous_loss = std::numeric_limits<double>::quiet_NaN();

    for (int32_t it = 0; it < maxiter; ++it) {
        stop_if_requested(stop);
        sink_printf(print, "iter %d\n", it);
        const bool given = it == 0 && settings.start_centers != nullptr;
        if (shift_test && it > 0)
            copy_working_centers(path, blocks, centers, data.d, k, previous_centers.data());
        if (given) {
            if (path.block == 0) {
                std::memcpy(centers, settings.start_centers,
                            static_cast<size_t>(data.d) * static_cast<size_t>(k) * sizeof(double));
                compute_center_norms_threaded(team, data.d, k, centers, center_norms.data(),
                                              norm_parts);
            } else {
                load_blocked_centers_threaded(team, blocks, settings.start_centers,
                                              std::max(norm_parts, update_parts));
                if (norm_parts > 1)
                    compute_blocked_center_norms_threaded(team, blocks, center_norms.data(),
                                                          norm_parts);
                else
                    compute_blocked_center_norms(blocks, center_norms.data());
            }
        } else if (update_parts > 1) {
            compute_weight_sums(n, k, weight, assignment, weight_sums.data());
        }
        if (given) {
        } else if (path.block == 0) {
            if (update_parts > 1)
                compute_centers_threaded(team, data, k, weight, assignment, rows, centers,
                                         weight_sums.data(), update_parts);
            else
                compute_centers(data, k, weight, assignment, centers, weight_sums.data());
            compute_center_norms_threaded(team, data.d, k, centers, center_norms.data(),
                                          norm_parts);
        } else {
            if (update_parts > 1)
                compute_blocked_centers_threaded(team, data, weight, assignment, rows, blocks,
                                                 weight_sums.data(), update_parts);
            else
                // The best distances of the previous pass are spent by now;
                // their array serves as scratch.
                compute_blocked_centers(data, weight, assignment, row_flags.data(),
                                        best_distances.data(), n, centers, blocks,
                                        weight_sums.data());
            if (norm_parts > 1)
                compute_blocked_center_norms_threaded(team, blocks, center_norms.data(),
                                                      norm_parts);
            else
                compute_blocked_center_norms(blocks, center_norms.data());
        }
        if (settings.unit_centers && !given) {
            if (path.block == 0) {
                unit_length_centers(data.d, k, centers, center_norms.data());
                compute_center_norms_threaded(team, data.d, k, centers, center_norms.data(),
                                              norm_parts);
            } else {
                unit_length_blocked_centers(blocks, center_norms.data());
                if (norm_parts > 1)
                    compute_blocked_center_norms_threaded(team, blocks, center_norms.data(),
                                                          norm_parts);
                else
                    compute_blocked_center_norms(blocks, center_norms.data());
            }
        }

        const bool settled =
            shift_test && it > 0 &&
            working_center_shift(path, blocks, centers, data.d, k, previous_centers.data()) <=
                settings.shift_tolerance;

        // The strict rule decides each point alone, so it goes with the pass,
        // on each range of points as the pass finishes it.
        const auto keep = [&](int32_t i_begin, int32_t i_end) {
            keep_unless_strictly_nearer(path, blocks, centers, data, k, point_norms.data(),
                                        center_norms.data(), assignment, best_clusters.data(),
                                        best_distances.data(), i_begin, i_end);
        };
        pass_finish finish;
        if (strict) {
            finish.context = const_cast<void*>(static_cast<const void*>(&keep));
            finish.body = [](void* c, int32_t i_begin, int32_t i_end) {
                (*static_cast<const decltype(keep)*>(c))(i_begin, i_end);
            };
        }
        assignment_pass(team, path, data, k, round_clusters, min_pass_work_per_thread, centers,
                        blocks, center_norms.data(), point_norms.data(), row_flags.data(),
                        best_distances.data(), best_clusters.data(), stop, finish);

        if (!had_points.empty()) {
            for (int32_t j = 0; j < k; ++j) had_points[j] = 0;
            for (int32_t i = 0; i < n; ++i)
                if (assignment[i] >= 0 && weighs(i)) had_points[assignment[i]] = 1;
        }

        // The centers stay fixed during the pass, so the moves are applied
        // afterwards, in point order, exactly as if made one point at a time.
        double change = 0.0;
        loss = apply_pass_moves(n, weight, best_clusters.data(), best_distances.data(), assignment,
                                &change);
        // The next update's threads wake while the calling thread counts,
        // repairs and tests (a hint; it changes nothing else).
        team.expect_run();

        for (int32_t j = 0; j < k; ++j) counts[j] = 0;
        for (int32_t i = 0; i < n; ++i)
            if (weighs(i)) ++counts[assignment[i]];
        bool repaired = false;

        // Give each empty cluster one random point from a cluster of two or
        // more. With k <= n such a donor always exists.
        for (int32_t j = 0; j < k; ++j) {
            if (counts[j] != 0) continue;
            if (settings.empty == kmeans_empty::drop) continue;
            if (settings.empty == kmeans_empty::error)
                throw kmeans_empty_cluster(it + 1, j + 1, had_points.empty() || had_points[j]);
            if (settings.empty == kmeans_empty::singleton) {
                // The point farthest from its center, of a cluster of two or
                // more, the first on ties; a point taken is not taken again.
                int32_t far = -1;
                double far_distance = -std::numeric_limits<double>::infinity();
                for (int32_t p = 0; p < n; ++p) {
                    if (best_clusters[p] < 0 || counts[assignment[p]] < 2 || !weighs(p)) continue;
                    if (best_distances[p] > far_distance) {
                        far = p;
                        far_distance = best_distances[p];
                    }
                }
                if (far < 0) continue;
                --counts[assignment[far]];
                ++counts[j];
                assignment[far] = j;
                best_clusters[far] = -1;  // spent: the pass's results are not used again
                repaired = true;
                continue;
            }
            if (strict) {
                // Without k points of positive weight a donor may be
                // missing: then the cluster stays empty, with no draw.
                bool donor = false;
                for (int32_t p = 0; p < n && !donor; ++p)
                    donor = weighs(p) && counts[assignment[p]] >= 2;
                if (!donor) continue;
            }
            for (;;) {
                const int32_t p = draw_next(draw) % n;
                if (counts[assignment[p]] < 2 || !weighs(p)) continue;
                --counts[assignment[p]];
                ++counts[j];
                assignment[p] = j;
                repaired = true;
                break;
            }
        }

        sink_printf(print, "Loss: %lf\n", std::ldexp(loss, settings.printed_loss_exponent));
        if (settings.pass_losses) {
            std::vector<double>& losses = *settings.pass_losses;
            if (settings.kept_losses > 0 && losses.size() >= settings.kept_losses)
                losses.erase(losses.begin(),
                             losses.begin() + static_cast<std::ptrdiff_t>(
                                                  losses.size() - settings.kept_losses + 1));
            losses.push_back(loss);
        }
        if (settings.iterations) *settings.iterations = it + 1;
        bool done = total_weight * 1e-10 > change || settled;
        if (strict) {
            // Points of weight 0 left in a cluster without weight move on
            // in the next pass, its center being NaN.
            bool stranded = false;
            if (settings.empty == kmeans_empty::drop && weight)
                for (int32_t i = 0; i < n && !stranded; ++i) stranded = counts[assignment[i]] == 0;
            const bool stalled = it > 0 && change > 0.0 && !(loss < previous_loss);
            done = !repaired && !stranded && (done || change == 0.0 || stalled);
        }
        previous_loss = loss;
        if (done) {
            if (settings.converged) *settings.converged = true;
            break;
        }
    }

    if (last_best_distances && maxiter > 0)
        std::memcpy(last_best_distances, best_distances.data(),
                    static_cast<size_t>(n) * sizeof(double));

    if (update_parts > 1) {
        compute_weight_sums(n, k, weight, assignment, weight_sums.data());
        compute_centers_threaded(team, data, k, weight, assignment, rows, centers,
                                 weight_sums.data(), update_parts);
    } else {
        compute_centers(data, k, weight, assignment, centers, weight_sums.data());
    }
    if (settings.unit_centers) {
        compute_center_norms_threaded(team, data.d, k, centers, center_norms.data(), norm_parts);
        unit_length_centers(data.d, k, centers, center_norms.data());
    }
    return loss;
}

// The pass and layout of every path, one entry per entry of all_paths below
// and in its order.
const path_shape path_shapes[] = {
    {0, nullptr, nullptr},
#if defined(__x86_64__)
    {kmeans_avx2_block, assign_blocked_avx2, assign_dense_blocked_avx2},
    {kmeans_avx512_block, assign_blocked_avx512, assign_dense_blocked_avx512},
#endif
};

// The path of entry `entry` of the table, as a kmeans_path_fn.
template <int entry>
double run_path(const sparse_columns& data, int32_t k, int32_t maxiter, const double* weight,
                int32_t* assignment, double* centers, const draw_source& draw,
                const print_sink& print, const stop_poll* stop, double* last_best_distances) {
    return run_lloyd(path_shapes[entry], data, k, maxiter, weight, assignment, centers, draw, print,
                     stop, last_best_distances);
}

const simd_path<kmeans_path_fn> all_paths[] = {
    {simd_level::plain, run_path<0>},
#if defined(__x86_64__)
    {simd_level::avx2, run_path<1>},
    {simd_level::avx512, run_path<2>},
#endif
};
static_assert(sizeof all_paths / sizeof all_paths[0] == sizeof path_shapes / sizeof path_shapes[0],
              "one shape for every path");

}  // namespace

double apply_pass_moves(int32_t n, const double* weight, const int32_t* best_clusters,
                        const double* best_distances, int32_t* assignment, double* change) {
    double loss = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t best = best_clusters[i];
        if (best < 0) {  // no cluster qualifies: keep the current one
            if (assignment[i] < 0) assignment[i] = 0;
            continue;
        }
        const double w = weight ? weight[i] : 1.0;
        if (best != assignment[i]) {
            assignment[i] = best;
            *change += w;
        }
        loss += weight ? best_distances[i] * w : best_distances[i];
    }
    return loss;
}

void keep_own_unless_strictly_nearer(const sparse_columns& data, int32_t k, const double* centers,
                                     const int32_t* assignment, int32_t* best_clusters,
                                     double* best_distances) {
    const int32_t n = data.n;
    std::vector<double> point_norms(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i)
        point_norms[static_cast<size_t>(i)] = column_sum_of_squares(data, i);
    std::vector<double> center_norms(static_cast<size_t>(k));
    compute_center_norms(data.d, k, centers, center_norms.data());
    keep_own_unless_strictly_nearer(data, k, centers, point_norms.data(), center_norms.data(),
                                    assignment, best_clusters, best_distances);
}

void keep_own_unless_strictly_nearer(const sparse_columns& data, int32_t k, const double* centers,
                                     const double* point_norms, const double* center_norms,
                                     const int32_t* assignment, int32_t* best_clusters,
                                     double* best_distances) {
    keep_unless_strictly_nearer(path_shape{0, nullptr, nullptr}, kmeans_blocks{}, centers, data, k,
                                point_norms, center_norms, assignment, best_clusters,
                                best_distances, 0, data.n);
}

double center_shift(int32_t d, int32_t k, const double* centers, const double* before) {
    return working_center_shift(path_shape{0, nullptr, nullptr}, kmeans_blocks{}, centers, d, k,
                                before);
}

const simd_path<kmeans_path_fn>* kmeans_path_table(std::size_t* count) {
    *count = sizeof all_paths / sizeof all_paths[0];
    return all_paths;
}

const simd_path<kmeans_path_fn>& chosen_kmeans_path() { return choose_simd_path(all_paths); }

void set_kmeans_grain(int64_t pass, int64_t update, int64_t round) {
    pass_grain.store(pass > 0 ? pass : default_pass_grain, std::memory_order_relaxed);
    update_grain.store(update > 0 ? update : default_update_grain, std::memory_order_relaxed);
    round_work_setting.store(round > 0 ? round : default_round_work, std::memory_order_relaxed);
}

double run_kmeans(const sparse_columns& data, int32_t k, int32_t maxiter, const double* weight,
                  int32_t* assignment, double* centers, const draw_source& draw,
                  const print_sink& print, const stop_poll* stop) {
    return chosen_kmeans_path().run(data, k, maxiter, weight, assignment, centers, draw, print,
                                    stop, nullptr);
}

namespace {

// The pass and layout of the path the active level chooses.
path_shape chosen_shape() { return path_shapes[&chosen_kmeans_path() - all_paths]; }

}  // namespace

path_shape kmeans_steps::chosen_path_shape() { return chosen_shape(); }

kmeans_grains kmeans_steps::current_grains() {
    return kmeans_grains{pass_grain.load(std::memory_order_relaxed),
                         update_grain.load(std::memory_order_relaxed),
                         round_work_setting.load(std::memory_order_relaxed)};
}

double run_kmeans_with(const sparse_columns& data, int32_t k, int32_t maxiter, const double* weight,
                       int32_t* assignment, double* centers, const draw_source& draw,
                       const print_sink& print, const stop_poll* stop,
                       const kmeans_settings& settings) {
    return run_lloyd(chosen_shape(), data, k, maxiter, weight, assignment, centers, draw, print,
                     stop, nullptr, settings);
}

double run_kmeans_with(const strided_points& data, int32_t k, int32_t maxiter, const double* weight,
                       int32_t* assignment, double* centers, const draw_source& draw,
                       const print_sink& print, const stop_poll* stop,
                       const kmeans_settings& settings) {
    return run_lloyd(chosen_shape(), data, k, maxiter, weight, assignment, centers, draw, print,
                     stop, nullptr, settings);
}

namespace {

template <class Points>
void assign_to_nearest(const Points& data, int32_t k, const double* centers, int32_t* cluster,
                       double* distance, const stop_poll* stop) {
    const path_shape path = chosen_shape();
    const int32_t n = data.n;
    const int64_t stored = stored_entries(data);
    thread_team team(active_thread_count() - 1);
    const int32_t point_parts =
        threads_for_work(stored + n, update_grain.load(std::memory_order_relaxed));
    scratch_array<double> point_norms;
    if (keeps_point_norms(data)) point_norms.allocate(static_cast<size_t>(n));
    scratch_array<uint8_t> row_flags;
    const bool flags = path.block > 0 && uses_row_flags(data);
    if (flags) row_flags.allocate(static_cast<size_t>(n));
    team.run(point_parts, [&](int32_t part) {
        const index_range points = partition(n, point_parts, part);
        if (keeps_point_norms(data))
            for (int64_t i = points.begin; i < points.end; ++i)
                point_norms[static_cast<size_t>(i)] = point_sum_of_squares(data, i);
        if (flags)
            mark_rows(data, row_flags.data(), static_cast<int32_t>(points.begin),
                      static_cast<int32_t>(points.end));
    });
    // The centers' threads, as a run's update takes them.
    const int64_t center_count = static_cast<int64_t>(data.d) * k;
    const int32_t center_parts =
        std::min(threads_for_work(center_count, update_grain.load(std::memory_order_relaxed)), k);
    std::vector<double> center_norms(static_cast<size_t>(k));
    compute_center_norms_threaded(team, data.d, k, centers, center_norms.data(), center_parts);
    scratch_array<double> layout;
    std::vector<double> spill;
    kmeans_blocks blocks{};
    if (path.block > 0) {
        layout.allocate(static_cast<size_t>(center_count));
        blocks = place_blocks(data.d, k, path.block, layout.data(), spill);
        load_blocked_centers_threaded(team, blocks, centers, center_parts);
    }
    assignment_pass(team, path, data, k,
                    clusters_per_round(data, k, round_work_setting.load(std::memory_order_relaxed)),
                    pass_grain.load(std::memory_order_relaxed), centers, blocks,
                    center_norms.data(), point_norms.data(), row_flags.data(), distance, cluster,
                    stop);
}

}  // namespace

void assign_nearest(const sparse_columns& data, int32_t k, const double* centers, int32_t* cluster,
                    double* distance, const stop_poll* stop) {
    assign_to_nearest(data, k, centers, cluster, distance, stop);
}

void assign_nearest(const strided_points& data, int32_t k, const double* centers, int32_t* cluster,
                    double* distance, const stop_poll* stop) {
    assign_to_nearest(data, k, centers, cluster, distance, stop);
}
