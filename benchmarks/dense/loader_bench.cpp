// Writes the loader test files and times the test data loaders on them:
// densebench's own (load_test_data) against a loader that calls fscanf per
// token, the conversions the file format names. Each timed load runs in a
// child process of its own, so that its peak memory can be reported (the
// child's maximum resident set) and no load profits from another's heap.
// Before timing, the loaded values are compared with what strtod gives for
// every token, bit for bit.
//
//   dense_loader_bench generate FILE FORMAT N D SEED   FORMAT: %.17g or %.6f
//   dense_loader_bench time FILE NAME SAMPLES
// NAME: fscanf, strtod, ours (on the default thread count: FASTPREDICT_THREADS,
// else every CPU of the affinity mask) or ours-tN (on N threads; ours-tall
// the default count, named by its number in the output).
// `time` prints CSV lines
//   kind,method,file,bytes,samples,median_ms,p25_ms,p75_ms,mbps,peak_rss_mb
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "loaders.h"
#include "threads.h"

namespace {

int generate(const char* path, const char* format, int64_t n, int32_t d, uint64_t seed) {
    FILE* f = std::fopen(path, "w");
    if (!f) {
        std::perror(path);
        return 1;
    }
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_int_distribution<int> scale(-3, 3);
    std::fprintf(f, "%lld %d\n", static_cast<long long>(n), d);
    char buf[64];
    std::string line;
    for (int64_t i = 0; i < n; ++i) {
        line.clear();
        line += (rng() & 1) ? "1" : "-1";
        for (int32_t j = 0; j < d; ++j) {
            // Magnitudes from 1e-3 to 1e3, so the numerals vary in length.
            const double v = normal(rng) * std::pow(10.0, scale(rng));
            std::snprintf(buf, sizeof buf, format, v);
            line += ' ';
            line += buf;
        }
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), f);
    }
    return std::fclose(f) == 0 ? 0 : 1;
}

struct loaded {
    int64_t n = 0;
    int32_t d = 0;
    std::vector<int32_t> labels;
    std::vector<double> points;
    dense_test_set ours;  // densebench's arrays, released after the timer like the vectors
};

// The baseline: one fscanf call per token.
bool load_with_fscanf(const char* path, loaded& out) {
    FILE* f = std::fopen(path, "r");
    if (!f) return false;
    long n = 0;
    int d = 0;
    bool ok = std::fscanf(f, "%ld", &n) == 1 && std::fscanf(f, "%d", &d) == 1 && n >= 0 && d >= 0;
    if (ok) {
        out.n = n;
        out.d = d;
        out.labels.resize(n);
        out.points.resize(static_cast<size_t>(n) * d);
        for (long i = 0; ok && i < n; ++i) {
            ok = std::fscanf(f, "%d", &out.labels[i]) == 1;
            double* x = out.points.data() + static_cast<size_t>(i) * d;
            for (int j = 0; ok && j < d; ++j) ok = std::fscanf(f, "%lf", &x[j]) == 1;
        }
    }
    std::fclose(f);
    return ok;
}

// The reference values: strtol and strtod over the mapped file.
bool load_with_strtod(const char* path, loaded& out) {
    const int fd = open(path, O_RDONLY);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size == 0) {
        close(fd);
        return false;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return false;
    const char* text = static_cast<const char*>(map);
    bool ok = text[size - 1] == '\n';  // so that no conversion runs off the end
    char* end = nullptr;
    const char* p = text;
    if (ok) {
        out.n = std::strtol(p, &end, 10);
        p = end;
        out.d = static_cast<int32_t>(std::strtol(p, &end, 10));
        p = end;
        out.labels.resize(out.n);
        out.points.resize(static_cast<size_t>(out.n) * out.d);
        for (int64_t i = 0; i < out.n; ++i) {
            out.labels[i] = static_cast<int32_t>(std::strtol(p, &end, 10));
            p = end;
            for (int32_t j = 0; j < out.d; ++j) {
                out.points[static_cast<size_t>(i) * out.d + j] = std::strtod(p, &end);
                p = end;
            }
        }
    }
    munmap(map, size);
    return ok;
}

bool load_with_densebench(const char* path, loaded& out) {
    try {
        // The arrays are kept as loaded, not copied, so the peak memory stays
        // the loader's own; they are released after the timer stops, as the
        // other loaders' are.
        out.ours = load_test_data(path);
        out.n = out.ours.n;
        out.d = out.ours.d;
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return false;
    }
}

bool load_by_name(const std::string& name, const char* path, loaded& out) {
    if (name == "fscanf") return load_with_fscanf(path, out);
    if (name == "ours") return load_with_densebench(path, out);
    if (name.rfind("ours-t", 0) == 0) {
        if (name != "ours-tall") force_thread_count(std::atoi(name.c_str() + 6));
        return load_with_densebench(path, out);
    }
    if (name == "strtod") return load_with_strtod(path, out);
    return false;
}

// densebench's values must be strtod's, bit for bit, on every token.
bool check_exact(const char* path) {
    loaded reference;
    if (!load_with_strtod(path, reference)) {
        std::fprintf(stderr, "cannot read %s\n", path);
        return false;
    }
    dense_test_set set = load_test_data(path);
    const size_t values = static_cast<size_t>(reference.n) * reference.d;
    if (set.n != reference.n || set.d != reference.d) return false;
    if (std::memcmp(set.labels.get(), reference.labels.data(), sizeof(int32_t) * reference.n) != 0)
        return false;
    size_t differ = 0;
    for (size_t k = 0; k < values; ++k)
        differ += std::memcmp(&set.points[k], &reference.points[k], sizeof(double)) != 0;
    if (differ)
        std::fprintf(stderr, "%s: %zu of %zu values differ from strtod\n", path, differ, values);
    return differ == 0;
}

// One load in a child process: its time in ms and its peak resident set.
bool time_in_child(const std::string& name, const char* path, double& ms, double& rss_mb) {
    int pipe_fd[2];
    if (pipe(pipe_fd) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        close(pipe_fd[0]);
        loaded out;
        const double t0 = now_ms();
        const bool ok = load_by_name(name, path, out);
        double t = now_ms() - t0;
        if (!ok) t = -1.0;
        const ssize_t w = write(pipe_fd[1], &t, sizeof t);
        _exit(w == sizeof t ? 0 : 1);
    }
    close(pipe_fd[1]);
    double t = -1.0;
    const ssize_t r = read(pipe_fd[0], &t, sizeof t);
    close(pipe_fd[0]);
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid || r != sizeof t || t < 0) return false;
    ms = t;
    rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 7 && std::strcmp(argv[1], "generate") == 0)
        return generate(argv[2], argv[3], std::atoll(argv[4]), std::atoi(argv[5]),
                        std::strtoull(argv[6], nullptr, 10));
    if (argc == 3 && std::strcmp(argv[1], "check") == 0) {
        const bool exact = check_exact(argv[2]);
        std::printf("# %s: densebench's loader %s strtod on every token\n", argv[2],
                    exact ? "equals" : "DIFFERS FROM");
        return exact ? 0 : 1;
    }
    if (argc == 5 && std::strcmp(argv[1], "time") == 0) {
        const char* path = argv[2];
        const std::string name = argv[3];
        const int samples = std::max(1, std::atoi(argv[4]));
        struct stat st;
        if (stat(path, &st) != 0) {
            std::perror(path);
            return 1;
        }
        std::vector<double> times, rss;
        for (int s = 0; s < samples; ++s) {
            double ms = 0, mb = 0;
            if (!time_in_child(name, path, ms, mb)) {
                std::fprintf(stderr, "%s failed to load %s\n", name.c_str(), path);
                return 1;
            }
            times.push_back(ms);
            rss.push_back(mb);
        }
        const double med = quantile(times, 0.5);
        const char* base = std::strrchr(path, '/') ? std::strrchr(path, '/') + 1 : path;
        const std::string shown =
            name == "ours-tall" ? "ours-t" + std::to_string(configured_thread_count()) : name;
        std::printf("loader,%s,%s,%lld,%d,%.3f,%.3f,%.3f,%.2f,%.1f\n", shown.c_str(), base,
                    static_cast<long long>(st.st_size), samples, med, quantile(times, 0.25),
                    quantile(times, 0.75), static_cast<double>(st.st_size) / (med * 1e3),
                    *std::max_element(rss.begin(), rss.end()));
        // On a thread count of ours, the machine's ceiling for threads
        // (bench_common.h) on one thread and on that count, three times each,
        // so that the thread table sets its speed-up beside the loader's:
        //   ceiling,<method>,<file>,<threads>,<seconds one>,<seconds threads>
        if (name.rfind("ours-t", 0) == 0) {
            const int32_t threads =
                name == "ours-tall" ? configured_thread_count() : std::atoi(name.c_str() + 6);
            std::vector<double> one, many;
            for (int round = 0; round < 3; ++round) {
                one.push_back(ceiling_seconds(1));
                many.push_back(ceiling_seconds(threads));
            }
            std::printf("ceiling,%s,%s,%d,%.6f,%.6f\n", shown.c_str(), base, threads,
                        quantile(one, 0.5), quantile(many, 0.5));
        }
        return 0;
    }
    std::fprintf(stderr,
                 "usage: %s generate FILE FORMAT N D SEED\n"
                 "       %s check FILE\n"
                 "       %s time FILE fscanf|ours|ours-tN|ours-tall|strtod SAMPLES\n",
                 argv[0], argv[0], argv[0]);
    return 2;
}
