// sparsecluster: weighted k-means of the columns of a sparse matrix.
//
//   [idx centers loss] = sparsecluster(data, k, maxiter, [weight])
//
// The gateway checks every argument before it creates anything, creates the
// outputs, lets run_kmeans write the centers straight into the centers
// matrix, and turns the kernel's 0-based clusters into 1-based ones. The
// kernel asks the host between iterations whether an interrupt (Ctrl-C) is
// pending; if so the call ends with sparsecluster:interrupted and assigns
// nothing.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "big_scratch.h"
#include "gateway_kit.h"
#include "host_interrupt_query.h"
#include "kmeans.h"
#include "kmeans_fit.h"
#include "mex.h"
#include "usage_texts.h"

namespace {

enum { IN_DATA = 0, IN_K, IN_MAXITER, IN_WEIGHT };
enum { OUT_IDX = 0, OUT_CENTERS, OUT_LOSS, OUT_COUNT };

constexpr double int32_low = static_cast<double>(std::numeric_limits<int32_t>::min());
constexpr double int32_high = static_cast<double>(std::numeric_limits<int32_t>::max());
constexpr uint64_t int32_count_limit = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

void print_usage() { mexPrintf("%s", usage_text::sparsecluster); }

// Empty 0-by-0 outputs: the first slot always, the second when requested.
void give_empty_outputs(mxArray* plhs[], int nlhs) {
    plhs[OUT_IDX] = mxCreateDoubleMatrix(0, 0, mxREAL);
    if (nlhs >= 2) plhs[OUT_CENTERS] = mxCreateDoubleMatrix(0, 0, mxREAL);
}

// The value of a count argument (k, maxiter): one real number, full or
// sparse, truncated toward zero. Raises `id` for anything else.
double read_count(const mxArray* a, const char* name, const char* id) {
    if (!gateway_kit::is_one_real_number(a))
        mexErrMsgIdAndTxt(id, "%s must be a real numeric scalar.", name);
    return std::trunc(gateway_kit::value_of_one_number(a));
}

const char* kind_of(double v) { return std::isnan(v) ? "NaN" : v > 0 ? "Inf" : "-Inf"; }

// The first column holding a NaN or an infinity raises badData, naming it
// (1-based, as the caller counts).
void check_finite(const sparse_columns& data) {
    // On the call's threads: a long array is scanned in parts.
    if (first_nonfinite(data.pr, static_cast<int64_t>(data.jc[data.n])) < 0) return;
    for (int32_t i = 0; i < data.n; ++i)
        for (uint64_t t = data.jc[i]; t < data.jc[i + 1]; ++t)
            if (!std::isfinite(data.pr[t]))
                mexErrMsgIdAndTxt("sparsecluster:badData",
                                  "DATA must hold finite values; column %d holds %s.", i + 1,
                                  kind_of(data.pr[t]));
}

// The first n weights, the only ones read, must be finite and nonnegative
// and must not all be zero.
void check_weights(const double* weight, int32_t n) {
    bool any_positive = false;
    for (int32_t i = 0; i < n; ++i) {
        const double w = weight[i];
        if (!(w >= 0.0 && w <= std::numeric_limits<double>::max()))
            mexErrMsgIdAndTxt("sparsecluster:badWeight",
                              "WEIGHT must hold finite nonnegative values; weight %d is %g.", i + 1,
                              w);
        any_positive = any_positive || w > 0.0;
    }
    if (!any_positive)
        mexErrMsgIdAndTxt("sparsecluster:badWeight",
                          "WEIGHT must not add up to zero; its first N = %d values are all zero.",
                          n);
}

struct arguments {
    sparse_columns data;
    int32_t k;
    int32_t maxiter;
    const double* weight;  // nullptr: unweighted
};

arguments check_arguments(int nlhs, int nrhs, const mxArray* prhs[]) {
    gateway_kit::check_output_count(nlhs, OUT_COUNT, "sparsecluster:tooManyOutputs",
                                    "at most %d outputs can be asked for; %d were.");
    arguments args{};

    const mxArray* data_arg = prhs[IN_DATA];
    if (!gateway_kit::is_real_sparse_double(data_arg))
        mexErrMsgIdAndTxt("sparsecluster:badData", "DATA must be a real sparse double matrix.");
    const uint64_t rows = mxGetM(data_arg);
    const uint64_t columns = mxGetN(data_arg);
    const uint64_t* jc = reinterpret_cast<const uint64_t*>(mxGetJc(data_arg));
    if (rows > int32_count_limit || columns > int32_count_limit || jc[columns] > int32_count_limit)
        mexErrMsgIdAndTxt("sparsecluster:tooLarge",
                          "DATA must have fewer than 2^31 rows, columns and nonzeros.");
    args.data.d = static_cast<int32_t>(rows);
    args.data.n = static_cast<int32_t>(columns);
    args.data.jc = jc;
    args.data.ir = reinterpret_cast<const uint64_t*>(mxGetIr(data_arg));
    args.data.pr = mxGetPr(data_arg);
    check_finite(args.data);

    // Comparisons written so that NaN fails them.
    const double k_value = read_count(prhs[IN_K], "K", "sparsecluster:badK");
    if (!(k_value >= 1.0 && k_value <= static_cast<double>(args.data.n)))
        mexErrMsgIdAndTxt("sparsecluster:badK",
                          "K must be from 1 to the number of columns of DATA (%d); got %g.",
                          args.data.n, k_value);
    args.k = static_cast<int32_t>(k_value);
    if (static_cast<uint64_t>(args.k) * rows > int32_count_limit)
        mexErrMsgIdAndTxt("sparsecluster:tooLarge",
                          "the centers, rows of DATA (%d) times K (%d), must have fewer than "
                          "2^31 elements.",
                          args.data.d, args.k);

    const double maxiter_value =
        read_count(prhs[IN_MAXITER], "MAXITER", "sparsecluster:badMaxiter");
    if (!(maxiter_value >= int32_low && maxiter_value <= int32_high))
        mexErrMsgIdAndTxt("sparsecluster:badMaxiter",
                          "MAXITER must be a finite number from %d to %d; got %g.",
                          std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                          maxiter_value);
    args.maxiter = static_cast<int32_t>(maxiter_value);

    if (nrhs > IN_WEIGHT) {
        const mxArray* weight_arg = prhs[IN_WEIGHT];
        if (!gateway_kit::is_real_full_double(weight_arg) ||
            mxGetNumberOfElements(weight_arg) < columns)
            mexErrMsgIdAndTxt("sparsecluster:badWeight",
                              "WEIGHT must be a real full double array of at least N = %d "
                              "elements, one per column of DATA.",
                              args.data.n);
        args.weight = mxGetPr(weight_arg);
        check_weights(args.weight, args.data.n);
    }
    return args;
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    std::srand(0);
    gateway_kit::warn_about_simd_environment();

    if (nrhs < 3 || nrhs > 4) {
        print_usage();
        give_empty_outputs(plhs, nlhs);
        return;
    }

    // ---- Check the arguments.
    const arguments args = check_arguments(nlhs, nrhs, prhs);
    const sparse_columns& data = args.data;

    // ---- Do the job: the outputs first, then the clustering into them.
    mxArray* idx = mxCreateDoubleMatrix(data.n, 1, mxREAL);
    plhs[OUT_IDX] = idx;
    // Left unset (Octave clears a fresh matrix on the calling thread): the
    // run writes every element, first on its threads.
    mxArray* centers = mxCreateUninitNumericMatrix(data.d, args.k, mxDOUBLE_CLASS, mxREAL);
    // Huge pages where the host's allocation has whole ones: fewer faults
    // for the run's threads, a cheaper release for the host.
    advise_huge_pages(mxGetPr(centers),
                      static_cast<size_t>(data.d) * static_cast<size_t>(args.k) * sizeof(double));
    if (nlhs >= 2) plhs[OUT_CENTERS] = centers;

    double loss = 0.0;
    gateway_kit::run_guarded(
        "sparsecluster", "sparsecluster:outOfMemory",
        gateway_kit::format_message("not enough memory to cluster %d points into %d clusters.",
                                    data.n, args.k),
        [&] {
            std::vector<int32_t> assignment(static_cast<size_t>(data.n));
            const stop_poll interrupt = host_interrupt_poll();
            loss =
                run_kmeans(data, args.k, args.maxiter, args.weight, assignment.data(),
                           mxGetPr(centers), c_rand_source(), gateway_kit::host_sink(), &interrupt);
            double* out = mxGetPr(idx);
            for (int32_t i = 0; i < data.n; ++i) out[i] = static_cast<double>(assignment[i] + 1);
        });

    // ---- Return the results.
    if (nlhs > OUT_LOSS) plhs[OUT_LOSS] = mxCreateDoubleScalar(loss);
}
