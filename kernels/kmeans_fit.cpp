#include "kmeans_fit.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>

#include "big_scratch.h"
#include "kmeans_dense.h"
#include "kmeans_distances.h"
#include "kmeans_points.h"
#include "kmeans_seeding.h"
#include "threads.h"

namespace {

// Values whose largest magnitude lies within 2^-scale_limit .. 2^scale_limit
// are used as they are; their squares, and sums of up to 2^31 of them,
// neither overflow nor underflow.
constexpr int scale_limit = 100;

// The exponent e of an exact scaling by 2^-e that brings `largest` (>= 0)
// to [1, 2) when it lies outside the safe range; 0 (no scaling) inside it.
int scale_exponent(double largest) {
    if (!(largest > 0.0)) return 0;
    const int e = std::ilogb(largest);
    return e > scale_limit || e < -scale_limit ? e : 0;
}

// Values a thread of the scans below takes at least.
constexpr int64_t scan_grain = int64_t{1} << 20;

double largest_in(const double* values, int64_t begin, int64_t end) {
    double largest = 0.0;
    for (int64_t t = begin; t < end; ++t) largest = std::max(largest, std::fabs(values[t]));
    return largest;
}

double largest_magnitude(const double* values, size_t count) {
    const int32_t parts = threads_for_work(static_cast<int64_t>(count), scan_grain);
    if (parts <= 1) return largest_in(values, 0, static_cast<int64_t>(count));
    // The largest of the parts' largest: the same value for any split.
    std::vector<double> largest(static_cast<size_t>(parts), 0.0);
    run_parts(parts, [&](int32_t part) {
        const index_range range = partition(static_cast<int64_t>(count), parts, part);
        largest[static_cast<size_t>(part)] = largest_in(values, range.begin, range.end);
    });
    double m = 0.0;
    for (const double l : largest) m = std::max(m, l);
    return m;
}

// A vector of `count` values times 2^-e, exactly.
void scale_values(double* values, size_t count, int e) {
    for (size_t t = 0; t < count; ++t) values[t] = std::ldexp(values[t], -e);
}

}  // namespace

sparse_columns unit_columns(const sparse_columns& data, std::vector<double>& values) {
    values.assign(data.pr, data.pr + data.jc[data.n]);
    for (int32_t i = 0; i < data.n; ++i) {
        const size_t begin = data.jc[i], count = data.jc[i + 1] - begin;
        const int e = scale_exponent(largest_magnitude(values.data() + begin, count));
        if (e != 0) scale_values(values.data() + begin, count, e);
        const double length =
            std::sqrt(sum_of_squares(values.data() + begin, static_cast<int64_t>(count)));
        if (length > 0.0)
            for (uint64_t t = data.jc[i]; t < data.jc[i + 1]; ++t) values[t] /= length;
    }
    sparse_columns unit = data;
    unit.pr = values.data();
    return unit;
}

strided_points unit_columns(const strided_points& data, std::vector<double>& values) {
    const int64_t d = data.d;
    values.resize(static_cast<size_t>(d) * static_cast<size_t>(data.n));
    for (int32_t i = 0; i < data.n; ++i) {
        double* x = values.data() + i * d;
        for (int64_t r = 0; r < d; ++r) x[r] = data.at(i, r);
        const int e = scale_exponent(largest_magnitude(x, static_cast<size_t>(d)));
        if (e != 0) scale_values(x, static_cast<size_t>(d), e);
        const double length = std::sqrt(sum_of_squares(x, d));
        if (length > 0.0)
            for (int64_t r = 0; r < d; ++r) x[r] /= length;
    }
    return points_in_columns(values.data(), data.d, data.n);
}

strided_points scaled_points(const strided_points& data, int e, std::vector<double>& values) {
    const int64_t d = data.d;
    values.resize(static_cast<size_t>(d) * static_cast<size_t>(data.n));
    for (int32_t i = 0; i < data.n; ++i)
        for (int64_t r = 0; r < d; ++r) values[i * d + r] = std::ldexp(data.at(i, r), -e);
    return points_in_columns(values.data(), data.d, data.n);
}

double largest_point_value(const strided_points& data) {
    // Points that fill one run of n*d values, in either order: the threaded
    // scan of that run (the largest is the same in any order).
    const int64_t n = data.n, d = data.d;
    if ((data.feature_stride == 1 && data.point_stride == d) ||
        (data.point_stride == 1 && data.feature_stride == n))
        return largest_magnitude(data.values, static_cast<size_t>(n * d));
    double largest = 0.0;
    for (int32_t i = 0; i < data.n; ++i)
        for (int64_t r = 0; r < data.d; ++r) largest = std::max(largest, std::fabs(data.at(i, r)));
    return largest;
}

namespace {

sparse_columns scaled_points(const sparse_columns& data, int e, std::vector<double>& values) {
    const size_t stored = static_cast<size_t>(data.jc[data.n]);
    values.assign(data.pr, data.pr + stored);
    scale_values(values.data(), stored, e);
    sparse_columns scaled = data;
    scaled.pr = values.data();
    return scaled;
}

double largest_point_value(const sparse_columns& data) {
    return largest_magnitude(data.pr, static_cast<size_t>(data.jc[data.n]));
}

int64_t first_nonfinite_in(const double* values, int64_t begin, int64_t end) {
    for (int64_t t = begin; t < end; ++t)
        if (!std::isfinite(values[t])) return t;
    return -1;
}

}  // namespace

int64_t first_nonfinite(const double* values, int64_t count) {
    const int32_t parts = threads_for_work(count, scan_grain);
    if (parts <= 1) return first_nonfinite_in(values, 0, count);
    int64_t first[max_thread_count];
    try {
        run_parts(parts, [&](int32_t part) {
            const index_range range = partition(count, parts, part);
            first[part] = first_nonfinite_in(values, range.begin, range.end);
        });
    } catch (const std::bad_alloc&) {
        // No memory for the threads' bookkeeping: the same scan, serially.
        return first_nonfinite_in(values, 0, count);
    }
    for (int32_t part = 0; part < parts; ++part)
        if (first[part] >= 0) return first[part];
    return -1;
}

int draw_from_generator(void* context) {
    return static_cast<int>(static_cast<kmeans_random*>(context)->next() >> 33);
}

namespace {

// Every one of the k dense columns of `centers` scaled to length 1 (columns
// of length 0 stay), scaled first like the columns of unit_columns.
void unit_centers(int32_t d, int32_t k, double* centers) {
    for (int32_t j = 0; j < k; ++j) {
        double* c = centers + static_cast<size_t>(j) * static_cast<size_t>(d);
        const int e = scale_exponent(largest_magnitude(c, static_cast<size_t>(d)));
        if (e != 0) scale_values(c, static_cast<size_t>(d), e);
        const double length = std::sqrt(sum_of_squares(c, d));
        if (length > 0.0)
            for (int32_t r = 0; r < d; ++r) c[r] /= length;
    }
}

// One replicate's run.
struct replicate_run {
    std::vector<int32_t> assignment;
    double* centers = nullptr;
    std::vector<double> sums;
    std::vector<double> losses;
    int32_t iterations = 0;
    bool converged = false;
    double total = 0.0;
};

// How many points have a nearest center among the k columns of `centers`
// that the compared distance |x|^2 - 2x'c + |c|^2 cannot tell from the
// second nearest: the two distances lie within the sum of their error
// bounds, (m + 4) 2^-53 (|x|^2 + 2|x||c| + |c|^2) each for a point of m
// stored entries. 0 for k = 1.
template <class Points>
int32_t count_undecided(const Points& data, int32_t k, const double* centers) {
    if (k < 2) return 0;
    const int32_t n = data.n;
    const size_t d = static_cast<size_t>(data.d);
    std::vector<double> center_norms(static_cast<size_t>(k));
    for (int32_t j = 0; j < k; ++j)
        center_norms[static_cast<size_t>(j)] =
            sum_of_squares(centers + static_cast<size_t>(j) * d, data.d);
    const int32_t parts =
        std::min<int64_t>(threads_for_work((stored_entries(data) + n) * k, int64_t{1} << 20), n);
    std::vector<int32_t> counted(static_cast<size_t>(parts > 0 ? parts : 1), 0);
    run_parts(parts, [&](int32_t part) {
        const index_range range = partition(n, parts, part);
        int32_t count = 0;
        for (int64_t i = range.begin; i < range.end; ++i) {
            const double norm = point_sum_of_squares(data, i);
            const double gamma =
                static_cast<double>(point_entries(data, i) + 4) * std::ldexp(1.0, -53);
            double first = std::numeric_limits<double>::infinity(), second = first;
            double first_bound = 0.0, second_bound = 0.0;
            for (int32_t j = 0; j < k; ++j) {
                const double* c = centers + static_cast<size_t>(j) * d;
                const double dot = point_dot(data, i, [&](int64_t r) { return c[r]; });
                const double cn = center_norms[static_cast<size_t>(j)];
                const double distance = (norm - (dot + dot)) + cn;
                const double bound = gamma * (norm + 2.0 * std::sqrt(norm * cn) + cn);
                if (distance < first) {
                    second = first;
                    second_bound = first_bound;
                    first = distance;
                    first_bound = bound;
                } else if (distance < second) {
                    second = distance;
                    second_bound = bound;
                }
            }
            if (second - first <= first_bound + second_bound) ++count;
        }
        counted[static_cast<size_t>(part)] = count;
    });
    int32_t total = 0;
    for (const int32_t c : counted) total += c;
    return total;
}

// The number of distinct columns among the k columns of `centers`.
int32_t distinct_columns(int32_t d, int32_t k, const double* centers) {
    std::vector<int32_t> order(static_cast<size_t>(k));
    for (int32_t j = 0; j < k; ++j) order[static_cast<size_t>(j)] = j;
    auto column = [&](int32_t j) {
        return centers + static_cast<size_t>(j) * static_cast<size_t>(d);
    };
    auto less = [&](int32_t a, int32_t b) {
        return std::lexicographical_compare(column(a), column(a) + d, column(b), column(b) + d);
    };
    std::sort(order.begin(), order.end(), less);
    int32_t distinct = k > 0 ? 1 : 0;
    for (int32_t j = 1; j < k; ++j)
        if (less(order[static_cast<size_t>(j - 1)], order[static_cast<size_t>(j)])) ++distinct;
    return distinct;
}

// d*k doubles the fit writes before it reads: no clearing.
big_scratch<double> center_buffer(size_t count) { return allocate_big_scratch<double>(count); }

// kmeans_fit on either kind of points.
template <class Points>
void fit_points(const Points& given_data, const kmeans_fit_options& options,
                const kmeans_context& context, kmeans_fit_result& result) {
    const int32_t n = given_data.n, d = given_data.d, k = options.k;
    const size_t center_count = static_cast<size_t>(d) * static_cast<size_t>(k);
    const stop_poll* stop = &context.stop;
    // The threads of every step of the fit, started once: its scans, the
    // seeding, every replicate's run and the figures at the end take their
    // parts on them.
    thread_team team(active_thread_count() - 1);
    const thread_team_scope lend(team);
    const bool drawn =
        options.start == kmeans_start_kind::plus || options.start == kmeans_start_kind::sample;

    // The partition start with the repair rule and a pass limit is
    // sparsecluster's job, run by run_kmeans's own rules so as to give its
    // bits; every other fit runs by the strict rules.
    const bool sparsecluster_job = options.start == kmeans_start_kind::partition &&
                                   options.empty == kmeans_empty::repair &&
                                   options.maxiter < std::numeric_limits<int32_t>::max();
    // Data or weights whose squares or sums would overflow or underflow are
    // scaled by a power of two, exactly, and the results scaled back: the
    // centers by 2^data_e, the sums and losses by 2^sum_e, the distances by
    // 2^(2 data_e). Under cosine every point is a unit column anyway.
    // sparsecluster's job keeps the values as they are.
    std::vector<double> values;
    Points data = given_data;
    int data_e = 0;
    if (options.cosine) {
        data = unit_columns(given_data, values);
    } else {
        data_e = sparsecluster_job ? 0 : scale_exponent(largest_point_value(given_data));
        if (data_e != 0) data = scaled_points(given_data, data_e, values);
    }
    const double* weight = options.weight;
    std::vector<double> scaled_weight;
    int weight_e = 0;
    if (weight && !sparsecluster_job) {
        weight_e = scale_exponent(largest_magnitude(weight, static_cast<size_t>(n)));
        if (weight_e != 0) {
            scaled_weight.assign(weight, weight + n);
            scale_values(scaled_weight.data(), static_cast<size_t>(n), weight_e);
            weight = scaled_weight.data();
        }
    }
    const int sum_e = 2 * data_e + weight_e;

    std::vector<double> totals(static_cast<size_t>(options.replicates));
    kmeans_random random(options.seed);
    const bool own_draws = options.partition_draws != nullptr;
    if (options.start == kmeans_start_kind::partition && !own_draws)
        std::srand(static_cast<unsigned>(options.seed));
    const draw_source draw = options.start != kmeans_start_kind::partition
                                 ? draw_source{&draw_from_generator, &random}
                             : own_draws ? *options.partition_draws
                                         : c_rand_source();
    const print_sink print =
        options.display == kmeans_display::iter ? context.print : print_sink{nullptr, nullptr};

    // The centers: the caller's array or result.centers holds the winner;
    // with replicates a second buffer holds the run that may beat it.
    std::vector<double> own_centers;
    double* final_centers = options.centers_out;
    if (final_centers == nullptr) {
        own_centers.resize(center_count);
        final_centers = own_centers.data();
    }
    big_scratch<double> spare_centers;
    if (options.replicates > 1) spare_centers = center_buffer(center_count);

    // Given centers are read where they are, unless the cosine or the
    // power-of-two scaling needs a copy; drawn starts get one buffer for
    // every replicate.
    big_scratch<double> start_buffer;
    const double* start_centers = nullptr;
    std::vector<int32_t> chosen;
    if (options.start == kmeans_start_kind::centers) {
        start_centers = options.start_centers;
        if (options.cosine || data_e != 0) {
            start_buffer = center_buffer(center_count);
            std::copy_n(options.start_centers, center_count, start_buffer.get());
            if (options.cosine)
                unit_centers(d, k, start_buffer.get());
            else
                scale_values(start_buffer.get(), center_count, data_e);
            start_centers = start_buffer.get();
        }
    } else if (drawn) {
        start_buffer = center_buffer(center_count);
        start_centers = start_buffer.get();
    }
    std::vector<double> terms;  // sized once the last run's scratch is gone
    std::vector<int32_t> counts(static_cast<size_t>(k));
    // Built by the first replicate's run.
    std::unique_ptr<kmeans_run_scratch> run_scratch(new kmeans_run_scratch);
    replicate_run best, r;
    int32_t winner = 0;
    for (int32_t rep = 0; rep < options.replicates; ++rep) {
        if (options.replicates > 1)
            sink_printf(print, "replicate %d of %d\n", rep + 1, options.replicates);
        if (drawn) {
            chosen.resize(static_cast<size_t>(k));
            if (options.start == kmeans_start_kind::plus)
                kmeanspp_points(data, k, weight, random, chosen.data(), stop);
            else
                sample_points(n, k, random, chosen.data());
            points_as_centers(data, k, chosen.data(), start_buffer.get());
        }
        kmeans_settings settings;
        settings.start_centers = start_centers;
        settings.start_assignment =
            options.start == kmeans_start_kind::clusters ? options.start_clusters : nullptr;
        settings.empty = options.empty;
        settings.unit_centers = options.cosine;
        settings.shift_tolerance = options.shift_tolerance;
        settings.strict = !sparsecluster_job;
        settings.kept_losses = kmeans_kept_losses;
        settings.printed_loss_exponent = sum_e;
        settings.pass_losses = &r.losses;
        settings.iterations = &r.iterations;
        settings.converged = &r.converged;
        settings.scratch = run_scratch.get();
        // The run works in the buffer the winner does not hold.
        r.centers = best.centers == final_centers ? spare_centers.get() : final_centers;
        r.assignment.resize(static_cast<size_t>(n));
        r.sums.resize(static_cast<size_t>(k));
        r.total = 0.0;
        run_kmeans_with(data, k, options.maxiter, weight, r.assignment.data(), r.centers, draw,
                        print, stop, settings);
        // The last run's per-point scratch is not needed again.
        if (rep + 1 == options.replicates) run_scratch.reset();
        terms.resize(static_cast<size_t>(n));
        for (int32_t j = 0; j < k; ++j) counts[static_cast<size_t>(j)] = 0;
        for (int32_t i = 0; i < n; ++i)
            if (!weight || weight[i] > 0.0) ++counts[static_cast<size_t>(r.assignment[i])];
        if (weight && options.empty == kmeans_empty::drop) {
            // A run stopped by maxiter may leave points of weight 0 in a
            // cluster without weight, whose center is NaN: they go to their
            // nearest cluster with weight, whose center they do not change.
            for (int32_t i = 0; i < n; ++i) {
                if (counts[static_cast<size_t>(r.assignment[i])] > 0) continue;
                double nearest = std::numeric_limits<double>::infinity();
                int32_t to = -1;
                for (int32_t j = 0; j < k; ++j) {
                    if (counts[static_cast<size_t>(j)] == 0) continue;
                    const double* c = r.centers + static_cast<size_t>(j) * d;
                    const double distance = entry_distance(data, i, c, sum_of_squares(c, d));
                    if (distance < nearest) {
                        nearest = distance;
                        to = j;
                    }
                }
                r.assignment[static_cast<size_t>(i)] = to;
            }
        }
        cluster_sums(data, k, weight, r.assignment.data(), r.centers, r.sums.data(), terms.data());
        // Only a dropped cluster, which has no points, is left out (its
        // center and sum are NaN); a NaN anywhere else shows in the total.
        for (int32_t j = 0; j < k; ++j)
            if (counts[static_cast<size_t>(j)] > 0 || options.empty != kmeans_empty::drop)
                r.total += r.sums[static_cast<size_t>(j)];
        totals[static_cast<size_t>(rep)] = std::ldexp(r.total, sum_e);
        if (rep == 0 || r.total < best.total) {
            std::swap(best, r);
            winner = rep;
        }
    }
    if (best.centers != final_centers) std::copy_n(best.centers, center_count, final_centers);

    // The clusters kept, renumbered in their order: all of them, or with
    // 'drop' those that have points of positive weight.
    std::vector<int32_t> number(static_cast<size_t>(k), -1);
    for (int32_t j = 0; j < k; ++j) counts[static_cast<size_t>(j)] = 0;
    for (int32_t i = 0; i < n; ++i)
        if (!weight || weight[i] > 0.0) ++counts[static_cast<size_t>(best.assignment[i])];
    int32_t kept = 0;
    for (int32_t j = 0; j < k; ++j)
        if (options.empty != kmeans_empty::drop || counts[static_cast<size_t>(j)] > 0)
            number[static_cast<size_t>(j)] = kept++;

    kmeans_fit_result out;
    out.kept = kept;
    out.assignment = std::move(best.assignment);
    if (kept < k)
        for (int32_t i = 0; i < n; ++i)
            out.assignment[static_cast<size_t>(i)] =
                number[static_cast<size_t>(out.assignment[static_cast<size_t>(i)])];
    // Kept clusters move down in place, in order: column `to` <= j.
    out.sums.resize(static_cast<size_t>(kept));
    for (int32_t j = 0; j < k; ++j) {
        const int32_t to = number[static_cast<size_t>(j)];
        if (to < 0) continue;
        if (to != j)
            std::copy_n(final_centers + static_cast<size_t>(j) * static_cast<size_t>(d), d,
                        final_centers + static_cast<size_t>(to) * static_cast<size_t>(d));
        out.sums[static_cast<size_t>(to)] = std::ldexp(best.sums[static_cast<size_t>(j)], sum_e);
    }
    const size_t kept_count = static_cast<size_t>(d) * static_cast<size_t>(kept);
    // sparsecluster's job warns of nothing that sparsecluster does not.
    out.distinct = sparsecluster_job ? kept : distinct_columns(d, kept, final_centers);
    if (options.want_undecided) out.undecided = count_undecided(data, kept, final_centers);
    if (options.centers_out == nullptr) {
        own_centers.resize(kept_count);
        out.centers = std::move(own_centers);
    }
    out.losses = std::move(best.losses);
    for (double& loss : out.losses) loss = std::ldexp(loss, sum_e);
    out.totals = std::move(totals);
    out.iterations = best.iterations;
    out.converged = best.converged;
    out.replicate = winner;
    result = std::move(out);
    if (options.want_distances) {
        double* distances = options.distances_out;
        if (distances == nullptr) {
            result.distances.resize(static_cast<size_t>(n) * static_cast<size_t>(kept));
            distances = result.distances.data();
        }
        all_distances(data, kept, final_centers, distances, stop);
        if (data_e != 0)
            scale_values(distances, static_cast<size_t>(n) * static_cast<size_t>(kept),
                         -2 * data_e);
    }
    if (data_e != 0) scale_values(final_centers, kept_count, -data_e);
    if (options.display == kmeans_display::final)
        sink_printf(context.print,
                    "sparsekmeans: %d iteration%s, %s, total sum of squared distances %.6f "
                    "(replicate %d of %d)\n",
                    result.iterations, result.iterations == 1 ? "" : "s",
                    result.converged ? "converged" : "not converged", std::ldexp(best.total, sum_e),
                    winner + 1, options.replicates);
}

// kmeans_assign on either kind of points.
template <class Points>
void assign_points(const Points& data, int32_t k, const double* centers, bool cosine,
                   const kmeans_context& context, int32_t* cluster, double* distance) {
    thread_team team(active_thread_count() - 1);
    const thread_team_scope lend(team);
    std::vector<double> values, unit;
    const size_t center_count = static_cast<size_t>(k) * static_cast<size_t>(data.d);
    Points points = data;
    const double* c = centers;
    // Points and centers whose squares would overflow or underflow are
    // scaled together by a power of two (exactly) and the distances back.
    int e = 0;
    if (cosine) {
        points = unit_columns(data, values);
        unit.assign(centers, centers + center_count);
        unit_centers(data.d, k, unit.data());
        c = unit.data();
    } else {
        e = scale_exponent(
            std::max(largest_point_value(data), largest_magnitude(centers, center_count)));
        if (e != 0) {
            points = scaled_points(data, e, values);
            unit.assign(centers, centers + center_count);
            scale_values(unit.data(), center_count, e);
            c = unit.data();
        }
    }
    assign_nearest(points, k, c, cluster, distance, &context.stop);
    for (int32_t i = 0; i < data.n; ++i) {
        if (cluster[i] < 0) cluster[i] = 0;
        // The compared distance may round below 0; the result does not.
        if (distance[i] < 0.0) distance[i] = 0.0;
        if (e != 0) distance[i] = std::ldexp(distance[i], 2 * e);
    }
}

}  // namespace

void kmeans_fit(const sparse_columns& data, const kmeans_fit_options& options,
                const kmeans_context& context, kmeans_fit_result& result) {
    fit_points(data, options, context, result);
}

void kmeans_fit(const strided_points& data, const kmeans_fit_options& options,
                const kmeans_context& context, kmeans_fit_result& result) {
    fit_points(data, options, context, result);
}

void kmeans_assign(const sparse_columns& data, int32_t k, const double* centers, bool cosine,
                   const kmeans_context& context, int32_t* cluster, double* distance) {
    assign_points(data, k, centers, cosine, context, cluster, distance);
}

void kmeans_assign(const strided_points& data, int32_t k, const double* centers, bool cosine,
                   const kmeans_context& context, int32_t* cluster, double* distance) {
    assign_points(data, k, centers, cosine, context, cluster, distance);
}
