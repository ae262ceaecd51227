// Declarations of the MEX host operations the gateways use, for builds against
// the stand-in host (host/libmx.so, host/libmex.so) and any host exporting the
// same names. Octave builds (mkoctfile --mex) never see this folder and use
// Octave's own mex.h instead, so a gateway must use nothing declared only here.
//
// Sizes and indices are 64-bit. The gateways call the plain names
// mxCreateDoubleMatrix, mxGetIr and mxGetJc; they bind to the exported 64-bit
// forms *_730. mxCreateDoubleMatrix_700 is the 32-bit-size form.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct mxArray_tag mxArray;
typedef size_t mwSize;
typedef size_t mwIndex;
typedef ptrdiff_t mwSignedIndex;

typedef enum { mxREAL = 0, mxCOMPLEX = 1 } mxComplexity;

typedef enum {
    mxUNKNOWN_CLASS = 0,
    mxCELL_CLASS,
    mxSTRUCT_CLASS,
    mxLOGICAL_CLASS,
    mxCHAR_CLASS,
    mxVOID_CLASS,
    mxDOUBLE_CLASS,
    mxSINGLE_CLASS,
    mxINT8_CLASS,
    mxUINT8_CLASS,
    mxINT16_CLASS,
    mxUINT16_CLASS,
    mxINT32_CLASS,
    mxUINT32_CLASS,
    mxINT64_CLASS,
    mxUINT64_CLASS,
    mxFUNCTION_CLASS
} mxClassID;

#define mxCreateDoubleMatrix mxCreateDoubleMatrix_730
#define mxGetIr mxGetIr_730
#define mxGetJc mxGetJc_730
#define mxCreateStructMatrix mxCreateStructMatrix_730
#define mxSetField mxSetField_730
#define mxGetField mxGetField_730

extern "C" {

// The module's entry point, called by the host once per call; visible in a
// module built with hidden visibility, as MATLAB's mex.h declares it.
__attribute__((visibility("default"))) void mexFunction(int nlhs, mxArray* plhs[], int nrhs,
                                                        const mxArray* prhs[]);

// libmex
int mexPrintf(const char* format, ...);
// Raises a host error with identifier `id`; never returns to the module.
[[noreturn]] void mexErrMsgIdAndTxt(const char* id, const char* format, ...);
// Issues a host warning with identifier `id`; returns to the module.
void mexWarnMsgIdAndTxt(const char* id, const char* format, ...);

// libmx: inspecting arrays
mxClassID mxGetClassID(const mxArray* array);
bool mxIsDouble(const mxArray* array);
bool mxIsSingle(const mxArray* array);
bool mxIsLogical(const mxArray* array);
bool mxIsChar(const mxArray* array);
bool mxIsNumeric(const mxArray* array);
bool mxIsSparse(const mxArray* array);
bool mxIsComplex(const mxArray* array);
bool mxIsEmpty(const mxArray* array);
bool mxIsStruct(const mxArray* array);
size_t mxGetM(const mxArray* array);
size_t mxGetN(const mxArray* array);
size_t mxGetNumberOfElements(const mxArray* array);
// Give a full array m rows or n columns, its elements staying where they
// are in memory (the first m*n are its values then): it may shrink (the
// rest stays allocated, unread), never grow beyond the elements it was
// created with. A sparse or struct array, or more elements than were
// allocated, is recorded as a fault and changes nothing.
void mxSetM(mxArray* array, mwSize m);
void mxSetN(mxArray* array, mwSize n);
double mxGetScalar(const mxArray* array);
// Copies a char array's text, one byte per character, into `text` (room for
// `size` bytes, the closing 0 included). Returns 0, or 1 when the array is
// not char or its text does not fit (then as much as fits is copied).
int mxGetString(const mxArray* array, char* text, mwSize size);
double* mxGetPr(const mxArray* array);
mwIndex* mxGetIr_730(const mxArray* array);
mwIndex* mxGetJc_730(const mxArray* array);

// libmx: creating arrays (the host reclaims those not stored in a slot)
mxArray* mxCreateDoubleMatrix_730(mwSize m, mwSize n, mxComplexity flag);
mxArray* mxCreateDoubleMatrix_700(int m, int n, mxComplexity flag);
mxArray* mxCreateDoubleScalar(double value);
// A double m by n matrix (the only class the stand-in creates this way)
// whose values are left unset, for a module that writes every one.
mxArray* mxCreateUninitNumericMatrix(mwSize m, mwSize n, mxClassID classid, mxComplexity flag);
// A 1-by-length char array holding `text` (0 by 0 for an empty text).
mxArray* mxCreateString(const char* text);
// An m-by-n struct array with the given fields, every value empty (null).
mxArray* mxCreateStructMatrix_730(mwSize m, mwSize n, int field_count, const char** field_names);
// Stores `value` as field `name` of element `index`; the struct owns it from
// then on (it is no longer an array the host reclaims on its own).
void mxSetField_730(mxArray* array, mwIndex index, const char* name, mxArray* value);
mxArray* mxGetField_730(const mxArray* array, mwIndex index, const char* name);
int mxGetNumberOfFields(const mxArray* array);
const char* mxGetFieldNameByNumber(const mxArray* array, int number);
void mxDestroyArray(mxArray* array);

}  // extern "C"
