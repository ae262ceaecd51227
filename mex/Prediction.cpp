// Prediction: times dense linear scoring of the columns of a matrix.
//
//   mean = Prediction(X, w, numiter)
//
// Scores every column of X against the weights w (one dot product per
// column) numiter times, each pass one timed experiment, prints each
// experiment's time and then the mean and standard deviation of the times,
// and returns the mean in milliseconds. See Prediction.m for the details.

#include <cstdint>
#include <cstring>

#include "mex.h"
#include "scoring_experiments.h"

namespace {

enum { IN_X = 0, IN_W, IN_NUMITER, IN_COUNT };
enum { OUT_MEAN = 0 };

// Element positions i*d + j are formed in signed 32-bit arithmetic.
constexpr uint64_t max_elements = uint64_t{1} << 31;

// numiter truncated toward zero to a signed 32-bit count. NaN and values
// whose truncation lies outside the range count as -2^31, as the processor's
// own conversion gives them, so no experiment runs.
int32_t experiment_count_of(double value) {
    if (!(value > -2147483649.0 && value < 2147483648.0)) return INT32_MIN;
    return static_cast<int32_t>(value);
}

void print_experiment(int32_t experiment, double ms) {
    mexPrintf("Prediction Time: %f mili seconds, exp: %d\n", ms, experiment);
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    (void)nlhs;  // the mean goes to the first slot however many are asked for

    // ---- Check the arguments: nothing is printed or created before this
    // is done. Arguments after the third are ignored.
    if (nrhs < IN_COUNT) {
        mexErrMsgIdAndTxt("VT:NumArgs", "Expected 3 arguments: Prediction(X, w, numiter). (Got %d)",
                          nrhs);
    }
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
    const int32_t d = static_cast<int32_t>(rows);
    const int32_t n = static_cast<int32_t>(columns);

    if (!mxIsDouble(w_array) || mxIsSparse(w_array) || mxIsComplex(w_array)) {
        mexErrMsgIdAndTxt("VT:Type", "Expected a full real double vector of weights. (Arg. %d)",
                          IN_W + 1);
    }
    if (mxGetNumberOfElements(w_array) < static_cast<uint64_t>(d)) {
        mexErrMsgIdAndTxt("VT:Size", "Expected at least %d weights, one per row of X, got %llu. (Arg. %d)",
                          d, static_cast<unsigned long long>(mxGetNumberOfElements(w_array)),
                          IN_W + 1);
    }

    if (!mxIsNumeric(numiter_array) || mxIsEmpty(numiter_array)) {
        mexErrMsgIdAndTxt("VT:Type", "Expected a numeric number of experiments. (Arg. %d)",
                          IN_NUMITER + 1);
    }

    // ---- Do the experiments on the arguments in place.
    const dense_points points{mxGetPr(x_array), n, d};
    const double* weights = mxGetPr(w_array);
    const int32_t count = experiment_count_of(mxGetScalar(numiter_array));

    mxArray* score_array = mxCreateDoubleMatrix_700(n, 1, mxREAL);
    double* scores = mxGetPr(score_array);
    if (n > 0) std::memset(scores, 0, static_cast<size_t>(n) * sizeof(double));

    const timing_stats stats = run_scoring_experiments(points, weights, count, scores, print_experiment);
    const mean_and_std_dev times = compute_mean_and_std_dev(stats);

    // ---- Return the mean; the score array is left to the host to reclaim.
    plhs[OUT_MEAN] = mxCreateDoubleScalar(times.mean);
    mexPrintf("Mean Prediction Time is: %f mili seconds and std dev is: %f\n", times.mean,
              times.std_dev);
}
