// Times tree_build (treebuild's kernel) on one data file at several thread
// counts, the counts interleaved over the rounds, and beside it the
// machine's own ceiling for threads: a loop of independent arithmetic that
// touches no memory, run by 1 thread and by each count's threads (every
// thread the same work) in the same rounds. Prints one JSON line: per
// count the seconds of every round, their median, a digest of the tree
// (every count must give the same) and the ceiling's speed-up at that count.
//
//   tree_bench DATA DEPTH [--threads N,N,...] [--rounds R] [--maxiter M]
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"
#include "sparse_file.h"
#include "threads.h"
#include "tree_build.h"

namespace {

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "tree_bench: %s\n", message.c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        fail("usage: tree_bench DATA DEPTH [--threads N,N,...] [--rounds R] [--maxiter M]");
    std::vector<int32_t> counts = {1, 8};
    int rounds = 3;
    tree_build_options options;
    options.depth = std::atoi(argv[2]);
    if (options.depth < 0 || options.depth > 30) fail("DEPTH is 0 to 30");
    for (int a = 3; a < argc; a += 2) {
        if (a + 1 >= argc) fail(std::string(argv[a]) + " needs a value");
        const char* value = argv[a + 1];
        if (std::strcmp(argv[a], "--threads") == 0) {
            if (!parse_thread_counts(value, counts)) fail("--threads needs counts >= 1");
        } else if (std::strcmp(argv[a], "--rounds") == 0) {
            rounds = std::atoi(value);
            if (rounds < 1) fail("--rounds needs a count >= 1");
        } else if (std::strcmp(argv[a], "--maxiter") == 0) {
            options.maxiter = std::atoi(value);
            if (options.maxiter < 1) fail("--maxiter needs a count >= 1");
        } else {
            fail(std::string("unknown option ") + argv[a]);
        }
    }
    const sparse_file file = read_sparse("tree_bench", argv[1]);
    sparse_columns data{file.d, file.n, file.jc.data(), file.ir.data(), file.pr.data()};
    const size_t nodes = (size_t{1} << options.depth) - 1;
    std::vector<double> hyperplanes;
    std::vector<int32_t> leaf(static_cast<size_t>(data.n));

    std::vector<std::vector<double>> seconds(counts.size()), ceiling(counts.size());
    std::vector<double> ceiling_one;
    std::vector<uint64_t> digest(counts.size());
    for (int round = 0; round < rounds; ++round) {
        for (size_t c = 0; c < counts.size(); ++c) {
            force_thread_count(counts[c]);
            hyperplanes.assign((static_cast<size_t>(data.d) + 1) * nodes, 0.0);
            const double start = now_ms();
            tree_build(data, options, kmeans_context{}, hyperplanes.data(), leaf.data());
            seconds[c].push_back((now_ms() - start) / 1e3);
            digest[c] = fnv1a(leaf.data(), leaf.size() * sizeof(int32_t),
                              fnv1a(hyperplanes.data(), hyperplanes.size() * sizeof(double)));
            ceiling_one.push_back(ceiling_seconds(1));
            ceiling[c].push_back(ceiling_seconds(counts[c]));
        }
    }
    clear_forced_thread_count();
    std::printf("{\"depth\": %d, \"n\": %d, \"d\": %d, \"stored\": %" PRIu64 ", \"runs\": [",
                options.depth, data.n, data.d, file.jc[static_cast<size_t>(data.n)]);
    for (size_t c = 0; c < counts.size(); ++c) {
        std::printf("%s{\"threads\": %d, \"seconds\": [", c ? ", " : "", counts[c]);
        for (size_t r = 0; r < seconds[c].size(); ++r)
            std::printf("%s%.4f", r ? ", " : "", seconds[c][r]);
        std::printf("], \"median\": %.4f, \"digest\": \"%016" PRIx64
                    "\", \"ceiling_speedup\": %.3f}",
                    quantile(seconds[c], 0.5), digest[c],
                    ceiling_speedup(counts[c], ceiling_one, ceiling[c]));
    }
    std::printf("]}\n");
    return 0;
}
