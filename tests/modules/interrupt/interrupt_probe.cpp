// A test-only module with a long call that stops on an interrupt, built for
// the stand-in host and for Octave: probe(blocks) runs `blocks` blocks of
// about a millisecond each on two parts, asks the host after each block and
// returns the number of blocks run. On an interrupt it raises
// "probe:interrupted" and assigns nothing. It prints one line when it starts.
#include <chrono>
#include <new>
#include <thread>
#include <vector>

#include "host_interrupt_query.h"
#include "mex.h"
#include "module_entry.h"
#include "stop.h"
#include "threads.h"

namespace {

// Stands in for a long kernel: scratch on the heap, parts on threads, a
// poll between blocks.
double run_blocks(double blocks, const stop_poll* stop) {
    std::vector<int> scratch(1024, 1);
    double done = 0;
    for (; done < blocks; done += 1) {
        run_parts(2, [&](int32_t part) {
            std::this_thread::sleep_for(std::chrono::microseconds(500 + 500 * part));
            scratch[static_cast<size_t>(part)] += 1;
        });
        stop_if_requested(stop);
    }
    return done;
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    (void)nlhs;
    if (nrhs != 1) mexErrMsgIdAndTxt("probe:arguments", "probe(blocks)");
    const double blocks = mxGetScalar(prhs[0]);
    mexPrintf("probe started\n");
    double done = 0;
    bool interrupted = false;
    try {
        const stop_poll poll = host_interrupt_poll();
        done = run_blocks(blocks, &poll);
    } catch (const kernel_interrupted&) {
        interrupted = true;
    } catch (const std::bad_alloc&) {
        mexErrMsgIdAndTxt("probe:outOfMemory", "out of memory");
    }
    if (interrupted) mexErrMsgIdAndTxt("probe:interrupted", "probe interrupted");
    plhs[0] = mxCreateDoubleScalar(done);
}
