// Times one scoring pass on every path of ours, the automatic choice, the
// plain loop, OpenBLAS dgemv on one thread and a 16-stream read of the same
// bytes (a reference for the single core's read bandwidth), side by side: the
// methods take turns within every repetition, so a drift of the machine hits
// them all alike. Prints one CSV line per method and size:
//   kind,method,bytes,n,d,samples,passes_per_sample,median_ms,p25_ms,p75_ms,gbps
// then, for the automatic choice against OpenBLAS and the 16-stream read, the
// ratio of paired samples (peer time / our time):
//   ratio,ours-auto,peer,bytes,n,d,samples,median,p25,p75
// and comment lines starting with '#' describing the machine and the choice,
// and naming each path (and the 16-stream read, which needs AVX2) that this
// processor cannot run and that is therefore left out.
//
//   dense_scoring_bench [--quick] [--size BYTES] [--d D]
// --quick makes the largest size 64 MB; --size and --d run one case only.
#include <cblas.h>
#include <immintrin.h>
#include <openblas_config.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "dispatch.h"
#include "scoring.h"
#include "scoring_paths.h"

extern "C" {
void openblas_set_num_threads(int);
char* openblas_get_corename(void);
char* openblas_get_config(void);
}

namespace {

// Sums `bytes` of doubles as 16 interleaved streams (16 equal stretches read
// side by side), eight 256-bit accumulators: a plain read of the same
// bytes. Not a ceiling: from memory, reads of neighbouring rows a whole
// 64-byte line at a time run faster on the family 0x1A EPYC (README.md).
__attribute__((target("avx2"))) double stream_sum(const double* x, int64_t count) {
    const int streams = 16;
    const int64_t stretch = count / streams / 4 * 4;
    __m256d acc[8];
    for (auto& a : acc) a = _mm256_setzero_pd();
    for (int64_t k = 0; k < stretch; k += 4) {
#pragma GCC unroll 16
        for (int s = 0; s < streams; ++s)
            acc[s % 8] = _mm256_add_pd(acc[s % 8], _mm256_loadu_pd(x + s * stretch + k));
    }
    __m256d t = acc[0];
    for (int a = 1; a < 8; ++a) t = _mm256_add_pd(t, acc[a]);
    double lanes[4];
    _mm256_storeu_pd(lanes, t);
    double sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    for (int64_t k = stretch * streams; k < count; ++k) sum += x[k];
    return sum;
}

struct method {
    std::string name;
    std::function<void()> run;
    std::vector<double> samples;  // ms per pass
};

volatile double sink;

bool runs_here(simd_level level) {
    return static_cast<int>(level) <= static_cast<int>(detected_simd_level());
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    int64_t only_size = 0;
    int32_t only_d = 0;
    for (int a = 1; a < argc; ++a) {
        if (std::strcmp(argv[a], "--quick") == 0)
            quick = true;
        else if (std::strcmp(argv[a], "--size") == 0 && a + 1 < argc)
            only_size = std::atoll(argv[++a]);
        else if (std::strcmp(argv[a], "--d") == 0 && a + 1 < argc)
            only_d = std::atoi(argv[++a]);
        else {
            std::fprintf(stderr, "usage: %s [--quick] [--size BYTES] [--d D]\n", argv[0]);
            return 2;
        }
    }
    openblas_set_num_threads(1);
    print_simd_header(stdout);
    std::printf("# openblas %s, core %s, 1 thread\n", openblas_get_config(),
                openblas_get_corename());
    std::printf("# automatic scoring path: %s\n", simd_level_name(chosen_scoring_path().level));
    std::printf("# cpu: %s family 0x%x model 0x%x\n",
                detected_cpu().vendor[0] ? detected_cpu().vendor : "unknown", detected_cpu().family,
                detected_cpu().model);

    // The paths this processor runs, by level name; the others are named and
    // left out.
    std::size_t path_count = 0;
    const simd_path<score_pass_fn>* table = scoring_paths(&path_count);
    std::vector<simd_path<score_pass_fn>> paths;
    for (std::size_t k = 0; k < path_count; ++k) {
        if (runs_here(table[k].level))
            paths.push_back(table[k]);
        else
            std::printf("# skipped ours-%s: this processor runs up to %s\n",
                        simd_level_name(table[k].level), simd_level_name(detected_simd_level()));
    }
    const bool stream_read = runs_here(simd_level::avx2);
    if (!stream_read)
        std::printf("# skipped stream16: it needs avx2, this processor runs up to %s\n",
                    simd_level_name(detected_simd_level()));

    std::vector<int64_t> sizes = {256 << 10, 16 << 20,
                                  quick ? int64_t{64} << 20 : int64_t{800} << 20};
    std::vector<int32_t> dims = {1, 3, 10, 100, 1000};
    if (only_size > 0) sizes = {only_size};
    if (only_d > 0) dims = {only_d};

    // One buffer of the largest size, read with every d.
    const int64_t max_values = *std::max_element(sizes.begin(), sizes.end()) / 8;
    std::vector<double> x(max_values);
    std::mt19937_64 rng(1);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (double& v : x) v = normal(rng);
    std::vector<double> w(1000);
    for (double& v : w) v = normal(rng);
    // The bit check below runs on the first points of each case only, so the
    // reference needs no array as large as the scores.
    const int32_t checked_points = 1 << 20;
    std::vector<double> scores(max_values), reference(checked_points), checked(checked_points);

    std::printf("kind,method,bytes,n,d,samples,passes_per_sample,median_ms,p25_ms,p75_ms,gbps\n");
    for (int64_t bytes : sizes) {
        for (int32_t d : dims) {
            const int32_t n = static_cast<int32_t>(bytes / 8 / d);
            const int64_t used = int64_t{n} * d;
            const dense_points points{x.data(), n, d};
            const dense_points head{x.data(), std::min(n, checked_points), d};
            score_dense_points_plain(head, w.data(), reference.data());

            std::vector<method> methods;
            for (const simd_path<score_pass_fn>& p : paths) {
                const score_pass_fn run = p.run;
                methods.push_back({std::string("ours-") + simd_level_name(p.level),
                                   [=, &w, &scores] { run(points, w.data(), scores.data()); },
                                   {}});
            }
            methods.push_back(
                {"ours-auto", [&] { score_dense_points(points, w.data(), scores.data()); }, {}});
            methods.push_back({"openblas-dgemv",
                               [&] {
                                   cblas_dgemv(CblasRowMajor, CblasNoTrans, n, d, 1.0, x.data(), d,
                                               w.data(), 1, 0.0, scores.data(), 1);
                               },
                               {}});
            if (stream_read)
                methods.push_back({"stream16", [&] { sink = stream_sum(x.data(), used); }, {}});

            // Every path of ours must give the reference bits here too.
            for (const simd_path<score_pass_fn>& p : paths) {
                std::fill(checked.begin(), checked.end(), -1.0);
                p.run(head, w.data(), checked.data());
                if (std::memcmp(checked.data(), reference.data(), sizeof(double) * head.n) != 0) {
                    std::fprintf(stderr, "%s differs from the plain loop at d=%d\n",
                                 simd_level_name(p.level), d);
                    return 1;
                }
            }

            // Samples of at least ~4 ms: small sizes repeat the pass within one
            // sample and report the time per pass.
            const int passes = static_cast<int>(std::max<int64_t>(1, (int64_t{64} << 20) / bytes));
            const int samples = bytes >= (int64_t{256} << 20) ? 9 : 21;
            for (method& m : methods) m.run();  // warm up
            for (int s = 0; s < samples; ++s)
                for (method& m : methods) {
                    const double t0 = now_ms();
                    for (int r = 0; r < passes; ++r) m.run();
                    m.samples.push_back((now_ms() - t0) / passes);
                }
            // Ratios of paired samples (taken one right after the other) are
            // steadier than ratios of medians on a machine whose memory
            // bandwidth drifts.
            const method* ours = nullptr;
            for (const method& m : methods)
                if (m.name == "ours-auto") ours = &m;
            for (const method& m : methods) {
                if (m.name != "openblas-dgemv" && m.name != "stream16") continue;
                std::vector<double> ratio;
                for (int s = 0; s < samples; ++s) ratio.push_back(m.samples[s] / ours->samples[s]);
                std::printf("ratio,ours-auto,%s,%lld,%d,%d,%d,%.4f,%.4f,%.4f\n", m.name.c_str(),
                            static_cast<long long>(used * 8), n, d, samples, quantile(ratio, 0.5),
                            quantile(ratio, 0.25), quantile(ratio, 0.75));
            }
            for (method& m : methods) {
                const double med = quantile(m.samples, 0.5);
                std::printf("scoring,%s,%lld,%d,%d,%d,%d,%.6f,%.6f,%.6f,%.3f\n", m.name.c_str(),
                            static_cast<long long>(used * 8), n, d, samples, passes, med,
                            quantile(m.samples, 0.25), quantile(m.samples, 0.75),
                            static_cast<double>(used * 8) / (med * 1e6));
            }
            std::fflush(stdout);
        }
    }
    return 0;
}
