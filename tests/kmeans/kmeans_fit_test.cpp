// kmeans_fit and kmeans_assign, the whole job behind sparsekmeans: the start
// sparsecluster draws is run_kmeans itself, the winner and the relabelling
// after 'drop' follow from the replicates' runs, the printed lines go to the
// context handed over, and the stop is asked between the distances' blocks.
// Also the shift tolerance of run_kmeans_with, against the centers of runs
// cut short by maxiter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bits.h"
#include "kmeans.h"
#include "kmeans_cases.h"
#include "kmeans_distances.h"
#include "kmeans_fit.h"
#include "kmeans_runs.h"
#include "kmeans_seeding.h"
#include "sparse_fixture.h"
#include "threads.h"

namespace {

// The nonzeros of a dense column-major d-by-n matrix.
sparse_fixture from_dense(int32_t d, int32_t n, const std::vector<double>& values) {
    sparse_fixture m;
    m.d = d;
    for (int32_t i = 0; i < n; ++i) {
        std::vector<std::pair<int, double>> entries;
        for (int32_t r = 0; r < d; ++r)
            if (values[static_cast<size_t>(i * d + r)] != 0.0)
                entries.emplace_back(r, values[static_cast<size_t>(i * d + r)]);
        m.add_column(entries);
    }
    return m;
}

int add_text(void* context, const char* text) {
    *static_cast<std::string*>(context) += text;
    return 0;
}

// A stop that reports at poll `stop_at` (from 0; -1: never), counting polls.
struct counted_stop {
    long polls = 0;
    long stop_at = -1;
    static bool pending(void* context) {
        counted_stop& s = *static_cast<counted_stop*>(context);
        return s.polls++ == s.stop_at;
    }
};

struct fit_run {
    kmeans_fit_result result;
    std::string printed;
    long polls = 0;
};

fit_run fit(const sparse_columns& data, const kmeans_fit_options& options) {
    fit_run run;
    counted_stop stop;
    const kmeans_context context{print_sink{&add_text, &run.printed},
                                 stop_poll{&counted_stop::pending, &stop}};
    kmeans_fit(data, options, context, run.result);
    run.polls = stop.polls;
    return run;
}

// sparsecluster's job as a fit: the partition start with the repair rule,
// seed 0, is run_kmeans after std::srand(0), every printed line included.
TEST(KmeansFit, ThePartitionStartWithRepairIsRunKmeans) {
    for (const auto& c : kmeans_cases::cases) {
        if (c.maxiter < 1) continue;
        SCOPED_TRACE(c.name);
        const sparse_fixture f = c.make();
        const sparse_columns data = f.view();
        const std::vector<double> w = kmeans_cases::weights_for(data.n, 3);
        const double* weight = c.weighted ? w.data() : nullptr;
        std::vector<int32_t> assignment(static_cast<size_t>(data.n));
        std::vector<double> centers(static_cast<size_t>(data.d) * static_cast<size_t>(c.k));
        std::string printed;
        std::srand(0);
        run_kmeans(data, c.k, c.maxiter, weight, assignment.data(), centers.data(), c_rand_source(),
                   print_sink{&add_text, &printed}, nullptr);

        kmeans_fit_options o;
        o.k = c.k;
        o.start = kmeans_start_kind::partition;
        o.maxiter = c.maxiter;
        o.weight = weight;
        o.empty = kmeans_empty::repair;
        o.display = kmeans_display::iter;
        const fit_run r = fit(data, o);
        EXPECT_EQ(r.printed, printed);
        EXPECT_EQ(r.result.kept, c.k);
        EXPECT_EQ(r.result.assignment, assignment);
        EXPECT_EQ(bits_of(r.result.centers), bits_of(centers));
        EXPECT_EQ(static_cast<int32_t>(r.result.losses.size()), r.result.iterations);
    }
}

// Replicates: every total is the sum of that run's sums, the winner holds
// the least (the first on ties), and its sums are what the fit returns;
// 'final' prints one line of those figures, 'off' nothing.
TEST(KmeansFit, TheWinnerIsTheFirstLeastTotalAndFinalPrintsIt) {
    const sparse_fixture f = scattered(12, 150, 0.3, 21);
    kmeans_fit_options o;
    o.k = 7;
    o.replicates = 6;
    o.seed = 5;
    o.maxiter = 50;
    for (const kmeans_start_kind start : {kmeans_start_kind::plus, kmeans_start_kind::sample}) {
        o.start = start;
        o.display = kmeans_display::final;
        const fit_run r = fit(f.view(), o);
        const kmeans_fit_result& got = r.result;
        ASSERT_EQ(got.totals.size(), 6u);
        int32_t least = 0;
        for (int32_t rep = 1; rep < 6; ++rep)
            if (got.totals[static_cast<size_t>(rep)] < got.totals[static_cast<size_t>(least)])
                least = rep;
        EXPECT_EQ(got.replicate, least);
        double total = 0.0;
        for (double s : got.sums) total += s;
        EXPECT_EQ(total, got.totals[static_cast<size_t>(least)]);
        char line[200];
        std::snprintf(line, sizeof line,
                      "sparsekmeans: %d iterations, %s, total sum of distances %.6f (replicate %d "
                      "of 6)\n",
                      got.iterations, got.converged ? "converged" : "not converged", total,
                      least + 1);
        EXPECT_EQ(r.printed, line);

        o.display = kmeans_display::off;
        const fit_run quiet = fit(f.view(), o);
        EXPECT_EQ(quiet.printed, "");
        EXPECT_EQ(quiet.result.assignment, got.assignment);
        EXPECT_EQ(bits_of(quiet.result.centers), bits_of(got.centers));
    }
}

// Four points in two groups and three start centers, one far from all: with
// 'drop' the far cluster stays empty and is removed, the others renumbered
// in their order; with 'error' the fit throws.
TEST(KmeansFit, DropRemovesTheEmptyClusterAndRenumbers) {
    const sparse_fixture f = from_dense(2, 4, {0, 0, 0, 1, 10, 0, 11, 0});
    const double start[] = {0, 0, 100, 100, 10, 0};
    kmeans_fit_options o;
    o.k = 3;
    o.start = kmeans_start_kind::centers;
    o.start_centers = start;
    o.empty = kmeans_empty::drop;
    o.want_distances = true;
    const kmeans_fit_result r = fit(f.view(), o).result;
    EXPECT_EQ(r.kept, 2);
    EXPECT_EQ(r.assignment, (std::vector<int32_t>{0, 0, 1, 1}));
    EXPECT_EQ(r.centers, (std::vector<double>{0, 0.5, 10.5, 0}));
    EXPECT_EQ(r.sums, (std::vector<double>{0.5, 0.5}));
    EXPECT_EQ(r.distances,
              (std::vector<double>{0.25, 0.25, 100.25, 121.25, 110.25, 111.25, 0.25, 0.25}));

    o.empty = kmeans_empty::error;
    kmeans_fit_result thrown;
    EXPECT_THROW(kmeans_fit(f.view(), o, kmeans_context{}, thrown), kmeans_empty_cluster);
}

// The distances, in blocks down to one point each: the same bits, one stop
// poll before every block, and a stop at any of them ends the call.
TEST(KmeansFit, TheDistancesPollBeforeEveryBlockAndBlocksChangeNoBits) {
    const sparse_fixture f = scattered(9, 40, 0.4, 8);
    const sparse_columns data = f.view();
    const int32_t k = 5;
    std::vector<double> centers(static_cast<size_t>(data.d) * k);
    for (size_t e = 0; e < centers.size(); ++e) centers[e] = 0.25 * static_cast<double>(e % 7);
    std::vector<double> whole(static_cast<size_t>(data.n) * k);
    all_distances(data, k, centers.data(), whole.data(), nullptr);
    for (const int32_t threads : {1, 4}) {
        force_thread_count(threads);
        for (const int64_t work : {int64_t{1}, int64_t{60}, int64_t{0}}) {
            SCOPED_TRACE("block work " + std::to_string(work));
            set_distance_block_work(work);
            std::vector<double> got(whole.size(), -1.0);
            counted_stop quiet;
            const stop_poll poll{&counted_stop::pending, &quiet};
            all_distances(data, k, centers.data(), got.data(), &poll);
            EXPECT_EQ(bits_of(got), bits_of(whole));
            // One point a block, a few points, or all of them in one.
            if (work == 1) {
                EXPECT_EQ(quiet.polls, data.n);
            } else if (work == 60) {
                EXPECT_GT(quiet.polls, 1);
                EXPECT_LT(quiet.polls, data.n);
            } else {
                EXPECT_EQ(quiet.polls, 1);
            }
            for (long at = 0; at < quiet.polls; ++at) {
                counted_stop stopping;
                stopping.stop_at = at;
                const stop_poll stop{&counted_stop::pending, &stopping};
                EXPECT_THROW(all_distances(data, k, centers.data(), got.data(), &stop),
                             kernel_interrupted);
                EXPECT_EQ(stopping.polls, at + 1);
            }
        }
        set_distance_block_work(0);
    }
    clear_forced_thread_count();

    // The fit asks the same polls after its own.
    kmeans_fit_options o;
    o.k = k;
    const long fit_polls = fit(data, o).polls;
    o.want_distances = true;
    set_distance_block_work(1);
    EXPECT_EQ(fit(data, o).polls, fit_polls + data.n);
    set_distance_block_work(0);
}

// The points' nearest centers, with the cosine scaling of points and
// centers, and a distance that rounds below 0 given as 0.
TEST(KmeansFit, AssignScalesForCosineAndNeverGivesANegativeDistance) {
    const sparse_fixture f = from_dense(2, 3, {3, 4, 0, 2, 0.1, 0.1});
    const double centers[] = {6, 8, 0, 1};
    std::vector<int32_t> cluster(3);
    std::vector<double> distance(3);
    kmeans_assign(f.view(), 2, centers, false, kmeans_context{}, cluster.data(), distance.data());
    EXPECT_EQ(cluster, (std::vector<int32_t>{1, 1, 1}));
    kmeans_assign(f.view(), 2, centers, true, kmeans_context{}, cluster.data(), distance.data());
    EXPECT_EQ(cluster, (std::vector<int32_t>{0, 1, 0}));
    for (double v : distance) EXPECT_GE(v, 0.0);
    EXPECT_EQ(distance[0], 0.0);  // (0.6, 0.8) to itself
    EXPECT_EQ(distance[1], 0.0);  // (0, 1) to itself
}

// ---- The shift tolerance ------------------------------------------------------

// The centers after the update of pass `it` (from 0) of a run from `start`:
// the final centers of the run cut at maxiter = it.
std::vector<double> centers_after(const sparse_columns& data, int32_t k, const int32_t* start,
                                  int32_t it) {
    std::vector<int32_t> assignment(static_cast<size_t>(data.n));
    std::vector<double> centers(static_cast<size_t>(data.d) * static_cast<size_t>(k));
    kmeans_settings s;
    s.start_assignment = start;
    s.empty = kmeans_empty::singleton;
    run_kmeans_with(data, k, it, nullptr, assignment.data(), centers.data(), c_rand_source(),
                    print_sink{}, nullptr, s);
    return centers;
}

struct shift_run {
    std::vector<int32_t> assignment;
    std::vector<double> centers, losses;
    int32_t iterations = 0;
    bool converged = false;
};

shift_run run_with_tolerance(const sparse_columns& data, int32_t k, const int32_t* start,
                             int32_t maxiter, double tolerance) {
    shift_run r;
    r.assignment.resize(static_cast<size_t>(data.n));
    r.centers.resize(static_cast<size_t>(data.d) * static_cast<size_t>(k));
    kmeans_settings s;
    s.start_assignment = start;
    s.empty = kmeans_empty::singleton;
    s.shift_tolerance = tolerance;
    s.pass_losses = &r.losses;
    s.iterations = &r.iterations;
    s.converged = &r.converged;
    run_kmeans_with(data, k, maxiter, nullptr, r.assignment.data(), r.centers.data(),
                    c_rand_source(), print_sink{}, nullptr, s);
    return r;
}

// With the tolerance set to the shift of one update (the sum over clusters
// of the squared moves, in cluster order) and every earlier shift above it,
// the run ends, converged, with that update's pass: the run cut there by
// maxiter, bit for bit. Just below that shift it goes on.
TEST(KmeansShiftTolerance, EndsWithThePassAfterTheFirstUpdateWithinIt) {
    const sparse_fixture f = scattered(16, 400, 0.25, 17);
    const sparse_columns data = f.view();
    const int32_t k = 9;
    std::vector<int32_t> start(static_cast<size_t>(data.n));
    for (int32_t i = 0; i < data.n; ++i) start[static_cast<size_t>(i)] = (i * 7 + i / 3) % k;
    const shift_run plain = run_with_tolerance(data, k, start.data(), 100, 0.0);
    ASSERT_TRUE(plain.converged);
    ASSERT_GE(plain.iterations, 5) << "too few passes to choose an update";

    std::vector<std::vector<double>> after;
    for (int32_t it = 0; it < plain.iterations; ++it)
        after.push_back(centers_after(data, k, start.data(), it));
    double least = INFINITY;
    int tested = 0;
    for (int32_t it = 1; it + 1 < plain.iterations; ++it) {
        double shift = 0.0;
        for (int32_t j = 0; j < k; ++j) {
            double moved = 0.0;
            for (int32_t r = 0; r < data.d; ++r) {
                const size_t e =
                    static_cast<size_t>(j) * static_cast<size_t>(data.d) + static_cast<size_t>(r);
                const double difference =
                    after[static_cast<size_t>(it)][e] - after[static_cast<size_t>(it - 1)][e];
                moved += difference * difference;
            }
            shift += moved;
        }
        if (!(shift < least) || shift == 0.0) continue;
        least = shift;
        SCOPED_TRACE("update of pass " + std::to_string(it));
        ++tested;
        const shift_run cut = run_with_tolerance(data, k, start.data(), it + 1, 0.0);
        for (const int32_t threads : {1, 5}) {
            force_thread_count(threads);
            const shift_run r = run_with_tolerance(data, k, start.data(), 100, shift);
            EXPECT_TRUE(r.converged);
            EXPECT_EQ(r.iterations, it + 1);
            EXPECT_EQ(r.assignment, cut.assignment);
            EXPECT_EQ(bits_of(r.centers), bits_of(cut.centers));
            EXPECT_EQ(bits_of(r.losses), bits_of(cut.losses));
            const shift_run below =
                run_with_tolerance(data, k, start.data(), 100, std::nextafter(shift, 0.0));
            EXPECT_GT(below.iterations, it + 1);
        }
        clear_forced_thread_count();
    }
    EXPECT_GE(tested, 2);

    // A tolerance of 0 is the change test alone; the first update, with no
    // centers before it, is never tested.
    const shift_run huge = run_with_tolerance(data, k, start.data(), 100, INFINITY);
    EXPECT_EQ(huge.iterations, 2);
    const shift_run zero = run_with_tolerance(data, k, start.data(), 100, 0.0);
    EXPECT_EQ(zero.iterations, plain.iterations);
}

}  // namespace
