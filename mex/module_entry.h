// The entry point of a module, the one symbol it exports. Every build
// compiles the modules with hidden visibility (manifest.txt's module_flags)
// and MATLAB's mex.h marks mexFunction visible, but Octave's mex.h declares
// it without a visibility: this declaration makes it visible in every host.
#pragma once

#include "mex.h"

extern "C" __attribute__((visibility("default"))) void mexFunction(int nlhs, mxArray* plhs[],
                                                                   int nrhs, const mxArray* prhs[]);
