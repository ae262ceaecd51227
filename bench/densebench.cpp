// densebench: times how long a linear model takes to score a labelled dense
// test set, and how often the sign of the score gives the right label.
//
//   densebench TEST_DATA_FILE MODEL_FILE EXPERIMENTS
//
// Everything it reports goes to standard output. A fault in an input file,
// or memory that cannot be obtained, ends the run with one line on standard
// error and exit status 1.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <stdexcept>

#include "arguments.h"
#include "loaders.h"
#include "scoring.h"
#include "scoring_experiments.h"

namespace {

const char usage_text[] =
    "Invalid input \n"
    "First argument should be path to test data file, Data format should be as used by MOSA "
    "dense data format \n"
    "Second argument should be path to Model file. Model file should have w vector (row "
    "vector) values all in a line and separated by space \n"
    "Third argument should be number of validation iterations. If input for number of "
    "validation iteration is n, code will do prediction n times and return average time";

void print_experiment(int32_t experiment, double ms) {
    std::printf("Prediction Time: %f mili seconds, exp: %d\n", ms, experiment);
}

int fail(const char* message) {
    std::fflush(stdout);
    std::fprintf(stderr, "densebench: %s\n", message);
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
        run_scoring_experiments(points, weights.get(), count, scores.get(), print_experiment);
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
    if (argc < 4) {
        std::puts(usage_text);
        return 0;
    }
    try {
        run(argv[1], argv[2], argv[3]);
    } catch (const std::bad_alloc&) {
        return fail("cannot obtain memory");
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return 0;
}
