// A test-only module for GNU Octave whose result is fixed when it is
// compiled: reload_probe() returns PROBE_REVISION. It goes through the
// gateway kit's guarded runner and prints a usage text, as the toolkit's
// gateways do, so it holds what they hold. Built with the manifest's rules,
// rebuilt into the same file with another revision and cleared, the host
// must load the new one.
#include "gateway_kit.h"
#include "mex.h"
#include "usage_texts.h"

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    (void)prhs;
    if (nrhs != 0) {
        mexPrintf("%s", usage_text::treeroute);
        return;
    }
    gateway_kit::check_output_count(nlhs, 1, "reload_probe:tooManyOutputs",
                                    "at most %d output can be asked for; %d were.");
    double revision = 0;
    gateway_kit::run_guarded("reload_probe", "reload_probe:outOfMemory",
                             gateway_kit::format_message("out of memory"),
                             [&] { revision = PROBE_REVISION; });
    plhs[0] = mxCreateDoubleScalar(revision);
}
