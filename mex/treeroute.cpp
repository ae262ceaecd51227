// treeroute: sends the columns of a sparse matrix down a complete tree of
// hyperplanes.
//
//   [idx innerproducts] = treeroute(data, k, hyperplanes)
//
// The gateway checks the argument count and classes, compares the shape of
// the hyperplane matrix with data and k, creates the outputs, lets
// route_points_down_tree write the level values straight into innerproducts,
// and turns the kernel's 0-based leaves into 1-based ones. A wrong argument
// count or a hyperplane matrix of the wrong shape is answered with the usage
// text and empty outputs; arguments of the wrong class, sizes beyond 32-bit
// positions and exhausted memory raise errors.
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "treeroute.h"
#include "mex.h"

namespace {

enum { IN_DATA = 0, IN_K, IN_HYPERPLANES };
enum { OUT_IDX = 0, OUT_INNERPRODUCTS };

constexpr int64_t int32_limit = std::numeric_limits<int32_t>::max();  // 2^31 - 1

void exit_with_help() {
    mexPrintf(
        "[idx centers] = treeroute(data, k, maxiter)\n"
        "input arguments: \n"
        "      data   : the d by n sparse matrix. \n"
        "      k      : number of clusters. \n"
        "      hyperplanes: dense (d+1) by (2^k-1) matrix. \n"
        "output arguments: \n"
        "      idx: cluster membership (n)\n"
        "      innerproducts (k*n)\n");
}

// Empty 0-by-0 outputs: the first slot always, the second when requested.
void fake_answer(mxArray* plhs[], int nlhs) {
    plhs[OUT_IDX] = mxCreateDoubleMatrix(0, 0, mxREAL);
    if (nlhs >= 2) plhs[OUT_INNERPRODUCTS] = mxCreateDoubleMatrix(0, 0, mxREAL);
}

// The depth: the scalar truncated toward zero; NaN, an infinity or a value
// outside the signed 32-bit range gives -2^31.
int32_t read_depth(const mxArray* a) {
    const double value = std::trunc(mxGetScalar(a));
    if (!(value >= static_cast<double>(std::numeric_limits<int32_t>::min()) &&
          value <= static_cast<double>(int32_limit)))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

// The column count the depth asks for, 2^k - 1, as the signed 32-bit result
// of the integer part of pow(2, k) less one: -1 for a negative k, 2^31 - 1
// from k = 31 on.
int32_t expected_columns(int32_t k) {
    if (k < 0) return -1;
    if (k >= 31) return static_cast<int32_t>(int32_limit);
    return static_cast<int32_t>(std::pow(2.0, k)) - 1;
}

// The low 32 bits of a host size, as a signed integer.
int32_t narrow(size_t size) { return static_cast<int32_t>(static_cast<uint32_t>(size)); }

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    if (nrhs != 3) {
        exit_with_help();
        fake_answer(plhs, nlhs);
        return;
    }

    // Check the arguments.
    const mxArray* data_arg = prhs[IN_DATA];
    const mxArray* k_arg = prhs[IN_K];
    const mxArray* hyperplanes_arg = prhs[IN_HYPERPLANES];
    if (!mxIsSparse(data_arg) || !mxIsDouble(data_arg) || mxIsComplex(data_arg))
        mexErrMsgIdAndTxt("treeroute:type", "DATA must be a real sparse double matrix.");
    if (!mxIsNumeric(k_arg) || mxIsComplex(k_arg) || mxIsSparse(k_arg) ||
        mxGetNumberOfElements(k_arg) != 1)
        mexErrMsgIdAndTxt("treeroute:type", "K must be a real numeric scalar.");
    if (mxIsSparse(hyperplanes_arg) || !mxIsDouble(hyperplanes_arg) ||
        mxIsComplex(hyperplanes_arg))
        mexErrMsgIdAndTxt("treeroute:type", "HYPERPLANES must be a real full double matrix.");

    const size_t data_rows = mxGetM(data_arg);
    const size_t data_columns = mxGetN(data_arg);
    unsigned long* jc = reinterpret_cast<unsigned long*>(mxGetJc(data_arg));
    if (data_rows >= static_cast<size_t>(int32_limit) ||
        data_columns > static_cast<size_t>(int32_limit) || jc[data_columns] > int32_limit)
        mexErrMsgIdAndTxt("treeroute:size",
                          "DATA must have fewer than 2^31 - 1 rows and fewer than 2^31 columns "
                          "and stored entries.");
    const int32_t d = narrow(data_rows);
    const int32_t n = narrow(data_columns);

    const int32_t k = read_depth(k_arg);
    const int32_t E = expected_columns(k);

    const size_t hyperplane_rows = mxGetM(hyperplanes_arg);
    const size_t hyperplane_columns = mxGetN(hyperplanes_arg);
    if (!(hyperplane_rows == static_cast<size_t>(d) + 1 && k >= 0 && k <= 30 &&
          hyperplane_columns == static_cast<size_t>(E))) {
        mexPrintf("dimension wrong dd: %d d: %d,,,,,   kk %d ncluster-1 %d!!\n",
                  narrow(hyperplane_rows), d + 1, narrow(hyperplane_columns), E);
        exit_with_help();
        fake_answer(plhs, nlhs);
        return;
    }
    if ((static_cast<int64_t>(d) + 1) * E > int32_limit)
        mexErrMsgIdAndTxt("treeroute:size",
                          "HYPERPLANES (%d by %d) must have fewer than 2^31 elements.", d + 1,
                          E);
    if (static_cast<int64_t>(k) * n > int32_limit)
        mexErrMsgIdAndTxt("treeroute:size",
                          "INNERPRODUCTS, K (%d) by the columns of DATA (%d), must have fewer "
                          "than 2^31 elements.",
                          k, n);

    // Route.
    mxArray* idx = mxCreateDoubleMatrix(n, 1, mxREAL);
    plhs[OUT_IDX] = idx;
    mxArray* innerproducts = mxCreateDoubleMatrix(k, n, mxREAL);
    if (nlhs >= 2) plhs[OUT_INNERPRODUCTS] = innerproducts;

    bool out_of_memory = false;
    try {
        std::vector<int> leaf(static_cast<size_t>(n));
        const sparse_columns points{d, n, reinterpret_cast<const uint64_t*>(jc),
                                    reinterpret_cast<const uint64_t*>(mxGetIr(data_arg)),
                                    mxGetPr(data_arg)};
        route_points_down_tree(points, k, mxGetPr(hyperplanes_arg), leaf.data(),
                               mxGetPr(innerproducts));
        double* out = mxGetPr(idx);
        for (int32_t i = 0; i < n; ++i) out[i] = static_cast<double>(leaf[i] + 1);
    } catch (const std::bad_alloc&) {
        out_of_memory = true;  // the scratch is released by now
    }
    if (out_of_memory)
        mexErrMsgIdAndTxt("treeroute:outOfMemory",
                          "not enough memory to route %d points down a tree of depth %d.", n, k);
}
