// Dense points read where they are against the compressed columns of the
// same values: kmeans_fit and kmeans_assign on a strided view give the bits
// of the sparse fit, whatever the layout of the matrix (points as columns,
// as rows, or columns of a taller matrix), the instruction-set level and the
// thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bits.h"
#include "dispatch.h"
#include "kmeans_dense.h"
#include "kmeans_fit.h"
#include "kmeans_paths.h"
#include "kmeans_seeding.h"
#include "sparse_fixture.h"
#include "stop.h"
#include "threads.h"

namespace {

// A d-by-n column-major matrix of points as columns.
struct dense_matrix {
    int32_t d = 0, n = 0;
    std::vector<double> values;
    double& at(int32_t i, int32_t r) { return values[static_cast<size_t>(i) * d + r]; }
};

// Values in [-scale, scale), a fraction `density` of them stored; every
// seventh point all zero, and some zeros negative.
dense_matrix random_points(int32_t d, int32_t n, double density, double scale, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> value(-scale, scale), coin(0.0, 1.0);
    dense_matrix m{d, n, std::vector<double>(static_cast<size_t>(d) * n, 0.0)};
    for (int32_t i = 0; i < n; ++i)
        for (int32_t r = 0; r < d; ++r) {
            const double c = coin(gen);
            if (i % 7 == 3) {
                m.at(i, r) = c < 0.3 ? -0.0 : 0.0;
            } else if (c < density) {
                m.at(i, r) = value(gen);
            } else if (c < density + (1.0 - density) / 4) {
                m.at(i, r) = -0.0;
            }
        }
    return m;
}

// Few distinct points of small integers: ties everywhere, shared centers.
dense_matrix lattice_points(int32_t d, int32_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> coordinate(0, 2), pick(0, 4);
    std::vector<std::vector<double>> distinct(5, std::vector<double>(static_cast<size_t>(d)));
    for (auto& p : distinct)
        for (double& v : p) v = coordinate(gen);
    dense_matrix m{d, n, {}};
    for (int32_t i = 0; i < n; ++i) {
        const auto& p = distinct[static_cast<size_t>(pick(gen))];
        m.values.insert(m.values.end(), p.begin(), p.end());
    }
    return m;
}

// The stored entries of the matrix: its values other than zero.
sparse_fixture compressed(const dense_matrix& m) {
    sparse_fixture f;
    f.d = m.d;
    for (int32_t i = 0; i < m.n; ++i) {
        std::vector<std::pair<int, double>> entries;
        for (int32_t r = 0; r < m.d; ++r) {
            const double v = m.values[static_cast<size_t>(i) * m.d + r];
            if (v != 0.0) entries.emplace_back(r, v);
        }
        f.add_column(entries);
    }
    return f;
}

// The same points in three layouts, each a view into storage it owns.
struct layouts {
    std::vector<double> columns, rows, padded;
    std::vector<std::pair<const char*, strided_points>> views;

    explicit layouts(const dense_matrix& m) : columns(m.values) {
        const int32_t d = m.d, n = m.n, pad = 3;
        rows.resize(columns.size());
        padded.assign(static_cast<size_t>(d + pad) * n, 7.0);
        for (int32_t i = 0; i < n; ++i)
            for (int32_t r = 0; r < d; ++r) {
                const double v = columns[static_cast<size_t>(i) * d + r];
                rows[static_cast<size_t>(r) * n + i] = v;
                padded[static_cast<size_t>(i) * (d + pad) + r] = v;
            }
        views = {{"columns", points_in_columns(columns.data(), d, n)},
                 {"rows", points_in_rows(rows.data(), n, d)},
                 {"padded", strided_points{padded.data(), n, d, 1, d + pad}}};
    }
};

int add_text(void* context, const char* text) {
    *static_cast<std::string*>(context) += text;
    return 0;
}

struct fit_outcome {
    kmeans_fit_result result;
    std::string printed;
    std::string thrown;
};

template <class Points>
fit_outcome fit(const Points& data, const kmeans_fit_options& options) {
    fit_outcome out;
    const kmeans_context context{print_sink{&add_text, &out.printed}, stop_poll{}};
    try {
        kmeans_fit(data, options, context, out.result);
    } catch (const kmeans_empty_cluster& e) {
        out.thrown = e.what();
    }
    return out;
}

void expect_same_fit(const fit_outcome& a, const fit_outcome& b) {
    EXPECT_EQ(a.thrown, b.thrown);
    EXPECT_EQ(a.printed, b.printed);
    const kmeans_fit_result &x = a.result, &y = b.result;
    EXPECT_EQ(x.kept, y.kept);
    EXPECT_EQ(x.assignment, y.assignment);
    EXPECT_EQ(bits_of(x.centers), bits_of(y.centers));
    EXPECT_EQ(bits_of(x.sums), bits_of(y.sums));
    EXPECT_EQ(bits_of(x.distances), bits_of(y.distances));
    EXPECT_EQ(bits_of(x.losses), bits_of(y.losses));
    EXPECT_EQ(bits_of(x.totals), bits_of(y.totals));
    EXPECT_EQ(x.iterations, y.iterations);
    EXPECT_EQ(x.converged, y.converged);
    EXPECT_EQ(x.replicate, y.replicate);
    EXPECT_EQ(x.distinct, y.distinct);
    EXPECT_EQ(x.undecided, y.undecided);
}

// Weights of which some are 0.
std::vector<double> weights_for(int32_t n) {
    std::vector<double> w(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) w[static_cast<size_t>(i)] = i % 5 == 1 ? 0.0 : 0.5 + i % 3;
    return w;
}

struct dense_case {
    const char* name;
    std::function<dense_matrix()> make;
    int32_t k;
    kmeans_start_kind start;
    kmeans_empty empty;
    bool weighted;
    // Anything else of the options.
    std::function<void(kmeans_fit_options&)> more;
};

void nothing_more(kmeans_fit_options&) {}

const dense_case cases[] = {
    {"plus, every figure", [] { return random_points(17, 203, 0.4, 1.0, 1); }, 7,
     kmeans_start_kind::plus, kmeans_empty::singleton, false,
     [](kmeans_fit_options& o) {
         o.want_distances = true;
         o.want_undecided = true;
         o.display = kmeans_display::iter;
     }},
    {"sample, k across blocks, replicates", [] { return random_points(5, 300, 0.7, 2.0, 2); }, 70,
     kmeans_start_kind::sample, kmeans_empty::repair, false,
     [](kmeans_fit_options& o) { o.replicates = 3; }},
    {"partition: the sparsecluster job", [] { return random_points(9, 150, 0.5, 1.0, 3); }, 33,
     kmeans_start_kind::partition, kmeans_empty::repair, false,
     [](kmeans_fit_options& o) {
         o.maxiter = 40;
         o.display = kmeans_display::iter;
     }},
    {"given centers, drop, weights", [] { return random_points(30, 97, 0.3, 1.0, 4); }, 12,
     kmeans_start_kind::centers, kmeans_empty::drop, true, nothing_more},
    {"given clusters, singleton", [] { return random_points(3, 61, 0.8, 1.0, 5); }, 5,
     kmeans_start_kind::clusters, kmeans_empty::singleton, true, nothing_more},
    {"k = 1", [] { return random_points(4, 20, 0.5, 1.0, 6); }, 1, kmeans_start_kind::plus,
     kmeans_empty::singleton, false, [](kmeans_fit_options& o) { o.want_distances = true; }},
    {"k = n, drop", [] { return random_points(6, 40, 0.5, 1.0, 7); }, 40, kmeans_start_kind::sample,
     kmeans_empty::drop, false, [](kmeans_fit_options& o) { o.want_distances = true; }},
    {"cosine, replicates", [] { return random_points(12, 150, 0.4, 3.0, 8); }, 9,
     kmeans_start_kind::plus, kmeans_empty::singleton, true,
     [](kmeans_fit_options& o) {
         o.cosine = true;
         o.replicates = 2;
         o.want_distances = true;
     }},
    {"mostly zero points, weights", [] { return random_points(8, 120, 0.1, 1.0, 9); }, 10,
     kmeans_start_kind::plus, kmeans_empty::repair, true,
     [](kmeans_fit_options& o) { o.want_undecided = true; }},
    {"scaled far above the squares' range", [] { return random_points(10, 80, 0.6, 1e200, 10); }, 6,
     kmeans_start_kind::plus, kmeans_empty::singleton, false,
     [](kmeans_fit_options& o) { o.want_distances = true; }},
    {"lattice ties, shift tolerance", [] { return lattice_points(4, 200, 11); }, 20,
     kmeans_start_kind::plus, kmeans_empty::singleton, false,
     [](kmeans_fit_options& o) {
         o.shift_tolerance = 1e-3;
         o.display = kmeans_display::final;
     }},
    {"empty cluster is an error", [] { return lattice_points(3, 50, 12); }, 12,
     kmeans_start_kind::centers, kmeans_empty::error, false, nothing_more},
    {"wide points, many clusters", [] { return random_points(70, 260, 0.9, 1.0, 13); }, 100,
     kmeans_start_kind::plus, kmeans_empty::singleton, false,
     [](kmeans_fit_options& o) { o.maxiter = 8; }},
};

const simd_level levels[] = {simd_level::plain, simd_level::avx2, simd_level::avx512};
const int32_t thread_counts[] = {1, 2, 7};

// Starts from the case's points: centers at points spread through the data
// (some equal to others for the lattice, so clusters start empty), clusters
// cyclic.
void set_start(const dense_case& c, const dense_matrix& m, std::vector<double>& centers,
               std::vector<int32_t>& clusters, kmeans_fit_options& o) {
    if (c.start == kmeans_start_kind::centers) {
        for (int32_t j = 0; j < c.k; ++j) {
            const int32_t i = (j * 37) % m.n;
            centers.insert(centers.end(), m.values.begin() + static_cast<ptrdiff_t>(i) * m.d,
                           m.values.begin() + static_cast<ptrdiff_t>(i + 1) * m.d);
        }
        o.start_centers = centers.data();
    }
    if (c.start == kmeans_start_kind::clusters) {
        for (int32_t i = 0; i < m.n; ++i) clusters.push_back((i * 3) % c.k);
        o.start_clusters = clusters.data();
    }
}

TEST(KmeansDense, FitIsTheSparseFitOfTheSameValues) {
    for (const dense_case& c : cases) {
        SCOPED_TRACE(c.name);
        const dense_matrix m = c.make();
        const sparse_fixture f = compressed(m);
        const layouts views(m);
        const std::vector<double> w = weights_for(m.n);
        std::vector<double> centers;
        std::vector<int32_t> clusters;
        kmeans_fit_options o;
        o.k = c.k;
        o.start = c.start;
        o.empty = c.empty;
        o.seed = 5;
        o.weight = c.weighted ? w.data() : nullptr;
        set_start(c, m, centers, clusters, o);
        c.more(o);

        force_thread_count(1);
        force_simd_level(simd_level::plain);
        const fit_outcome reference = fit(f.view(), o);
        for (simd_level level : levels) {
            if (!force_simd_level(level)) {
                std::printf("%s not run: this processor lacks it\n", simd_level_name(level));
                continue;
            }
            for (int32_t threads : thread_counts) {
                force_thread_count(threads);
                set_kmeans_grain(1, 1, 1);
                set_seeding_grain(1);
                for (const auto& view : views.views) {
                    SCOPED_TRACE(std::string(view.first) + " " + simd_level_name(level) + " " +
                                 std::to_string(threads) + " threads");
                    expect_same_fit(fit(view.second, o), reference);
                }
                set_kmeans_grain(0, 0, 0);
                set_seeding_grain(0);
            }
        }
        clear_forced_simd_level();
        clear_forced_thread_count();
    }
}

TEST(KmeansDense, AssignIsTheSparseAssignOfTheSameValues) {
    struct assign_case {
        const char* name;
        dense_matrix m;
        int32_t k;
        bool cosine;
        double center_scale;
    };
    const assign_case assign_cases[] = {
        {"plain", random_points(13, 211, 0.5, 1.0, 21), 13, false, 1.0},
        {"cosine", random_points(13, 211, 0.5, 1.0, 22), 13, true, 1.0},
        {"k across blocks", random_points(6, 150, 0.7, 1.0, 23), 77, false, 1.0},
        {"scaled", random_points(9, 90, 0.5, 1e-200, 24), 5, false, 1e-200},
        {"ties", lattice_points(5, 100, 25), 9, false, 0.0},
    };
    for (const assign_case& c : assign_cases) {
        SCOPED_TRACE(c.name);
        const sparse_fixture f = compressed(c.m);
        const layouts views(c.m);
        // Centers: points of the data, or for the ties small integers.
        std::mt19937 gen(3);
        std::uniform_int_distribution<int> small(0, 2);
        std::vector<double> centers;
        for (int32_t j = 0; j < c.k; ++j)
            for (int32_t r = 0; r < c.m.d; ++r)
                centers.push_back(
                    c.center_scale == 0.0
                        ? small(gen)
                        : c.m.values[static_cast<size_t>((j * 11) % c.m.n) * c.m.d + r] +
                              c.center_scale * 0.01 * r);
        const size_t n = static_cast<size_t>(c.m.n);
        std::vector<int32_t> want_cluster(n), cluster(n);
        std::vector<double> want_distance(n), distance(n);
        force_thread_count(1);
        force_simd_level(simd_level::plain);
        kmeans_assign(f.view(), c.k, centers.data(), c.cosine, kmeans_context{},
                      want_cluster.data(), want_distance.data());
        for (simd_level level : levels) {
            if (!force_simd_level(level)) {
                std::printf("%s not run: this processor lacks it\n", simd_level_name(level));
                continue;
            }
            for (int32_t threads : thread_counts) {
                force_thread_count(threads);
                set_kmeans_grain(1, 1, 1);
                for (const auto& view : views.views) {
                    SCOPED_TRACE(std::string(view.first) + " " + simd_level_name(level) + " " +
                                 std::to_string(threads) + " threads");
                    kmeans_assign(view.second, c.k, centers.data(), c.cosine, kmeans_context{},
                                  cluster.data(), distance.data());
                    EXPECT_EQ(cluster, want_cluster);
                    EXPECT_EQ(bits_of(distance), bits_of(want_distance));
                }
                set_kmeans_grain(0, 0, 0);
            }
        }
        clear_forced_simd_level();
        clear_forced_thread_count();
    }
}

// A stop asked for at any of a fit's polls (before a pass, between the
// rounds of points of a pass, between the blocks of the distances) ends it
// with kernel_interrupted, and the next fit gives the bits of one never
// stopped.
TEST(KmeansDense, AStopEndsTheFitAtAnyPoll) {
    struct counted {
        long polls = 0, stop_at = -1;
        static bool pending(void* c) {
            counted& s = *static_cast<counted*>(c);
            return s.polls++ == s.stop_at;
        }
    };
    const dense_matrix m = random_points(9, 400, 0.5, 1.0, 31);
    const layouts views(m);
    kmeans_fit_options o;
    o.k = 70;
    o.maxiter = 3;
    o.want_distances = true;
    set_kmeans_grain(1, 1, 1);  // rounds of the fewest clusters: several a pass
    for (const auto& view : views.views) {
        SCOPED_TRACE(view.first);
        const fit_outcome whole = fit(view.second, o);
        counted all;
        kmeans_fit_result r;
        kmeans_fit(view.second, o, kmeans_context{print_sink{}, stop_poll{&counted::pending, &all}},
                   r);
        ASSERT_GT(all.polls, 3);
        for (long at = 0; at < all.polls; ++at) {
            counted stop;
            stop.stop_at = at;
            EXPECT_THROW(
                kmeans_fit(view.second, o,
                           kmeans_context{print_sink{}, stop_poll{&counted::pending, &stop}}, r),
                kernel_interrupted)
                << "poll " << at;
        }
        expect_same_fit(fit(view.second, o), whole);
    }
    set_kmeans_grain(0, 0, 0);
}

}  // namespace
