// What the gateways share: the argument checks, the kernels' print sink
// and the guarded runner. Header-only, so a module still builds from its
// gateway and kernel sources alone (make.m, pkg install, CMake).
//
// Every gateway has the same three sections, in this order:
//
//   // ---- Check the arguments.   Everything the call could refuse is
//                                  refused here, with an error of the
//                                  module's own identifier, before anything
//                                  is printed or created.
//   // ---- Do the job.            The outputs are created, then the kernel
//                                  runs inside run_guarded.
//   // ---- Return the results.    What is left to store in the slots.
//
// and names its argument and output slots with enums (IN_..., OUT_...).
//
// Exceptions at the edge. No C++ exception may leave mexFunction. The
// kernels report exhausted memory with std::bad_alloc and may throw others;
// run_guarded turns each into a host error with an identifier. The host's own
// errors are C++ exceptions too (Octave's derive from std::exception, the
// stand-in host's do not): one that the host raises inside the job (an
// interrupt while printing, say) passes through unchanged. The job therefore
// talks to the host only through host_sink; it creates no arrays and raises
// no errors itself.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>
#include <vector>

#include "dispatch.h"
#include "host_interrupt_query.h"
#include "mex.h"
#include "module_entry.h"
#include "stop.h"
#include "threads.h"
#include "types.h"

// Everything here has internal linkage: each module has its own copy, and no
// symbol of it is shared between modules, nor kept by the host when a
// module is cleared (as a function-local static of an inline function with
// external linkage would be: GCC makes it unique to the process).
namespace {
namespace gateway_kit {

// ---- Checks of the arguments ---------------------------------------------

inline bool is_real_sparse_double(const mxArray* a) {
    return mxIsSparse(a) && mxIsDouble(a) && !mxIsComplex(a);
}

inline bool is_real_full_double(const mxArray* a) {
    return !mxIsSparse(a) && mxIsDouble(a) && !mxIsComplex(a);
}

// One real number: a real numeric array of exactly one element, full or
// sparse.
inline bool is_one_real_number(const mxArray* a) {
    return mxIsNumeric(a) && !mxIsComplex(a) && mxGetNumberOfElements(a) == 1;
}

// The value of a one-element array: its element. Of a sparse one that is its
// stored value, or 0 when it stores none (hosts differ in what mxGetScalar
// gives for a sparse array, so it is not asked). Only sparse doubles are
// numeric and sparse.
inline double value_of_one_number(const mxArray* a) {
    if (mxIsSparse(a)) {
        const mwIndex* jc = mxGetJc(a);
        return jc[1] > 0 ? mxGetPr(a)[0] : 0.0;
    }
    return mxGetScalar(a);
}

// Refuses a call asking for more than `most` outputs, before any work:
// `format` gets `most` and the number asked for, in that order.
inline void check_output_count(int nlhs, int most, const char* id, const char* format) {
    if (nlhs > most) mexErrMsgIdAndTxt(id, format, most, nlhs);
}

// A FASTPREDICT_SIMD that names no level, or a FASTPREDICT_THREADS that is
// not a positive integer, is ignored by the kernels; the module says so with
// a host warning for each, once per call (fastpredict:badSimd,
// fastpredict:badThreads). Every module reports both, threaded or not.
inline void warn_about_simd_environment() {
    if (const char* problem = simd_environment_problem())
        mexWarnMsgIdAndTxt("fastpredict:badSimd", "%s", problem);
    if (const char* problem = threads_environment_problem())
        mexWarnMsgIdAndTxt("fastpredict:badThreads", "%s", problem);
}

// ---- Doing the job ---------------------------------------------------------

// Set when the host raised an exception from inside a host call of the job.
inline bool& host_raised() {
    static bool raised = false;
    return raised;
}

// Prints a kernel's formatted text with mexPrintf("%s", text), so the bytes
// are those of mexPrintf itself; notes an exception the host raises there.
inline int host_print_text(void*, const char* text) {
    try {
        return mexPrintf("%s", text);
    } catch (...) {
        host_raised() = true;
        throw;
    }
}

// The print_sink the gateways hand their kernels.
inline print_sink host_sink() { return print_sink{&host_print_text, nullptr}; }

// A message formed before the job runs, so that the error path needs
// nothing but what is already at hand.
struct message_text {
    char text[256];
};

inline message_text format_message(const char* format, ...) {
    message_text m;
    va_list args;
    va_start(args, format);
    std::vsnprintf(m.text, sizeof m.text, format, args);
    va_end(args);
    return m;
}

// Runs job(). Exhausted memory (std::bad_alloc) becomes the host error
// `out_of_memory_id` with `out_of_memory_message`; a kernel that stopped on
// the host's interrupt (kernel_interrupted, see stop.h) the error
// "<module>:interrupted"; any other exception the error
// "<module>:internalError" with the exception's text. Either is raised
// after the job's scratch is released: the job has been left by then. An
// exception the host raised inside the job passes through unchanged.
template <class Job>
void run_guarded(const char* module, const char* out_of_memory_id,
                 const message_text& out_of_memory_message, Job&& job) {
    enum class outcome { done, out_of_memory, interrupted, failed };
    outcome result = outcome::done;
    char reason[200] = "";
    host_raised() = false;
    mex_interrupt_detail::host_threw() = false;
    try {
        job();
    } catch (const std::bad_alloc&) {
        if (host_raised() || mex_interrupt_detail::host_threw()) throw;
        result = outcome::out_of_memory;
    } catch (const kernel_interrupted&) {
        if (host_raised() || mex_interrupt_detail::host_threw()) throw;
        result = outcome::interrupted;
    } catch (const std::exception& e) {
        if (host_raised() || mex_interrupt_detail::host_threw()) throw;
        result = outcome::failed;
        std::snprintf(reason, sizeof reason, "%s", e.what());
    } catch (...) {
        if (host_raised() || mex_interrupt_detail::host_threw()) throw;
        result = outcome::failed;
        std::snprintf(reason, sizeof reason, "an exception of unknown type");
    }
    if (result == outcome::out_of_memory)
        mexErrMsgIdAndTxt(out_of_memory_id, "%s", out_of_memory_message.text);
    if (result == outcome::interrupted) {
        char id[64];
        std::snprintf(id, sizeof id, "%s:interrupted", module);
        mexErrMsgIdAndTxt(id, "interrupted; no output was assigned.");
    }
    if (result == outcome::failed) {
        char id[64];
        std::snprintf(id, sizeof id, "%s:internalError", module);
        mexErrMsgIdAndTxt(id, "internal error: %s", reason);
    }
}

}  // namespace gateway_kit
}  // namespace
