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
#include <random>
#include <string>
#include <vector>

#include "bits.h"
#include "kmeans.h"
#include "kmeans_cases.h"
#include "kmeans_distances.h"
#include "kmeans_fit.h"
#include "kmeans_paths.h"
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
                      "sparsekmeans: %d iteration%s, %s, total sum of squared distances %.6f "
                      "(replicate %d of 6)\n",
                      got.iterations, got.iterations == 1 ? "" : "s",
                      got.converged ? "converged" : "not converged", total, least + 1);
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

// centers_out: the fit works in the caller's array, whatever it held, and
// leaves there the bits result.centers holds without it; the given start
// is read, never written. On a narrow and a wide data set (whose entries
// are put in row order by points, or by rows) and on 1, 2 and 7 threads.
TEST(KmeansFit, TheCallersCentersArrayTakesTheCentersBitForBit) {
    struct shape {
        int32_t d, n;
        double density;
    };
    struct start_case {
        kmeans_start_kind start;
        int32_t replicates;
        bool cosine;
        kmeans_empty empty;
    };
    const shape shapes[] = {{6, 300, 0.6}, {3000, 120, 0.002}};
    int winners = 0;  // the replicates that won somewhere
    const start_case starts[] = {
        {kmeans_start_kind::plus, 5, false, kmeans_empty::singleton},
        {kmeans_start_kind::sample, 3, true, kmeans_empty::singleton},
        {kmeans_start_kind::centers, 1, false, kmeans_empty::repair},
        {kmeans_start_kind::centers, 1, true, kmeans_empty::drop},
        {kmeans_start_kind::partition, 1, false, kmeans_empty::repair},
    };
    for (const shape& sh : shapes) {
        const sparse_fixture f = scattered(sh.d, sh.n, sh.density, 31);
        const sparse_columns data = f.view();
        const int32_t k = 7;
        std::vector<double> given(static_cast<size_t>(sh.d) * k);
        for (size_t e = 0; e < given.size(); ++e) given[e] = static_cast<double>(e % 5) * 0.25;
        const std::vector<double> given_before = given;
        for (const start_case& sc : starts) {
            kmeans_fit_options o;
            o.k = k;
            o.start = sc.start;
            o.start_centers = sc.start == kmeans_start_kind::centers ? given.data() : nullptr;
            o.replicates = sc.replicates;
            o.cosine = sc.cosine;
            o.empty = sc.empty;
            o.maxiter = 20;
            o.seed = 3;
            const fit_run plain = fit(data, o);
            for (const int32_t threads : {1, 2, 7}) {
                SCOPED_TRACE(::testing::Message()
                             << "d " << sh.d << ", start " << static_cast<int>(sc.start) << ", "
                             << threads << " threads");
                force_thread_count(threads);
                set_kmeans_grain(1, 1, 1);
                std::vector<double> out(static_cast<size_t>(sh.d) * k, NAN);
                o.centers_out = out.data();
                const fit_run into = fit(data, o);
                o.centers_out = nullptr;
                clear_forced_thread_count();
                set_kmeans_grain(0, 0, 0);
                EXPECT_TRUE(into.result.centers.empty());
                out.resize(static_cast<size_t>(sh.d) * static_cast<size_t>(into.result.kept));
                EXPECT_EQ(bits_of(out), bits_of(plain.result.centers));
                EXPECT_EQ(into.result.assignment, plain.result.assignment);
                EXPECT_EQ(bits_of(into.result.sums), bits_of(plain.result.sums));
                EXPECT_EQ(bits_of(into.result.totals), bits_of(plain.result.totals));
                EXPECT_EQ(bits_of(given), bits_of(given_before));
                if (!sc.cosine) {  // the centers are the winner's: its sums again
                    std::vector<double> sums(static_cast<size_t>(into.result.kept));
                    std::vector<double> terms(static_cast<size_t>(sh.n));
                    cluster_sums(data, into.result.kept, nullptr, into.result.assignment.data(),
                                 out.data(), sums.data(), terms.data());
                    EXPECT_EQ(bits_of(sums), bits_of(into.result.sums));
                }
                winners |= 1 << into.result.replicate;
            }
        }
    }
    EXPECT_NE(winners & ~1, 0) << "no later replicate won: the second buffer went untried";
}

// A scratch kept between runs (as the replicates keep it) changes no bit,
// and a run on other data, of other or the same sizes, builds it afresh.
TEST(KmeansRunScratch, KeptBetweenRunsChangesNoBitsAndFollowsTheData) {
    const sparse_fixture a = scattered(10, 200, 0.3, 4), b = scattered(10, 150, 0.3, 5),
                         c = scattered(10, 200, 0.3, 6);
    const int32_t k = 5;
    kmeans_run_scratch kept;
    force_thread_count(3);
    set_kmeans_grain(1, 1, 1);
    int step = 0;
    for (const sparse_fixture* f : {&a, &b, &c, &a}) {
        SCOPED_TRACE(::testing::Message() << "run " << step++);
        const sparse_columns data = f->view();
        std::vector<int32_t> start(static_cast<size_t>(data.n));
        for (int32_t i = 0; i < data.n; ++i) start[static_cast<size_t>(i)] = (i * 3 + i / 7) % k;
        std::vector<int32_t> assignment[2];
        std::vector<double> centers[2];
        for (int with = 0; with < 2; ++with) {
            kmeans_settings settings;
            settings.start_assignment = start.data();
            settings.empty = kmeans_empty::singleton;
            settings.scratch = with ? &kept : nullptr;
            assignment[with].resize(static_cast<size_t>(data.n));
            centers[with].resize(static_cast<size_t>(data.d) * k);
            run_kmeans_with(data, k, 20, nullptr, assignment[with].data(), centers[with].data(),
                            c_rand_source(), print_sink{nullptr, nullptr}, nullptr, settings);
        }
        EXPECT_EQ(assignment[1], assignment[0]);
        EXPECT_EQ(bits_of(centers[1]), bits_of(centers[0]));
    }
    clear_forced_thread_count();
    set_kmeans_grain(0, 0, 0);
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

// A copy of `f` with every stored value times `factor`.
sparse_fixture scaled(const sparse_fixture& f, double factor) {
    sparse_fixture m = f;
    for (double& v : m.pr) v *= factor;
    return m;
}

// Inputs on which Lloyd's loop, by run_kmeans's rules, moves points forever:
// every fit ends by the change test, well before a pass limit it would
// otherwise reach, and keeps a bounded record of its passes.
TEST(KmeansFit, EveryRunEndsWithoutAPassLimit) {
    std::mt19937 gen(3);
    sparse_fixture binary;  // 32 distinct points, k = 33
    binary.d = 5;
    for (int i = 0; i < 400; ++i) {
        std::vector<int> rows;
        for (int r = 0; r < 5; ++r)
            if (gen() % 2) rows.push_back(r);
        binary.add_column(rows, std::vector<double>(rows.size(), 1.0));
    }
    sparse_fixture with_zeros = scattered(50, 300, 0.05, 5);  // all-zero points among them
    with_zeros.add_column(std::vector<int>{}, {});
    const sparse_fixture plain = scattered(8, 200, 0.5, 4);
    const std::vector<double> tiny(200, 1e-320);
    struct row {
        const char* name;
        const sparse_fixture* data;
        int32_t k;
        bool cosine;
        const double* weight;
        kmeans_empty empty;
    };
    const sparse_fixture lattice = kmeans_cases::lattice(3, 300, 7);
    const sparse_fixture small = scaled(plain, 1e-170);
    const row rows[] = {
        {"duplicates, k above the distinct points", &binary, 33, false, nullptr,
         kmeans_empty::singleton},
        {"duplicates with the random repair", &binary, 33, false, nullptr, kmeans_empty::repair},
        {"all-zero points under cosine", &with_zeros, 5, true, nullptr, kmeans_empty::singleton},
        {"weights near 1e-320", &plain, 6, false, tiny.data(), kmeans_empty::singleton},
        {"data near 1e-170", &small, 6, false, nullptr, kmeans_empty::singleton},
        {"equal points, singleton repair", &lattice, 40, false, nullptr, kmeans_empty::singleton},
    };
    for (const row& c : rows) {
        for (const uint64_t seed : {0u, 1u, 2u, 3u, 4u}) {
            SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
            kmeans_fit_options o;
            o.k = c.k;
            o.cosine = c.cosine;
            o.weight = c.weight;
            o.empty = c.empty;
            o.seed = seed;
            o.maxiter = 5000;
            const kmeans_fit_result r = fit(c.data->view(), o).result;
            EXPECT_TRUE(r.converged);
            EXPECT_LT(r.iterations, 200);
            EXPECT_EQ(static_cast<int32_t>(r.losses.size()), r.iterations);
            for (const double s : r.sums) EXPECT_TRUE(std::isfinite(s));
        }
    }
    // Duplicates leave clusters sharing a center, and the fit tells.
    kmeans_fit_options o;
    o.k = 33;
    const kmeans_fit_result r = fit(binary.view(), o).result;
    EXPECT_LE(r.distinct, 32);
    o.k = 8;
    EXPECT_EQ(fit(binary.view(), o).result.distinct, 8);
}

// The losses of a long run: only those of its last passes are kept.
TEST(KmeansFit, ALongRunKeepsTheLossesOfItsLastPasses) {
    const sparse_fixture f = scattered(10, 300, 0.4, 12);
    kmeans_settings all;
    std::vector<double> every, last;
    int32_t passes = 0;
    all.pass_losses = &every;
    all.iterations = &passes;
    all.strict = true;
    std::vector<int32_t> assignment(300);
    std::vector<double> centers(10 * 9);
    std::srand(0);
    run_kmeans_with(f.view(), 9, 100, nullptr, assignment.data(), centers.data(), c_rand_source(),
                    print_sink{}, nullptr, all);
    ASSERT_GE(passes, 5);
    kmeans_settings bounded = all;
    bounded.pass_losses = &last;
    bounded.kept_losses = 3;
    std::srand(0);
    run_kmeans_with(f.view(), 9, 100, nullptr, assignment.data(), centers.data(), c_rand_source(),
                    print_sink{}, nullptr, bounded);
    EXPECT_EQ(last, std::vector<double>(every.end() - 3, every.end()));
}

// A converged fit's assignment is the nearest center of what it returns,
// also when the last pass gave an empty cluster a point: five points on a
// line, three clusters, the third empty at the start.
TEST(KmeansFit, AConvergedFitAssignsEveryPointItsNearestCenter) {
    const sparse_fixture f = from_dense(1, 5, {0, 0, 10, 10, 20});
    const int32_t start[] = {0, 0, 0, 0, 1};
    for (const kmeans_empty empty : {kmeans_empty::singleton, kmeans_empty::repair}) {
        kmeans_fit_options o;
        o.k = 3;
        o.start = kmeans_start_kind::clusters;
        o.start_clusters = start;
        o.empty = empty;
        o.want_distances = true;
        const kmeans_fit_result r = fit(f.view(), o).result;
        ASSERT_TRUE(r.converged);
        for (int32_t i = 0; i < 5; ++i)
            for (int32_t j = 0; j < 3; ++j)
                EXPECT_LE(r.distances[static_cast<size_t>(i + 5 * r.assignment[i])],
                          r.distances[static_cast<size_t>(i + 5 * j)]);
        EXPECT_EQ(r.sums[0] + r.sums[1] + r.sums[2], 0.0);
    }
}

// The scale of the data or of the weights changes nothing but the scale of
// the results: points at 1e-300 .. 1e300 (their squares far outside the
// doubles) cluster as at 1, and weights that are powers of two from 2^-1070
// to 2^1000 give the bits of weight 1.
TEST(KmeansFit, TheResultDoesNotDependOnTheScale) {
    const sparse_fixture f = scattered(6, 120, 0.6, 9);
    kmeans_fit_options o;
    o.k = 4;
    o.replicates = 3;
    o.want_distances = true;
    const kmeans_fit_result one = fit(f.view(), o).result;
    for (const bool cosine : {false, true}) {
        o.cosine = cosine;
        const kmeans_fit_result base = fit(f.view(), o).result;
        for (const double factor : {1e-300, 1e-170, 1e-140, 1e-100, 1e100, 1e140, 1e200, 1e300}) {
            SCOPED_TRACE(std::to_string(factor) + (cosine ? " cosine" : ""));
            const kmeans_fit_result r = fit(scaled(f, factor).view(), o).result;
            EXPECT_EQ(r.assignment, base.assignment);
            const double c = cosine ? 1.0 : factor;
            for (size_t e = 0; e < r.centers.size(); ++e)
                EXPECT_NEAR(r.centers[e] / c, base.centers[e], 1e-12);
            // The squared distances themselves are doubles only up to 1e+-154.
            if (c * c == 0.0 || std::isinf(c * c)) continue;
            for (size_t j = 0; j < r.sums.size(); ++j)
                EXPECT_NEAR(r.sums[j] / c / c, base.sums[j], 1e-12 * base.sums[j]);
            EXPECT_NEAR(r.distances[7] / c / c, base.distances[7], 1e-12 * base.distances[7]);
        }
    }
    o.cosine = false;
    for (const int e : {-1070, -1000, -500, 500, 1000}) {
        SCOPED_TRACE("weights 2^" + std::to_string(e));
        const std::vector<double> w(120, std::ldexp(1.0, e));
        o.weight = w.data();
        const kmeans_fit_result r = fit(f.view(), o).result;
        EXPECT_EQ(r.assignment, one.assignment);
        EXPECT_EQ(bits_of(r.centers), bits_of(one.centers));
        for (size_t j = 0; j < r.sums.size(); ++j) EXPECT_TRUE(std::isfinite(r.sums[j]));
    }
    // Huge weights of no power of two: finite centers and sums, and a total
    // that is their sum.
    const sparse_fixture line = from_dense(1, 4, {0, 0.1, 10, 10.1});
    const std::vector<double> huge(4, 1e308);
    kmeans_fit_options h;
    h.k = 2;
    h.weight = huge.data();
    const kmeans_fit_result r = fit(line.view(), h).result;
    for (const double c : r.centers) EXPECT_TRUE(std::isfinite(c));
    EXPECT_EQ(r.totals[0], r.sums[0] + r.sums[1]);
    EXPECT_NEAR(r.totals[0], 1e308 * 0.01, 1e295);
}

// sparseassign at any scale: the nearest centers of points and centers
// scaled together, and under cosine of each alone, are those at scale 1.
TEST(KmeansFit, AssignDoesNotDependOnTheScale) {
    const sparse_fixture f = scattered(6, 80, 0.6, 10);
    std::vector<double> centers(6 * 3);
    for (size_t e = 0; e < centers.size(); ++e) centers[e] = 0.3 * static_cast<double>(e % 5) - 0.5;
    for (const bool cosine : {false, true}) {
        std::vector<int32_t> want(80), got(80);
        std::vector<double> base(80), distance(80);
        kmeans_assign(f.view(), 3, centers.data(), cosine, kmeans_context{}, want.data(),
                      base.data());
        for (const double factor : {1e-300, 1e-200, 1e-140, 1e140, 1e200, 1e300}) {
            SCOPED_TRACE(std::to_string(factor) + (cosine ? " cosine" : ""));
            std::vector<double> c = centers;
            for (double& v : c) v *= cosine ? 1.0 : factor;
            kmeans_assign(scaled(f, factor).view(), 3, c.data(), cosine, kmeans_context{},
                          got.data(), distance.data());
            EXPECT_EQ(got, want);
            const double s = cosine ? 1.0 : factor;
            if (s * s == 0.0 || std::isinf(s * s)) continue;
            for (int32_t i = 0; i < 80; ++i)
                EXPECT_NEAR(distance[i] / s / s, base[i], 1e-12 * (1 + base[i]));
        }
    }
}

// Points of weight 0 alone in a cluster do not make it a cluster: it is
// repaired (no NaN center or sum), and with 'drop' it goes.
TEST(KmeansFit, AClusterWithoutWeightIsEmpty) {
    const sparse_fixture f = from_dense(1, 6, {0, 0.1, 10, 10.1, 20, 20.1});
    const double w[] = {1, 1, 1, 1, 0, 0};
    const int32_t start[] = {0, 0, 1, 1, 2, 2};
    for (const kmeans_empty empty :
         {kmeans_empty::singleton, kmeans_empty::repair, kmeans_empty::drop}) {
        kmeans_fit_options o;
        o.k = 3;
        o.weight = w;
        o.start = kmeans_start_kind::clusters;
        o.start_clusters = start;
        o.empty = empty;
        const kmeans_fit_result r = fit(f.view(), o).result;
        EXPECT_EQ(r.kept, empty == kmeans_empty::drop ? 2 : 3);
        for (const double c : r.centers) EXPECT_TRUE(std::isfinite(c));
        for (const double s : r.sums) EXPECT_TRUE(std::isfinite(s));
        EXPECT_TRUE(r.converged);
    }
}

// A large shared coordinate: the sums are those of the direct differences,
// and the points whose nearest center the compared distance cannot decide
// are counted (none on data without one).
TEST(KmeansFit, CancellationIsAvoidedInTheSumsAndCountedInTheAssignment) {
    const sparse_fixture pair = from_dense(2, 2, {1e8, 0, 1e8, 2});
    kmeans_fit_options o;
    o.k = 1;
    o.want_undecided = true;
    EXPECT_EQ(fit(pair.view(), o).result.sums[0], 2.0);

    std::vector<double> values;
    for (int i = 0; i < 40; ++i) {
        values.push_back(1e8);
        values.push_back(i % 2 + 0.01 * i);
    }
    const sparse_fixture shared = from_dense(2, 40, values);
    o.k = 2;
    o.start = kmeans_start_kind::sample;
    EXPECT_GT(fit(shared.view(), o).result.undecided, 0);
    const sparse_fixture usual = scattered(6, 120, 0.6, 9);
    o.k = 4;
    EXPECT_EQ(fit(usual.view(), o).result.undecided, 0);
    o.want_undecided = false;
    EXPECT_EQ(fit(shared.view(), o).result.undecided, 0);
}

// The printed words: one pass is "1 iteration"; with replicates the lines
// of each run follow "replicate r of R"; a cluster empty from the start is
// not said to have lost its last point.
TEST(KmeansFit, TheMessagesSayWhatHappened) {
    const sparse_fixture f = from_dense(1, 4, {0, 0, 10, 10});
    const int32_t halves[] = {0, 0, 1, 1};
    kmeans_fit_options o;
    o.k = 2;
    o.start = kmeans_start_kind::clusters;
    o.start_clusters = halves;
    o.display = kmeans_display::final;
    EXPECT_EQ(fit(f.view(), o).printed,
              "sparsekmeans: 1 iteration, converged, total sum of squared distances 0.000000 "
              "(replicate 1 of 1)\n");
    kmeans_fit_options r;
    r.k = 2;
    r.replicates = 2;
    r.display = kmeans_display::iter;
    EXPECT_EQ(fit(f.view(), r).printed,
              "replicate 1 of 2\niter 0\nLoss: 0.000000\niter 1\nLoss: 0.000000\n"
              "replicate 2 of 2\niter 0\nLoss: 0.000000\niter 1\nLoss: 0.000000\n");
    const double far[] = {0, 10, 100};
    o.k = 3;
    o.start = kmeans_start_kind::centers;
    o.start_centers = far;
    o.empty = kmeans_empty::error;
    try {
        kmeans_fit_result thrown;
        kmeans_fit(from_dense(1, 4, {0, 0, 10, 11}).view(), o, kmeans_context{}, thrown);
        ADD_FAILURE() << "no throw";
    } catch (const kmeans_empty_cluster& e) {
        EXPECT_STREQ(e.what(), "cluster 3 started empty and got no point in pass 1");
    }
    const int32_t clusters[] = {0, 1, 1, 2};
    o.start = kmeans_start_kind::clusters;
    o.start_clusters = clusters;
    try {
        kmeans_fit_result thrown;
        kmeans_fit(from_dense(1, 4, {0, 0, 10, 11}).view(), o, kmeans_context{}, thrown);
        ADD_FAILURE() << "no throw";
    } catch (const kmeans_empty_cluster& e) {
        EXPECT_STREQ(e.what(), "cluster 2 lost its last point in pass 1");
    }
}

}  // namespace
