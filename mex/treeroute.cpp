// treeroute: sends the columns of a sparse matrix down a complete tree of
// hyperplanes.
//
//   [idx innerproducts] = treeroute(data, k, hyperplanes)
//
// The gateway checks the argument count and classes, compares the shape of
// the hyperplane matrix with data and k, creates the outputs, lets
// route_points_down_tree write the level values straight into innerproducts,
// and turns the kernel's 0-based leaves into 1-based ones. The kernel asks
// the host's interrupt query between chunks of work; an interrupt (Ctrl-C)
// ends the call with treeroute:interrupted and no output assigned. A wrong
// argument count or a hyperplane matrix of the wrong shape is answered with
// the usage text and empty outputs; arguments of the wrong class, sizes beyond 32-bit
// positions and exhausted memory raise errors.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "gateway_kit.h"
#include "host_interrupt_query.h"
#include "mex.h"
#include "treeroute_kernel.h"
#include "usage_texts.h"

namespace {

enum { IN_DATA = 0, IN_K, IN_HYPERPLANES };
enum { OUT_IDX = 0, OUT_INNERPRODUCTS, OUT_COUNT };

constexpr int64_t int32_limit = std::numeric_limits<int32_t>::max();  // 2^31 - 1

void print_usage() { mexPrintf("%s", usage_text::treeroute); }

// Empty 0-by-0 outputs: the first slot always, the second when requested.
void give_empty_outputs(mxArray* plhs[], int nlhs) {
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

// The column count a depth asks for, 2^depth - 1, as the signed 32-bit
// result of the integer part of pow(2, depth) less one: -1 for a negative
// depth, 2^31 - 1 from depth 31 on.
int32_t columns_for_depth(int32_t depth) {
    if (depth < 0) return -1;
    if (depth >= 31) return static_cast<int32_t>(int32_limit);
    return static_cast<int32_t>(std::pow(2.0, depth)) - 1;
}

// The low 32 bits of a host size, as a signed integer.
int32_t narrow(size_t size) { return static_cast<int32_t>(static_cast<uint32_t>(size)); }

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    gateway_kit::warn_about_simd_environment();
    if (nrhs != 3) {
        print_usage();
        give_empty_outputs(plhs, nlhs);
        return;
    }

    // ---- Check the arguments.
    gateway_kit::check_output_count(nlhs, OUT_COUNT, "treeroute:tooManyOutputs",
                                    "at most %d outputs can be asked for; %d were.");
    const mxArray* data_arg = prhs[IN_DATA];
    const mxArray* depth_arg = prhs[IN_K];
    const mxArray* hyperplanes_arg = prhs[IN_HYPERPLANES];
    if (!gateway_kit::is_real_sparse_double(data_arg))
        mexErrMsgIdAndTxt("treeroute:type", "DATA must be a real sparse double matrix.");
    if (!gateway_kit::is_one_real_number(depth_arg) || mxIsSparse(depth_arg))
        mexErrMsgIdAndTxt("treeroute:type", "K must be a real numeric scalar.");
    if (!gateway_kit::is_real_full_double(hyperplanes_arg))
        mexErrMsgIdAndTxt("treeroute:type", "HYPERPLANES must be a real full double matrix.");

    const size_t data_rows = mxGetM(data_arg);
    const size_t data_columns = mxGetN(data_arg);
    unsigned long* jc = reinterpret_cast<unsigned long*>(mxGetJc(data_arg));
    if (data_rows >= static_cast<size_t>(int32_limit) ||
        data_columns > static_cast<size_t>(int32_limit) || jc[data_columns] > int32_limit)
        mexErrMsgIdAndTxt("treeroute:size",
                          "DATA must have fewer than 2^31 - 1 rows and fewer than 2^31 columns "
                          "and stored entries.");
    const int32_t dims = narrow(data_rows);
    const int32_t points = narrow(data_columns);

    const int32_t depth = read_depth(depth_arg);
    const int32_t want_columns = columns_for_depth(depth);

    const size_t hyperplane_rows = mxGetM(hyperplanes_arg);
    const size_t hyperplane_columns = mxGetN(hyperplanes_arg);
    if (!(hyperplane_rows == static_cast<size_t>(dims) + 1 && depth >= 0 && depth <= 30 &&
          hyperplane_columns == static_cast<size_t>(want_columns))) {
        mexPrintf("dimension wrong dd: %d d: %d,,,,,   kk %d ncluster-1 %d!!\n",
                  narrow(hyperplane_rows), dims + 1, narrow(hyperplane_columns), want_columns);
        print_usage();
        give_empty_outputs(plhs, nlhs);
        return;
    }
    if ((static_cast<int64_t>(dims) + 1) * want_columns > int32_limit)
        mexErrMsgIdAndTxt("treeroute:size",
                          "HYPERPLANES (%d by %d) must have fewer than 2^31 elements.", dims + 1,
                          want_columns);
    if (static_cast<int64_t>(depth) * points > int32_limit)
        mexErrMsgIdAndTxt("treeroute:size",
                          "INNERPRODUCTS, K (%d) by the columns of DATA (%d), must have fewer "
                          "than 2^31 elements.",
                          depth, points);

    // ---- Do the job: the outputs first, then the routing into them. They
    // go into their slots only once the routing is done, so an error or an
    // interrupt assigns nothing (the host reclaims the arrays).
    mxArray* idx = mxCreateDoubleMatrix(points, 1, mxREAL);
    mxArray* innerproducts = mxCreateDoubleMatrix(depth, points, mxREAL);
    const stop_poll interrupt = host_interrupt_poll();

    gateway_kit::run_guarded(
        "treeroute", "treeroute:outOfMemory",
        gateway_kit::format_message("not enough memory to route %d points down a tree of depth %d.",
                                    points, depth),
        [&] {
            std::vector<int> leaf(static_cast<size_t>(points));
            const sparse_columns columns{dims, points, reinterpret_cast<const uint64_t*>(jc),
                                         reinterpret_cast<const uint64_t*>(mxGetIr(data_arg)),
                                         mxGetPr(data_arg)};
            route_points_down_tree(columns, depth, mxGetPr(hyperplanes_arg), leaf.data(),
                                   mxGetPr(innerproducts), &interrupt);
            double* out = mxGetPr(idx);
            for (int32_t i = 0; i < points; ++i) out[i] = static_cast<double>(leaf[i] + 1);
        });

    // ---- Return the results. Without a slot for innerproducts the host
    // reclaims it.
    plhs[OUT_IDX] = idx;
    if (nlhs >= 2) plhs[OUT_INNERPRODUCTS] = innerproducts;
}
