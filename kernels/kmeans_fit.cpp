#include "kmeans_fit.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "kmeans_distances.h"
#include "kmeans_seeding.h"

sparse_columns unit_columns(const sparse_columns& data, std::vector<double>& values) {
    values.assign(data.pr, data.pr + data.jc[data.n]);
    for (int32_t i = 0; i < data.n; ++i) {
        const double length = std::sqrt(column_sum_of_squares(data, i));
        if (length > 0.0)
            for (uint64_t t = data.jc[i]; t < data.jc[i + 1]; ++t) values[t] /= length;
    }
    sparse_columns unit = data;
    unit.pr = values.data();
    return unit;
}

int draw_from_generator(void* context) {
    return static_cast<int>(static_cast<kmeans_random*>(context)->next() >> 33);
}

namespace {

// Every one of the k dense columns of `centers` scaled to length 1 (columns
// of length 0 stay).
void unit_centers(int32_t d, int32_t k, double* centers) {
    for (int32_t j = 0; j < k; ++j) {
        double* c = centers + static_cast<size_t>(j) * static_cast<size_t>(d);
        const double length = std::sqrt(sum_of_squares(c, d));
        if (length > 0.0)
            for (int32_t r = 0; r < d; ++r) c[r] /= length;
    }
}

// One replicate's run.
struct replicate_run {
    std::vector<int32_t> assignment;
    std::vector<double> centers;
    std::vector<double> sums;
    std::vector<double> losses;
    int32_t iterations = 0;
    bool converged = false;
    double total = 0.0;
};

}  // namespace

void kmeans_fit(const sparse_columns& given_data, const kmeans_fit_options& options,
                const kmeans_context& context, kmeans_fit_result& result) {
    const int32_t n = given_data.n, d = given_data.d, k = options.k;
    const size_t center_count = static_cast<size_t>(d) * static_cast<size_t>(k);
    const stop_poll* stop = &context.stop;
    const bool drawn =
        options.start == kmeans_start_kind::plus || options.start == kmeans_start_kind::sample;

    std::vector<double> totals(static_cast<size_t>(options.replicates));
    std::vector<double> values;
    const sparse_columns data = options.cosine ? unit_columns(given_data, values) : given_data;
    kmeans_random random(options.seed);
    if (options.start == kmeans_start_kind::partition)
        std::srand(static_cast<unsigned>(options.seed));
    const draw_source draw = options.start == kmeans_start_kind::partition
                                 ? c_rand_source()
                                 : draw_source{&draw_from_generator, &random};
    const print_sink print =
        options.display == kmeans_display::iter ? context.print : print_sink{nullptr, nullptr};

    std::vector<double> start_centers;
    std::vector<int32_t> chosen;
    if (options.start == kmeans_start_kind::centers) {
        start_centers.assign(options.start_centers, options.start_centers + center_count);
        if (options.cosine) unit_centers(d, k, start_centers.data());
    }
    std::vector<double> terms(static_cast<size_t>(n));
    replicate_run best;
    int32_t winner = 0;
    for (int32_t rep = 0; rep < options.replicates; ++rep) {
        if (drawn) {
            chosen.resize(static_cast<size_t>(k));
            if (options.start == kmeans_start_kind::plus)
                kmeanspp_points(data, k, options.weight, random, chosen.data(), stop);
            else
                sample_points(n, k, random, chosen.data());
            start_centers.resize(center_count);
            points_as_centers(data, k, chosen.data(), start_centers.data());
        }
        kmeans_settings settings;
        settings.start_centers = start_centers.empty() ? nullptr : start_centers.data();
        settings.start_assignment =
            options.start == kmeans_start_kind::clusters ? options.start_clusters : nullptr;
        settings.empty = options.empty;
        settings.unit_centers = options.cosine;
        settings.shift_tolerance = options.shift_tolerance;
        replicate_run r;
        settings.pass_losses = &r.losses;
        settings.iterations = &r.iterations;
        settings.converged = &r.converged;
        r.assignment.resize(static_cast<size_t>(n));
        r.centers.resize(center_count);
        r.sums.resize(static_cast<size_t>(k));
        run_kmeans_with(data, k, options.maxiter, options.weight, r.assignment.data(),
                        r.centers.data(), draw, print, stop, settings);
        cluster_sums(data, k, options.weight, r.assignment.data(), r.centers.data(), r.sums.data(),
                     terms.data());
        // A dropped cluster's NaN center has no points: it adds 0.
        for (int32_t j = 0; j < k; ++j)
            if (r.sums[static_cast<size_t>(j)] == r.sums[static_cast<size_t>(j)])
                r.total += r.sums[static_cast<size_t>(j)];
        totals[static_cast<size_t>(rep)] = r.total;
        if (rep == 0 || r.total < best.total) {
            best = std::move(r);
            winner = rep;
        }
    }

    // The clusters kept, renumbered in their order: all of them, or with
    // 'drop' those that have points.
    std::vector<int32_t> number(static_cast<size_t>(k), -1);
    std::vector<int32_t> counts(static_cast<size_t>(k), 0);
    for (int32_t i = 0; i < n; ++i) ++counts[static_cast<size_t>(best.assignment[i])];
    int32_t kept = 0;
    for (int32_t j = 0; j < k; ++j)
        if (options.empty != kmeans_empty::drop || counts[static_cast<size_t>(j)] > 0)
            number[static_cast<size_t>(j)] = kept++;

    kmeans_fit_result out;
    out.kept = kept;
    out.assignment.resize(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i)
        out.assignment[static_cast<size_t>(i)] =
            number[static_cast<size_t>(best.assignment[static_cast<size_t>(i)])];
    out.centers.resize(static_cast<size_t>(d) * static_cast<size_t>(kept));
    out.sums.resize(static_cast<size_t>(kept));
    for (int32_t j = 0; j < k; ++j) {
        const int32_t to = number[static_cast<size_t>(j)];
        if (to < 0) continue;
        std::copy_n(best.centers.begin() + static_cast<std::ptrdiff_t>(j) * d, d,
                    out.centers.begin() + static_cast<std::ptrdiff_t>(to) * d);
        out.sums[static_cast<size_t>(to)] = best.sums[static_cast<size_t>(j)];
    }
    out.losses = std::move(best.losses);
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
        all_distances(data, kept, result.centers.data(), distances, stop);
    }
    if (options.display == kmeans_display::final)
        sink_printf(context.print,
                    "sparsekmeans: %d iterations, %s, total sum of distances %.6f (replicate %d "
                    "of %d)\n",
                    result.iterations, result.converged ? "converged" : "not converged", best.total,
                    winner + 1, options.replicates);
}

void kmeans_assign(const sparse_columns& data, int32_t k, const double* centers, bool cosine,
                   const kmeans_context& context, int32_t* cluster, double* distance) {
    std::vector<double> values, unit;
    const sparse_columns points = cosine ? unit_columns(data, values) : data;
    const double* c = centers;
    if (cosine) {
        unit.assign(centers, centers + static_cast<size_t>(k) * static_cast<size_t>(data.d));
        unit_centers(data.d, k, unit.data());
        c = unit.data();
    }
    assign_nearest(points, k, c, cluster, distance, &context.stop);
    for (int32_t i = 0; i < data.n; ++i) {
        if (cluster[i] < 0) cluster[i] = 0;
        // The compared distance may round below 0; the result does not.
        if (distance[i] < 0.0) distance[i] = 0.0;
    }
}
