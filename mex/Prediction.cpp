// Prediction: times dense linear scoring of the columns of a matrix.
//
//   [mean_ms, times, scores] = Prediction(X, w, numiter)
//
// Scores every column of X against the weights w (one dot product per
// column) numiter times, each pass one timed experiment, prints each
// experiment's time and then the mean and standard deviation of the times,
// and returns the mean in milliseconds; on request also each experiment's
// time and the scores of the last experiment. See Prediction.m for the
// details.

#include <cstdint>
#include <cstring>

#include "gateway_kit.h"
#include "host_interrupt_query.h"
#include "mex.h"
#include "scoring_experiments.h"

namespace {

enum { IN_X = 0, IN_W, IN_NUMITER, IN_COUNT };
enum { OUT_MEAN = 0, OUT_TIMES, OUT_SCORES, OUT_COUNT };

// Element positions i*d + j are formed in signed 32-bit arithmetic.
constexpr uint64_t max_elements = uint64_t{1} << 31;

// numiter truncated toward zero to a signed 32-bit count. NaN and values
// whose truncation lies outside the range count as -2^31, as the processor's
// own conversion gives them, so no experiment runs.
int32_t experiment_count_of(double value) {
    if (!(value > -2147483649.0 && value < 2147483648.0)) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Prints each experiment's line through the host and, when `times` is set,
// keeps the time it prints.
struct experiment_record {
    double* times;
    int32_t count;
};

void print_experiment(void* context, int32_t experiment, double ms) {
    const experiment_record& record = *static_cast<const experiment_record*>(context);
    sink_printf(gateway_kit::host_sink(), "Prediction Time: %f mili seconds, exp: %d\n", ms,
                experiment);
    if (record.times != nullptr && experiment >= 0 && experiment < record.count)
        record.times[experiment] = ms;
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    gateway_kit::warn_about_simd_environment();

    // ---- Check the arguments: nothing is printed or created before this
    // is done. Arguments after the third are ignored.
    if (nrhs < IN_COUNT) {
        mexErrMsgIdAndTxt("VT:NumArgs", "Expected 3 arguments: Prediction(X, w, numiter). (Got %d)",
                          nrhs);
    }
    gateway_kit::check_output_count(
        nlhs, OUT_COUNT, "VT:NumOutputs",
        "Expected at most %d outputs: [mean_ms, times, scores] = Prediction(X, w, numiter). "
        "(Got %d)");
    const mxArray* x_array = prhs[IN_X];
    const mxArray* w_array = prhs[IN_W];
    const mxArray* numiter_array = prhs[IN_NUMITER];

    if (!mxIsDouble(x_array)) {
        mexErrMsgIdAndTxt("VT:Type", "Expected a double matrix. (Arg. %d)", IN_X + 1);
    }
    if (mxIsSparse(x_array) || mxIsComplex(x_array)) {
        mexErrMsgIdAndTxt("VT:Type", "Expected a full real double matrix. (Arg. %d)", IN_X + 1);
    }
    const uint64_t rows = mxGetM(x_array);
    const uint64_t columns = mxGetN(x_array);
    if (rows > INT32_MAX || columns > INT32_MAX ||
        (columns != 0 && rows > max_elements / columns)) {
        mexErrMsgIdAndTxt("VT:Size",
                          "Expected at most 2147483647 rows, 2147483647 columns and 2^31 "
                          "elements, got %llu by %llu. (Arg. %d)",
                          static_cast<unsigned long long>(rows),
                          static_cast<unsigned long long>(columns), IN_X + 1);
    }
    const int32_t features = static_cast<int32_t>(rows);
    const int32_t point_count = static_cast<int32_t>(columns);

    if (!gateway_kit::is_real_full_double(w_array)) {
        mexErrMsgIdAndTxt("VT:Type", "Expected a full real double vector of weights. (Arg. %d)",
                          IN_W + 1);
    }
    if (mxGetNumberOfElements(w_array) < static_cast<uint64_t>(features)) {
        mexErrMsgIdAndTxt("VT:Size",
                          "Expected at least %d weights, one per row of X, got %llu. (Arg. %d)",
                          features, static_cast<unsigned long long>(mxGetNumberOfElements(w_array)),
                          IN_W + 1);
    }

    if (!mxIsNumeric(numiter_array) || mxIsEmpty(numiter_array)) {
        mexErrMsgIdAndTxt("VT:Type", "Expected a numeric number of experiments. (Arg. %d)",
                          IN_NUMITER + 1);
    }

    // ---- Do the experiments on the arguments in place.
    const dense_points points{mxGetPr(x_array), point_count, features};
    const double* weights = mxGetPr(w_array);
    const int32_t count = experiment_count_of(mxGetScalar(numiter_array));

    // The scores of the last experiment; zeros when none runs, which the
    // third output then shows.
    mxArray* score_array = mxCreateDoubleMatrix_700(point_count, 1, mxREAL);
    double* scores = mxGetPr(score_array);
    if (point_count > 0) std::memset(scores, 0, static_cast<size_t>(point_count) * sizeof(double));
    // One time per experiment, as printed; created only when asked for.
    mxArray* times_array = nullptr;
    experiment_record record{nullptr, 0};
    if (nlhs > OUT_TIMES) {
        times_array = mxCreateDoubleMatrix_700(count > 0 ? count : 0, 1, mxREAL);
        record.times = mxGetPr(times_array);
        record.count = count > 0 ? count : 0;
        if (record.count > 0)
            std::memset(record.times, 0, static_cast<size_t>(record.count) * sizeof(double));
    }

    // A Ctrl-C is looked for between experiments; on one the call raises
    // VT:interrupted and assigns nothing (the host reclaims both arrays).
    const stop_poll interrupt = host_interrupt_poll();
    timing_stats stats{};
    gateway_kit::run_guarded(
        "VT", "VT:outOfMemory",
        gateway_kit::format_message("not enough memory to score %d points.", point_count), [&] {
            stats =
                run_scoring_experiments(points, weights, count, scores,
                                        experiment_sink{&print_experiment, &record}, &interrupt);
        });
    const mean_and_std_dev times = compute_mean_and_std_dev(stats);

    // ---- Return the results; an unrequested score array is left to the
    // host to reclaim.
    plhs[OUT_MEAN] = mxCreateDoubleScalar(times.mean);
    if (nlhs > OUT_TIMES) plhs[OUT_TIMES] = times_array;
    if (nlhs > OUT_SCORES) plhs[OUT_SCORES] = score_array;
    mexPrintf("Mean Prediction Time is: %f mili seconds and std dev is: %f\n", times.mean,
              times.std_dev);
}
