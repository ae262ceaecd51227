// Times k-means++ seeding (kmeanspp_points) on one data file and prints one
// JSON line: the seconds of every repeat, their median, and a digest of the
// chosen points, so that runs of the two methods and of several thread
// counts can be checked against each other.
//
//   seeding_bench DATA K [--threads N] [--seed S] [--repeat R] [--method fast|dense]
//                [--bound on|off]
//
// fast is kmeanspp_points (the stored entries by feature), dense is
// kmeanspp_points_dense (every point against a dense array of candidates).
// --bound off runs fast without the bound that spares the steps the dots of
// the points no candidate can bring nearer (the same chosen points).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"
#include "kmeans_seeding.h"
#include "sparse_file.h"
#include "threads.h"

namespace {

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "seeding_bench: %s\n", message.c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        fail(
            "usage: seeding_bench DATA K [--threads N] [--seed S] [--repeat R] "
            "[--method fast|dense] [--bound on|off]");
    uint64_t seed = 0;
    int repeat = 1;
    bool dense = false;
    bool bound = true;
    for (int a = 3; a < argc; a += 2) {
        if (a + 1 >= argc) fail(std::string(argv[a]) + " needs a value");
        const char* value = argv[a + 1];
        if (std::strcmp(argv[a], "--threads") == 0) {
            if (!force_thread_count(std::atoi(value))) fail("--threads needs a count >= 1");
        } else if (std::strcmp(argv[a], "--seed") == 0) {
            seed = std::strtoull(value, nullptr, 10);
        } else if (std::strcmp(argv[a], "--repeat") == 0) {
            repeat = std::atoi(value);
            if (repeat < 1) fail("--repeat needs a count >= 1");
        } else if (std::strcmp(argv[a], "--method") == 0) {
            if (std::strcmp(value, "dense") == 0)
                dense = true;
            else if (std::strcmp(value, "fast") != 0)
                fail("--method is fast or dense");
        } else if (std::strcmp(argv[a], "--bound") == 0) {
            if (std::strcmp(value, "off") == 0)
                bound = false;
            else if (std::strcmp(value, "on") != 0)
                fail("--bound is on or off");
        } else {
            fail(std::string("unknown option ") + argv[a]);
        }
    }
    const sparse_file m = read_sparse("seeding_bench", argv[1]);
    const int32_t k = std::atoi(argv[2]);
    if (k < 1 || k > m.n) fail("K must lie in 1 .. n");
    const sparse_columns data{m.d, m.n, m.jc.data(), m.ir.data(), m.pr.data()};

    set_seeding_bound(bound);
    std::vector<int32_t> chosen(static_cast<size_t>(k));
    std::vector<double> times;
    uint64_t digest = 0;
    for (int r = 0; r < repeat; ++r) {
        kmeans_random random(seed);
        const double start = now_ms();
        if (dense)
            kmeanspp_points_dense(data, k, nullptr, random, chosen.data(), nullptr);
        else
            kmeanspp_points(data, k, nullptr, random, chosen.data(), nullptr);
        times.push_back((now_ms() - start) / 1e3);
        const uint64_t h = fnv1a(chosen.data(), chosen.size() * sizeof(int32_t));
        if (r > 0 && h != digest) fail("the repeats chose different points");
        digest = h;
    }
    std::printf(
        "{\"method\": \"%s\", \"bound\": %s, \"threads\": %d, \"k\": %d, \"seed\": %llu, "
        "\"median_seconds\": %.6f, \"chosen_digest\": \"%016llx\", \"seconds\": [",
        dense ? "dense" : "fast", bound && !dense ? "true" : "false", active_thread_count(), k,
        static_cast<unsigned long long>(seed), quantile(times, 0.5),
        static_cast<unsigned long long>(digest));
    for (size_t r = 0; r < times.size(); ++r) std::printf("%s%.6f", r ? ", " : "", times[r]);
    std::printf("]}\n");
    return 0;
}
