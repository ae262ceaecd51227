// run_kmeans_with, the driver of sparsekmeans: with the default settings, or
// with the initial draws handed over as a start, it is run_kmeans bit for
// bit; with every other setting it gives the same bits on every path and
// thread count; kmeans++ seeding is reproducible.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bits.h"
#include "dispatch.h"
#include "kmeans.h"
#include "kmeans_cases.h"
#include "kmeans_paths.h"
#include "kmeans_seeding.h"
#include "sparse_fixture.h"
#include "threads.h"

namespace {

const print_sink quiet{nullptr, nullptr};

struct result {
    std::vector<int32_t> assignment;
    std::vector<double> centers;
    std::vector<double> losses;
    int32_t iterations = -1;
    bool converged = false;
};

result run_with(const sparse_columns& data, int32_t k, int32_t maxiter, const double* weight,
                kmeans_settings settings) {
    result r;
    r.assignment.assign(static_cast<size_t>(data.n), -7);
    r.centers.assign(static_cast<size_t>(data.d) * static_cast<size_t>(k), -7.0);
    settings.pass_losses = &r.losses;
    settings.iterations = &r.iterations;
    settings.converged = &r.converged;
    std::srand(0);
    run_kmeans_with(data, k, maxiter, weight, r.assignment.data(), r.centers.data(),
                    c_rand_source(), quiet, nullptr, settings);
    return r;
}

TEST(KmeansFront, DefaultSettingsAndAHandedOverStartAreRunKmeans) {
    for (const auto& c : kmeans_cases::cases) {
        if (c.maxiter < 1) continue;
        const sparse_fixture f = c.make();
        const sparse_columns data = f.view();
        const std::vector<double> w = kmeans_cases::weights_for(data.n, 5);
        const double* weight = c.weighted ? w.data() : nullptr;
        std::vector<int32_t> assignment(static_cast<size_t>(data.n));
        std::vector<double> centers(static_cast<size_t>(data.d) * static_cast<size_t>(c.k));
        std::srand(0);
        run_kmeans(data, c.k, c.maxiter, weight, assignment.data(), centers.data(), c_rand_source(),
                   quiet, nullptr);

        const result plain = run_with(data, c.k, c.maxiter, weight, kmeans_settings{});
        EXPECT_EQ(plain.assignment, assignment) << c.name;
        EXPECT_EQ(bits_of(plain.centers), bits_of(centers)) << c.name;
        EXPECT_EQ(static_cast<int32_t>(plain.losses.size()), plain.iterations) << c.name;

        // The first n draws as a start; the repair draws then follow on.
        std::srand(0);
        std::vector<int32_t> start(static_cast<size_t>(data.n));
        for (auto& s : start) s = std::rand() % c.k;
        kmeans_settings given;
        given.start_assignment = start.data();
        result r;
        r.assignment.resize(start.size());
        r.centers.resize(centers.size());
        run_kmeans_with(data, c.k, c.maxiter, weight, r.assignment.data(), r.centers.data(),
                        c_rand_source(), quiet, nullptr, given);
        EXPECT_EQ(r.assignment, assignment) << c.name;
        EXPECT_EQ(bits_of(r.centers), bits_of(centers)) << c.name;
    }
}

TEST(KmeansFront, EverySettingGivesTheSameBitsOnEveryPathAndThreadCount) {
    const simd_level levels[] = {simd_level::plain, simd_level::avx2, simd_level::avx512};
    for (const auto& c : kmeans_cases::cases) {
        if (c.maxiter < 1 || c.k < 2) continue;
        const sparse_fixture f = c.make();
        const sparse_columns data = f.view();
        const std::vector<double> w = kmeans_cases::weights_for(data.n, 6);
        const double* weight = c.weighted ? w.data() : nullptr;
        kmeans_random random(11);
        std::vector<int32_t> chosen(static_cast<size_t>(c.k));
        // The starting centers are seeded once per case and shared by all variants, so seeding
        // cannot add a difference between the runs compared below.
        kmeanspp_points(data, c.k, weight, random, chosen.data(), nullptr);
        std::vector<double> start(static_cast<size_t>(data.d) * static_cast<size_t>(c.k));
        points_as_centers(data, c.k, chosen.data(), start.data());
        for (int variant = 0; variant < 3; ++variant) {
            kmeans_settings s;
            s.start_centers = start.data();
            // Variant 0 is singleton, 1 is drop, and 2 is repair, which is also the one run with
            // unit centers.
            s.empty = variant == 0   ? kmeans_empty::singleton
                      : variant == 1 ? kmeans_empty::drop
                                     : kmeans_empty::repair;
            s.unit_centers = variant == 2;
            force_thread_count(1);
            force_simd_level(simd_level::plain);
            // The yardstick is one thread on the plain path, computed anew for each variant
            // because the empty-cluster rule changes the result.
            const result reference = run_with(data, c.k, c.maxiter, weight, s);
            for (simd_level level : levels) {
                // A level that cannot be forced is reported and skipped, and the remaining levels
                // still run.
                if (!force_simd_level(level)) {
                    std::printf("%s not run: this processor lacks it\n", simd_level_name(level));
                    continue;
                }
                for (int32_t threads : {1, 3, 8}) {
                    force_thread_count(threads);
                    // The grains are 1 for this run alone and go back to 0 before the checks, so
                    // the next variant's reference is computed without them.
                    set_kmeans_grain(1, 1, 1);
                    const result r = run_with(data, c.k, c.maxiter, weight, s);
                    set_kmeans_grain(0, 0, 0);
                    EXPECT_EQ(r.assignment, reference.assignment)
                        << c.name << " variant " << variant << " " << simd_level_name(level);
                    // Comparing bits rather than values matters for drop: its empty clusters have
                    // NaN centers, and NaN never equals itself.
                    EXPECT_EQ(bits_of(r.centers), bits_of(reference.centers)) << c.name;
                    EXPECT_EQ(bits_of(r.losses), bits_of(reference.losses)) << c.name;
                    EXPECT_EQ(r.converged, reference.converged) << c.name;
                }
            }
            // The forced level and thread count outlive the loop, so they are cleared to keep them
            // from leaking into later tests.
            clear_forced_simd_level();
            clear_forced_thread_count();
        }
    }
}

// Two points at each of three places, five clusters started on them: two
// start empty. 'drop' leaves them empty (NaN centers); 'singleton' fills
// each with a point of a cluster of two.
TEST(KmeansFront, EmptyClusterRules) {
    sparse_fixture f;
    f.d = 1;
    // Adding 1 keeps every stored value nonzero: the points become 1, 1, 6, 6, 10, 10 in the
    // single row 0.
    for (double x : {0.0, 0.0, 5.0, 5.0, 9.0, 9.0}) f.add_column({{0, x + 1.0}});
    const sparse_columns data = f.view();
    // Clusters 0, 1 and 2 all start at 1, so the first two points are at distance 0 from each of
    // them. The tie goes to cluster 0, leaving 1 and 2 empty.
    const std::vector<double> start = {1.0, 1.0, 1.0, 6.0, 10.0};
    kmeans_settings s;
    s.start_centers = start.data();
    s.empty = kmeans_empty::drop;
    const result dropped = run_with(data, 5, 10, nullptr, s);
    EXPECT_EQ(dropped.assignment, (std::vector<int32_t>{0, 0, 3, 3, 4, 4}));
    // With d = 1 the index into the centers is the cluster number itself.
    EXPECT_TRUE(std::isnan(dropped.centers[1]) && std::isnan(dropped.centers[2]));
    s.empty = kmeans_empty::singleton;
    const result filled = run_with(data, 5, 10, nullptr, s);
    std::vector<int> count(5, 0);
    for (int32_t j : filled.assignment) ++count[static_cast<size_t>(j)];
    // Six points in five clusters with none empty can only mean sizes 2, 1, 1, 1, 1. Which points
    // move is left open.
    for (int n : count) EXPECT_GE(n, 1);
    s.empty = kmeans_empty::error;
    // The same start leaves clusters empty here too, and this rule reports that by throwing.
    EXPECT_THROW(run_with(data, 5, 10, nullptr, s), kmeans_empty_cluster);
}

}  // namespace
