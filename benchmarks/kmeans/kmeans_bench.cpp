// Times run_kmeans on one data file, one k, one path of the kernel's table
// (by its level name: plain, avx2, avx512; auto: the entry run_kmeans
// takes), and prints one
// JSON line: the time of every iteration (from one "iter" line to the next),
// the whole call, the loss and a digest of the assignment, so that runs of
// different paths can be checked against each other. After the call it
// times the machine's ceiling for threads (bench_common.h) on one thread and
// on the call's thread count, three times each, interleaved; the medians go
// into the line, so that a thread table made of several runs can set the
// ceiling's speed-up beside the kernel's.
//
//   kmeans_bench --list
//   kmeans_bench DATA K MAXITER PATH|auto [--centers-out FILE] [--assignment-out FILE]
//
// --list prints each entry as "<name> runs" or "<name> cannot-run", then
// "chosen <name>".
//
// --centers-out writes the final d*k centers (column-major doubles; with
// MAXITER 0 these are the centers of the initial random assignment, the
// initial centers for a peer); --assignment-out the n 0-based clusters as
// int32.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"
#include "dispatch.h"
#include "kmeans.h"
#include "kmeans_paths.h"
#include "sparse_file.h"
#include "threads.h"

namespace {

// Milliseconds at which each "iter" line and each other line was printed.
std::vector<double> iteration_starts;
std::vector<double> loss_lines;

int timing_print(void*, const char* text) {
    const double now = now_ms();
    if (std::strncmp(text, "iter", 4) == 0)
        iteration_starts.push_back(now);
    else
        loss_lines.push_back(now);
    return 0;
}

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "kmeans_bench: %s\n", message.c_str());
    std::exit(1);
}

template <typename T>
void write_array(const char* path, const std::vector<T>& values) {
    FILE* f = std::fopen(path, "wb");
    if (!f || std::fwrite(values.data(), sizeof(T), values.size(), f) != values.size())
        fail(std::string("cannot write ") + path);
    std::fclose(f);
}

double seconds(double start_ms, double end_ms) { return (end_ms - start_ms) / 1e3; }

bool runs_here(simd_level level) {
    return static_cast<int>(level) <= static_cast<int>(detected_simd_level());
}

}  // namespace

int main(int argc, char** argv) {
    size_t count = 0;
    const simd_path<kmeans_path_fn>* paths = kmeans_path_table(&count);
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        print_simd_header(stdout);
        for (size_t p = 0; p < count; ++p)
            std::printf("%s %s\n", simd_level_name(paths[p].level),
                        runs_here(paths[p].level) ? "runs" : "cannot-run");
        std::printf("chosen %s\n", simd_level_name(chosen_kmeans_path().level));
        return 0;
    }
    if (argc < 5)
        fail(
            "usage: kmeans_bench DATA K MAXITER PATH|auto [--centers-out FILE] "
            "[--assignment-out FILE] [--threads N] | --list");
    const char* centers_out = nullptr;
    const char* assignment_out = nullptr;
    for (int a = 5; a + 1 < argc; a += 2) {
        if (std::strcmp(argv[a], "--centers-out") == 0)
            centers_out = argv[a + 1];
        else if (std::strcmp(argv[a], "--assignment-out") == 0)
            assignment_out = argv[a + 1];
        else if (std::strcmp(argv[a], "--threads") == 0) {
            if (!force_thread_count(std::atoi(argv[a + 1]))) fail("--threads needs a count >= 1");
        } else
            fail(std::string("unknown option ") + argv[a]);
    }
    const simd_path<kmeans_path_fn>* path = &chosen_kmeans_path();
    if (std::strcmp(argv[4], "auto") != 0) {
        path = nullptr;
        for (size_t p = 0; p < count; ++p)
            if (std::strcmp(argv[4], simd_level_name(paths[p].level)) == 0) path = &paths[p];
        if (path == nullptr) fail(std::string("no path named \"") + argv[4] + "\"");
        if (!runs_here(path->level))
            fail(std::string("this machine cannot run path \"") + argv[4] + "\"");
    }
    const sparse_file m = read_sparse("kmeans_bench", argv[1]);
    const int32_t k = std::atoi(argv[2]);
    const int32_t maxiter = std::atoi(argv[3]);
    if (k < 1 || k > m.n) fail("K must lie in 1 .. n");
    if (static_cast<int64_t>(k) * m.d > INT32_MAX) fail("K * d must stay below 2^31");

    const sparse_columns data{m.d, m.n, m.jc.data(), m.ir.data(), m.pr.data()};
    std::vector<int32_t> assignment(static_cast<size_t>(m.n));
    std::vector<double> centers(static_cast<size_t>(m.d) * static_cast<size_t>(k));

    std::srand(0);
    const double start = now_ms();
    double loss = 0.0;
    try {
        loss = path->run(data, k, maxiter, nullptr, assignment.data(), centers.data(),
                         c_rand_source(), print_sink{&timing_print, nullptr}, nullptr, nullptr);
    } catch (const std::exception& e) {
        fail(e.what());
    }
    const double end = now_ms();

    std::vector<double> per_iteration;
    for (size_t it = 0; it < iteration_starts.size(); ++it) {
        const double next =
            it + 1 < iteration_starts.size() ? iteration_starts[it + 1] : loss_lines.back();
        per_iteration.push_back(seconds(iteration_starts[it], next));
    }
    std::vector<double> ceiling_one, ceiling_threads;
    for (int round = 0; round < 3; ++round) {
        ceiling_one.push_back(ceiling_seconds(1));
        ceiling_threads.push_back(ceiling_seconds(active_thread_count()));
    }
    if (centers_out) write_array(centers_out, centers);
    if (assignment_out) write_array(assignment_out, assignment);

    std::printf(
        "{\"path\": \"%s\", \"threads\": %d, \"k\": %d, \"maxiter\": %d, \"iterations\": %zu, "
        "\"total_seconds\": %.6f, \"loss\": \"%.17g\", \"assignment_digest\": \"%016llx\", "
        "\"centers_digest\": \"%016llx\", \"ceiling_one_seconds\": %.6f, "
        "\"ceiling_seconds\": %.6f, \"iteration_seconds\": [",
        simd_level_name(path->level), active_thread_count(), k, maxiter, per_iteration.size(),
        seconds(start, end), loss,
        static_cast<unsigned long long>(
            fnv1a(assignment.data(), assignment.size() * sizeof(int32_t))),
        static_cast<unsigned long long>(fnv1a(centers.data(), centers.size() * sizeof(double))),
        quantile(ceiling_one, 0.5), quantile(ceiling_threads, 0.5));
    for (size_t it = 0; it < per_iteration.size(); ++it)
        std::printf("%s%.6f", it ? ", " : "", per_iteration[it]);
    std::printf("]}\n");
    return 0;
}
