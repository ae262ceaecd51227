// A module that breaks the host rules on request, so the harness tests can
// see each breach reported. The first argument selects the behaviour.
#include <memory>
#include <new>
#include <stdexcept>

#include "mex.h"

// Blocks are stored here so that the compiler cannot drop the allocations.
void* volatile kept_block = nullptr;

// Scratch deliberately kept past a call is released on the next call or when
// the module is unloaded, so that leak checkers stay quiet.
int* leaked_block = nullptr;
struct release_on_unload {
    ~release_on_unload() { delete[] leaked_block; }
} releaser;

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    delete[] leaked_block;
    leaked_block = nullptr;
    const int behaviour = nrhs > 0 ? static_cast<int>(mxGetScalar(prhs[0])) : 0;
    switch (behaviour) {
        case 0:  // fills the slots it was asked for, prints
            mexPrintf("asked for %d, given %d\n", nlhs, nrhs);
            for (int s = 0; s < (nlhs > 1 ? nlhs : 1); ++s) plhs[s] = mxCreateDoubleScalar(s + 1.0);
            return;
        case 1:  // writes slot 2 whatever was requested
            plhs[0] = mxCreateDoubleScalar(1.0);
            plhs[1] = mxCreateDoubleScalar(2.0);
            return;
        case 2:  // hands back its argument
            plhs[0] = const_cast<mxArray*>(prhs[0]);
            return;
        case 3:  // keeps scratch past the call
            leaked_block = new int[4];
            kept_block = leaked_block;
            plhs[0] = mxCreateDoubleScalar(0.0);
            return;
        case 4:  // raises an error after printing
            mexPrintf("before\n");
            mexErrMsgIdAndTxt("test:raised", "value %d", 7);
        case 5:  // lets an exception escape
            throw std::runtime_error("escaped");
        case 6:  // creates an array it does not store
            mxCreateDoubleMatrix(3, 3, mxREAL);
            plhs[0] = mxCreateDoubleScalar(0.0);
            return;
        case 7: {  // three scratch blocks; out of memory becomes a host error
            try {
                std::unique_ptr<int[]> a(new int[10]);
                kept_block = a.get();
                std::unique_ptr<double[]> b(new double[10]);
                kept_block = b.get();
                std::unique_ptr<char[]> c(new char[10]);
                kept_block = c.get();
            } catch (const std::bad_alloc&) {
                mexErrMsgIdAndTxt("test:outOfMemory", "out of memory");
            }
            plhs[0] = mxCreateDoubleScalar(0.0);
            return;
        }
        case 8: {  // the same array in two slots
            mxArray* a = mxCreateDoubleScalar(0.0);
            plhs[0] = a;
            if (nlhs > 1) plhs[1] = a;
            return;
        }
        case 9:  // destroys its argument
            mxDestroyArray(const_cast<mxArray*>(prhs[0]));
            plhs[0] = mxCreateDoubleScalar(0.0);
            return;
        case 10: {  // leaks scratch on the error path
            leaked_block = new int[3];
            kept_block = leaked_block;
            mexErrMsgIdAndTxt("test:raised", "lost scratch");
        }
        case 11: {  // destroys arrays it made, then makes more (addresses may recur)
            for (int i = 0; i < 8; ++i) mxDestroyArray(mxCreateDoubleMatrix(2, 2, mxREAL));
            mxArray* a = mxCreateDoubleMatrix(2, 2, mxREAL);
            mxDestroyArray(mxCreateDoubleMatrix(2, 2, mxREAL));
            plhs[0] = a;
            return;
        }
        case 12: {  // gives an array more columns than it was made with
            mxArray* a = mxCreateDoubleMatrix(3, 2, mxREAL);
            mxSetN(a, 3);
            plhs[0] = a;
            return;
        }
        case 13: {  // cuts a 3 by 4 array to its first 2 columns
            mxArray* a = mxCreateDoubleMatrix(3, 4, mxREAL);
            for (int e = 0; e < 12; ++e) mxGetPr(a)[e] = e;
            mxSetN(a, 2);
            plhs[0] = a;
            return;
        }
        default: plhs[0] = mxCreateDoubleMatrix(0, 0, mxREAL);
    }
}
