// densebench: times how long a linear model takes to score a labelled dense
// test set, and how often the sign of the score gives the right label.
//
//   densebench TEST_DATA_FILE MODEL_FILE EXPERIMENTS
//   densebench --version
//
// Either file may be "-", standard input (not both). Everything it reports
// goes to standard output, line-buffered, so a pipe shows each experiment as
// it ends. A fault in an input file, memory that cannot be obtained, or
// standard output that cannot be written ends the run with one line on
// standard error and exit status 1.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "arguments.h"
#include "dispatch.h"
#include "fastpredict_version.h"
#include "kernel_paths.h"
#include "loaders.h"
#include "scoring.h"
#include "scoring_experiments.h"
#include "threads.h"

namespace {

const char usage_text[] =
    "Invalid input \n"
    "First argument should be path to test data file, Data format should be as used by MOSA "
    "dense data format \n"
    "Second argument should be path to Model file. Model file should have w vector (row "
    "vector) values all in a line and separated by space \n"
    "Third argument should be number of validation iterations. If input for number of "
    "validation iteration is n, code will do prediction n times and return average time";

void print_experiment(void*, int32_t experiment, double ms) {
    std::printf("Prediction Time: %f mili seconds, exp: %d\n", ms, experiment);
}

int fail(const char* message) {
    std::fflush(stdout);
    std::fprintf(stderr, "densebench: %s\n", message);
    return 1;
}

// The version and what runs here: the instruction-set level in use, the
// threads the loader may use, and the path each kernel takes.
void print_version() {
    std::printf("densebench %s\n", FASTPREDICT_VERSION);
    std::printf("simd level: %s (detected: %s)\n", simd_level_name(active_simd_level()),
                simd_level_name(detected_simd_level()));
    std::printf("threads: %d\n", static_cast<int>(active_thread_count()));
    kernel_path_use uses[kernel_count];
    report_kernel_paths(uses);
    for (const kernel_path_use& u : uses) std::printf("%s path: %s\n", u.kernel, u.path);
}

// The status to exit with once everything is printed: 1, with one line on
// standard error, when standard output could not be written (a full disk,
// /dev/full, a closed descriptor), so that a lost report is never a success.
// The write that failed was one of the lines already printed (the stream's
// error flag remembers it), or the last flush here.
int finish(int status) {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
    std::fputs("densebench: cannot write standard output\n", stderr);
    return 1;
}

// The driver proper; faults come back as exceptions carrying their message.
void run(const char* data_path, const char* model_path, const char* count_text) {
    const dense_test_set set = load_test_data(data_path);
    std::puts("Data file loaded");
    const std::unique_ptr<double[]> weights = load_model_weights(model_path, set.d);

    const int32_t n = static_cast<int32_t>(set.n);
    std::unique_ptr<double[]> scores(new (std::nothrow) double[static_cast<size_t>(n)]);
    if (!scores) throw std::runtime_error("cannot obtain memory for the scores");

    const int32_t count = parse_experiment_count(count_text);
    const dense_points points = points_of(set);
    const timing_stats stats =
        run_scoring_experiments(points, weights.get(), count, scores.get(),
                                experiment_sink{print_experiment, nullptr}, nullptr);
    // Without an experiment no pass has run; score once, untimed, so the
    // accuracy still reflects the model.
    if (count <= 0) score_dense_points(points, weights.get(), scores.get());

    // A negative score predicts +1; zero, a positive score and NaN predict -1.
    // Stored models rely on this orientation.
    int32_t correct = 0;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t predicted = scores[i] < 0.0 ? 1 : -1;
        if (set.labels[i] == predicted) ++correct;
    }
    const double accuracy = static_cast<double>(correct) * 100.0 / static_cast<double>(set.n);
    std::printf("Prediction Accuracy is: %f percent\n", accuracy);

    const mean_and_std_dev times = compute_mean_and_std_dev(stats);
    std::printf("Mean Prediction Time is: %f and std dev is: %f\n", times.mean, times.std_dev);
}

}  // namespace

int main(int argc, char** argv) {
    // Set before anything is printed; a line goes out when it ends, never
    // inside a timed region (the experiments print after reading the clock).
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    // The message is one line already (the value's control characters are
    // replaced); said once, then the run goes on at the processor's level.
    if (const char* problem = simd_environment_problem()) {
        std::fprintf(stderr, "densebench: %s\n", problem);
    }
    if (const char* problem = threads_environment_problem()) {
        std::fprintf(stderr, "densebench: %s\n", problem);
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        print_version();
        return finish(0);
    }
    if (argc < 4) {
        std::puts(usage_text);
        return finish(0);
    }
    // One standard input cannot hold both files: the first loader may read
    // past its last token.
    if (std::strcmp(argv[1], "-") == 0 && std::strcmp(argv[2], "-") == 0) {
        return fail("the test data file and the model file cannot both be standard input (\"-\")");
    }
    try {
        run(argv[1], argv[2], argv[3]);
    } catch (const std::bad_alloc&) {
        return fail("cannot obtain memory");
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return finish(0);
}
