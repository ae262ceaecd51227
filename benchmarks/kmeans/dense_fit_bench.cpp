// Times kmeans_fit on dense points read in place (C order: a point's
// features side by side), generated here: Gaussian groups around random
// centers, as many groups as clusters, from a fixed seed, and the start the
// first k points of a fixed random choice. The fit runs as the Python
// package calls it for KMeans(init=C0, n_init=1, tol=0, max_iter=M). The
// thread counts are interleaved over the rounds; prints one line a count:
// the median and quartiles of the fits' milliseconds, the passes and a digest
// of the assignment and centers (every count must give the same).
//
//   dense_fit_bench N D K MAXITER [--threads N,N,...] [--rounds R]
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"
#include "kmeans_dense.h"
#include "kmeans_fit.h"
#include "kmeans_seeding.h"
#include "threads.h"

namespace {

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "dense_fit_bench: %s\n", message.c_str());
    std::exit(1);
}

// A standard normal value (Box-Muller) from the generator.
double normal(kmeans_random& random) {
    const double u = (static_cast<double>(random.next() >> 11) + 0.5) * 0x1.0p-53;
    const double v = static_cast<double>(random.next() >> 11) * 0x1.0p-53;
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) fail("usage: dense_fit_bench N D K MAXITER [--threads N,N,...] [--rounds R]");
    const int32_t n = std::atoi(argv[1]), d = std::atoi(argv[2]), k = std::atoi(argv[3]);
    const int32_t maxiter = std::atoi(argv[4]);
    if (n < 1 || d < 1 || k < 1 || k > n || maxiter < 1)
        fail("needs 1 <= K <= N, D and MAXITER >= 1");
    std::vector<int32_t> counts = {active_thread_count()};
    int rounds = 7;
    for (int a = 5; a < argc; a += 2) {
        if (a + 1 >= argc) fail(std::string(argv[a]) + " needs a value");
        const char* value = argv[a + 1];
        if (std::strcmp(argv[a], "--threads") == 0) {
            if (!parse_thread_counts(value, counts)) fail("--threads needs counts >= 1");
        } else if (std::strcmp(argv[a], "--rounds") == 0) {
            rounds = std::atoi(value);
            if (rounds < 1) fail("--rounds needs a count >= 1");
        } else {
            fail(std::string("unknown option ") + argv[a]);
        }
    }

    kmeans_random random(7);
    const size_t nd = static_cast<size_t>(n) * static_cast<size_t>(d);
    std::vector<double> groups(static_cast<size_t>(k) * static_cast<size_t>(d));
    for (double& g : groups) g = 4.0 * normal(random);
    std::vector<double> values(nd);
    for (int32_t i = 0; i < n; ++i) {
        const double* g = groups.data() + static_cast<size_t>(random.next() % k) * d;
        for (int32_t r = 0; r < d; ++r)
            values[static_cast<size_t>(i) * d + r] = g[r] + normal(random);
    }
    std::vector<int32_t> chosen(static_cast<size_t>(k));
    sample_points(n, k, random, chosen.data());
    std::vector<double> start(static_cast<size_t>(k) * static_cast<size_t>(d));
    for (int32_t j = 0; j < k; ++j)
        std::memcpy(start.data() + static_cast<size_t>(j) * d,
                    values.data() + static_cast<size_t>(chosen[j]) * d, sizeof(double) * d);
    const strided_points data = points_in_columns(values.data(), d, n);

    kmeans_fit_options options;
    options.k = k;
    options.start = kmeans_start_kind::centers;
    options.start_centers = start.data();
    options.maxiter = maxiter;
    std::vector<double> centers(static_cast<size_t>(k) * static_cast<size_t>(d));
    options.centers_out = centers.data();

    std::vector<std::vector<double>> ms(counts.size());
    std::vector<uint64_t> digest(counts.size());
    std::vector<int32_t> passes(counts.size());
    print_simd_header(stdout);
    for (int round = 0; round < rounds; ++round) {
        for (size_t c = 0; c < counts.size(); ++c) {
            // Every other round in the other order.
            const size_t at = round % 2 ? counts.size() - 1 - c : c;
            force_thread_count(counts[at]);
            kmeans_fit_result result;
            const double t0 = now_ms();
            kmeans_fit(data, options, kmeans_context{}, result);
            ms[at].push_back(now_ms() - t0);
            passes[at] = result.iterations;
            digest[at] = fnv1a(centers.data(), centers.size() * sizeof(double),
                               fnv1a(result.assignment.data(), sizeof(int32_t) * n));
        }
    }
    for (size_t c = 0; c < counts.size(); ++c)
        std::printf("threads %d: %.2f ms (quartiles %.2f-%.2f), %d passes, digest %016" PRIx64 "\n",
                    counts[c], quantile(ms[c], 0.5), quantile(ms[c], 0.25), quantile(ms[c], 0.75),
                    passes[c], digest[c]);
    return 0;
}
