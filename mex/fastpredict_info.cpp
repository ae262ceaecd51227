// fastpredict_info: what runs here, for bug reports and for a user who
// suspects a path.
//
//   info = fastpredict_info()
//
// A 1-by-1 struct: the toolkit's version, the instruction-set level the
// processor offers and the one the kernels use (FASTPREDICT_SIMD may lower
// it), the path each kernel takes at that level, and the number of threads
// the threaded kernels use (FASTPREDICT_THREADS). See fastpredict_info.m.
#include <cstddef>
#include <cstdint>

#include "dispatch.h"
#include "fastpredict_version.h"
#include "gateway_kit.h"
#include "kernel_paths.h"
#include "mex.h"
#include "threads.h"

namespace {

enum { OUT_INFO = 0, OUT_COUNT };

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    (void)prhs;
    gateway_kit::warn_about_simd_environment();

    // ---- Check the arguments: there are none.
    if (nrhs != 0)
        mexErrMsgIdAndTxt("fastpredict_info:badArguments",
                          "fastpredict_info takes no arguments; %d were given.", nrhs);
    gateway_kit::check_output_count(nlhs, OUT_COUNT, "fastpredict_info:tooManyOutputs",
                                    "at most %d output can be asked for; %d were.");

    // ---- Do the job: the report, read before anything is created.
    kernel_path_use uses[kernel_count];
    report_kernel_paths(uses);
    const char* detected = simd_level_name(detected_simd_level());
    const char* active = simd_level_name(active_simd_level());
    const int32_t threads = active_thread_count();

    // ---- Return the results.
    const char* kernel_names[kernel_count];
    for (size_t i = 0; i < kernel_count; ++i) kernel_names[i] = uses[i].kernel;
    mxArray* kernels = mxCreateStructMatrix(1, 1, static_cast<int>(kernel_count), kernel_names);
    for (size_t i = 0; i < kernel_count; ++i)
        mxSetField(kernels, 0, uses[i].kernel, mxCreateString(uses[i].path));

    const char* field_names[] = {"version", "simd_detected", "simd_active", "kernels", "threads"};
    mxArray* info = mxCreateStructMatrix(1, 1, 5, field_names);
    mxSetField(info, 0, "version", mxCreateString(FASTPREDICT_VERSION));
    mxSetField(info, 0, "simd_detected", mxCreateString(detected));
    mxSetField(info, 0, "simd_active", mxCreateString(active));
    mxSetField(info, 0, "kernels", kernels);
    mxSetField(info, 0, "threads", mxCreateDoubleScalar(static_cast<double>(threads)));
    plhs[OUT_INFO] = info;
}
