// sparsecluster: weighted k-means of the columns of a sparse matrix.
//
//   [idx centers loss] = sparsecluster(data, k, maxiter, [weight])
//
// The gateway checks every argument before it creates anything, creates the
// outputs, lets run_kmeans write the centers straight into the centers
// matrix, and turns the kernel's 0-based clusters into 1-based ones.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

#include "kmeans.h"
#include "mex.h"

namespace {

enum { IN_DATA = 0, IN_K, IN_MAXITER, IN_WEIGHT };
enum { OUT_IDX = 0, OUT_CENTERS, OUT_LOSS };

constexpr double int32_low = static_cast<double>(std::numeric_limits<int32_t>::min());
constexpr double int32_high = static_cast<double>(std::numeric_limits<int32_t>::max());
constexpr uint64_t int32_count_limit = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

void exit_with_help() {
    mexPrintf(
        "[idx centers] = sparsecluster(data, k, maxiter, [weight])\n"
        "input arguments: \n"
        "      data   : the d by n sparse matrix. \n"
        "      k      : number of clusters. \n"
        "      maxiter: number of iterations. \n"
        "      weight (optional): n by 1 matrix (nonnegative). \n"
        "output arguments: \n"
        "      idx: cluster membership\n"
        "      centers: centers\n");
}

// The value of a count argument (k, maxiter): the first element of a real
// numeric array, truncated toward zero. Raises `id` for anything else.
double read_count(const mxArray* a, const char* name, const char* id) {
    if (!mxIsNumeric(a) || mxIsComplex(a) || mxGetNumberOfElements(a) == 0)
        mexErrMsgIdAndTxt(id, "%s must be a real numeric scalar.", name);
    return std::trunc(mxGetScalar(a));
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    std::srand(0);

    if (nrhs < 3 || nrhs > 4) {
        exit_with_help();
        plhs[OUT_IDX] = mxCreateDoubleMatrix(0, 0, mxREAL);
        if (nlhs >= 2) plhs[OUT_CENTERS] = mxCreateDoubleMatrix(0, 0, mxREAL);
        return;
    }

    // Check the arguments.
    const mxArray* data_arg = prhs[IN_DATA];
    if (!mxIsSparse(data_arg) || !mxIsDouble(data_arg) || mxIsComplex(data_arg))
        mexErrMsgIdAndTxt("sparsecluster:badData", "DATA must be a real sparse double matrix.");
    const uint64_t rows = mxGetM(data_arg);
    const uint64_t columns = mxGetN(data_arg);
    const uint64_t* jc = reinterpret_cast<const uint64_t*>(mxGetJc(data_arg));
    if (rows > int32_count_limit || columns > int32_count_limit || jc[columns] > int32_count_limit)
        mexErrMsgIdAndTxt("sparsecluster:tooLarge",
                          "DATA must have fewer than 2^31 rows, columns and nonzeros.");
    sparse_columns data;
    data.d = static_cast<int32_t>(rows);
    data.n = static_cast<int32_t>(columns);
    data.jc = jc;
    data.ir = reinterpret_cast<const uint64_t*>(mxGetIr(data_arg));
    data.pr = mxGetPr(data_arg);

    // Comparisons written so that NaN fails them.
    const double k_value = read_count(prhs[IN_K], "K", "sparsecluster:badK");
    if (!(k_value >= 1.0 && k_value <= static_cast<double>(data.n)))
        mexErrMsgIdAndTxt("sparsecluster:badK",
                          "K must be from 1 to the number of columns of DATA (%d); got %g.",
                          data.n, k_value);
    const int32_t k = static_cast<int32_t>(k_value);
    if (static_cast<uint64_t>(k) * rows > int32_count_limit)
        mexErrMsgIdAndTxt("sparsecluster:tooLarge",
                          "the centers, rows of DATA (%d) times K (%d), must have fewer than "
                          "2^31 elements.",
                          data.d, k);
    const double maxiter_value =
        read_count(prhs[IN_MAXITER], "MAXITER", "sparsecluster:badMaxiter");
    if (!(maxiter_value >= int32_low && maxiter_value <= int32_high))
        mexErrMsgIdAndTxt("sparsecluster:badMaxiter",
                          "MAXITER must be a finite number from %d to %d; got %g.",
                          std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max(), maxiter_value);
    const int32_t maxiter = static_cast<int32_t>(maxiter_value);

    const double* weight = nullptr;
    if (nrhs == 4) {
        const mxArray* weight_arg = prhs[IN_WEIGHT];
        if (!mxIsDouble(weight_arg) || mxIsSparse(weight_arg) || mxIsComplex(weight_arg) ||
            mxGetNumberOfElements(weight_arg) < columns)
            mexErrMsgIdAndTxt("sparsecluster:badWeight",
                              "WEIGHT must be a real full double array of at least N = %d "
                              "elements, one per column of DATA.",
                              data.n);
        weight = mxGetPr(weight_arg);
    }

    // Cluster.
    mxArray* idx = mxCreateDoubleMatrix(data.n, 1, mxREAL);
    plhs[OUT_IDX] = idx;
    mxArray* centers = mxCreateDoubleMatrix(data.d, k, mxREAL);
    if (nlhs >= 2) plhs[OUT_CENTERS] = centers;

    double loss = 0.0;
    bool out_of_memory = false;
    try {
        std::vector<int32_t> assignment(static_cast<size_t>(data.n));
        loss = run_kmeans(data, k, maxiter, weight, assignment.data(), mxGetPr(centers),
                          std::rand, mexPrintf);
        double* out = mxGetPr(idx);
        for (int32_t i = 0; i < data.n; ++i) out[i] = static_cast<double>(assignment[i] + 1);
    } catch (const std::bad_alloc&) {
        out_of_memory = true;  // the scratch is released by now
    }
    if (out_of_memory)
        mexErrMsgIdAndTxt("sparsecluster:outOfMemory",
                          "not enough memory to cluster %d points into %d clusters.", data.n, k);

    // Return the results.
    if (nlhs > 2) plhs[OUT_LOSS] = mxCreateDoubleScalar(loss);
}
