// Times whole routing calls on every path of the kernel's table that this
// processor runs (named by level: plain, sse2, avx2), over the benchmark data
// written by make_data.py, and checks each path's outputs against the plain
// one bit for bit. Prints one tab-separated line per path:
//   path <name> <seconds of each repetition...>
// the same for calls without points, which only form the node norms:
//   norms <name> <seconds...>
// plus "chosen <name>" and "agree <name> yes|no". The paths run on the
// default thread count (FASTPREDICT_THREADS, else every CPU of the affinity
// mask). With --threads=1,2,4,8,all the chosen path is also timed on each
// of those counts ("all": the default count), the counts taking turns:
//   threads <count> <seconds of each repetition...>
//   threads-agree <count> yes|no      (bits equal to those of one thread)
//   ceiling <count> <speed-up>        (the machine's ceiling for threads,
//                                      bench_common.h, timed in the same
//                                      repetitions: one thread and <count>)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"
#include "dispatch.h"
#include "threads.h"
#include "treeroute_kernel.h"

namespace {

template <typename T>
std::vector<T> read_file(const std::string& path, size_t count) {
    std::vector<T> data(count);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f || std::fread(data.data(), sizeof(T), count, f) != count) {
        std::fprintf(stderr, "cannot read %zu values from %s\n", count, path.c_str());
        std::exit(2);
    }
    std::fclose(f);
    return data;
}

double now_seconds() { return now_ms() / 1e3; }

}  // namespace

int main(int argc, char** argv) {
    std::vector<int32_t> thread_counts;
    for (int a = 4; a < argc; ++a) {
        if (std::strncmp(argv[a], "--threads=", 10) != 0) continue;
        for (const char* t = argv[a] + 10; *t;) {
            thread_counts.push_back(std::strncmp(t, "all", 3) == 0 ? configured_thread_count()
                                                                   : std::atoi(t));
            while (*t && *t != ',') ++t;
            if (*t == ',') ++t;
        }
        for (int b = a; b + 1 < argc; ++b) argv[b] = argv[b + 1];
        --argc;
        --a;
    }
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: %s DATA_DIR DEPTH REPETITIONS [PATH...] [--threads=1,2,...,all]\n",
                     argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const int k = std::atoi(argv[2]);
    const int reps = std::atoi(argv[3]);
    long n = 0, d = 0, nnz = 0;
    {
        FILE* f = std::fopen((dir + "/meta.txt").c_str(), "r");
        char line[256];
        if (!f || !std::fgets(line, sizeof line, f) ||
            std::fscanf(f, "%ld %ld %ld", &n, &d, &nnz) != 3) {
            std::fprintf(stderr, "cannot read %s/meta.txt\n", dir.c_str());
            return 2;
        }
        std::fclose(f);
    }
    std::vector<uint64_t> jc = read_file<uint64_t>(dir + "/jc.u64", n + 1);
    std::vector<uint64_t> ir = read_file<uint64_t>(dir + "/ir.u64", nnz);
    std::vector<double> pr = read_file<double>(dir + "/pr.f64", nnz);
    const size_t m = (size_t{1} << k) - 1;
    std::vector<double> H =
        read_file<double>(dir + "/tree" + std::to_string(k) + ".f64", (d + 1) * m);

    size_t count = 0;
    const simd_path<route_fn>* paths = route_path_table(&count);
    print_simd_header(stdout);
    std::printf("chosen\t%s\n", simd_level_name(chosen_route_path().level));
    std::vector<size_t> chosen_paths;
    for (size_t p = 0; p < count; ++p) {
        if (static_cast<int>(paths[p].level) > static_cast<int>(detected_simd_level())) continue;
        bool wanted = argc == 4 || p == 0;
        for (int a = 4; a < argc; ++a)
            wanted = wanted || std::strcmp(argv[a], simd_level_name(paths[p].level)) == 0;
        if (wanted) chosen_paths.push_back(p);
    }
    const sparse_columns points{static_cast<int32_t>(d), static_cast<int32_t>(n), jc.data(),
                                ir.data(), pr.data()};
    sparse_columns no_points = points;
    no_points.n = 0;
    // Repetitions go round the paths, so that a slow spell of the machine
    // falls on all of them alike.
    std::vector<std::vector<double>> seconds(chosen_paths.size());
    std::vector<std::vector<double>> norm_seconds(chosen_paths.size());
    std::vector<bool> same(chosen_paths.size(), true);
    std::vector<int32_t> want_leaf, leaf(n);
    std::vector<double> want_levels, levels(static_cast<size_t>(k) * n);
    for (int r = 0; r < reps; ++r) {
        for (size_t c = 0; c < chosen_paths.size(); ++c) {
            const simd_path<route_fn>& path = paths[chosen_paths[c]];
            std::memset(leaf.data(), 0xff, leaf.size() * sizeof(int32_t));
            std::memset(levels.data(), 0xff, levels.size() * sizeof(double));
            const double start = now_seconds();
            path.run(points, k, H.data(), leaf.data(), levels.data(), nullptr);
            seconds[c].push_back(now_seconds() - start);
            // No points: the call forms the node norms and nothing else.
            const double norms_start = now_seconds();
            path.run(no_points, k, H.data(), leaf.data(), levels.data(), nullptr);
            norm_seconds[c].push_back(now_seconds() - norms_start);
            if (r == 0 && c == 0) {
                want_leaf = leaf;
                want_levels = levels;
            }
            same[c] =
                same[c] && leaf == want_leaf &&
                std::memcmp(levels.data(), want_levels.data(), levels.size() * sizeof(double)) == 0;
        }
    }
    for (size_t c = 0; c < chosen_paths.size(); ++c) {
        const char* name = simd_level_name(paths[chosen_paths[c]].level);
        std::printf("path\t%s", name);
        for (double t : seconds[c]) std::printf("\t%.6f", t);
        std::printf("\nnorms\t%s", name);
        for (double t : norm_seconds[c]) std::printf("\t%.6f", t);
        std::printf("\nagree\t%s\t%s\n", name, same[c] ? "yes" : "no");
    }
    // The chosen path on each thread count, the counts taking turns.
    if (!thread_counts.empty()) {
        std::vector<std::vector<double>> t_seconds(thread_counts.size());
        std::vector<bool> t_same(thread_counts.size(), true);
        std::vector<std::vector<double>> ceiling_one(thread_counts.size()),
            ceiling(thread_counts.size());
        for (int r = 0; r < reps; ++r) {
            for (size_t c = 0; c < thread_counts.size(); ++c) {
                force_thread_count(thread_counts[c]);
                std::memset(leaf.data(), 0xff, leaf.size() * sizeof(int32_t));
                std::memset(levels.data(), 0xff, levels.size() * sizeof(double));
                const double start = now_seconds();
                route_points_down_tree(points, k, H.data(), leaf.data(), levels.data(), nullptr);
                t_seconds[c].push_back(now_seconds() - start);
                t_same[c] = t_same[c] && leaf == want_leaf &&
                            std::memcmp(levels.data(), want_levels.data(),
                                        levels.size() * sizeof(double)) == 0;
                ceiling_one[c].push_back(ceiling_seconds(1));
                ceiling[c].push_back(ceiling_seconds(thread_counts[c]));
            }
        }
        clear_forced_thread_count();
        for (size_t c = 0; c < thread_counts.size(); ++c) {
            std::printf("threads\t%d", thread_counts[c]);
            for (double t : t_seconds[c]) std::printf("\t%.6f", t);
            std::printf("\nthreads-agree\t%d\t%s\n", thread_counts[c], t_same[c] ? "yes" : "no");
            std::printf("ceiling\t%d\t%.3f\n", thread_counts[c],
                        ceiling_speedup(thread_counts[c], ceiling_one[c], ceiling[c]));
        }
    }
    // The plain path's leaves and level values, for the other
    // implementations to be compared with.
    FILE* f = std::fopen((dir + "/leaf" + std::to_string(k) + ".i32").c_str(), "wb");
    if (f) {
        std::fwrite(want_leaf.data(), sizeof(int32_t), want_leaf.size(), f);
        std::fclose(f);
    }
    f = std::fopen((dir + "/levels" + std::to_string(k) + ".f64").c_str(), "wb");
    if (f) {
        std::fwrite(want_levels.data(), sizeof(double), want_levels.size(), f);
        std::fclose(f);
    }
    return 0;
}
