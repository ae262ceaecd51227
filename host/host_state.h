// Inner workings of the stand-in host, shared by libmx.so, libmex.so and the
// test harness. Modules never include this; they see only host/include/mex.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mex.h"

// One host array. Dense arrays hold m*n elements; sparse ones hold nzmax
// stored entries with their row indices `ir` and n+1 column starts `jc`.
struct mxArray_tag {
    mxClassID class_id = mxDOUBLE_CLASS;
    bool sparse = false;
    bool complex = false;
    size_t m = 0;
    size_t n = 0;
    size_t element_size = sizeof(double);
    std::vector<unsigned char> real;
    std::vector<unsigned char> imag;
    std::vector<mwIndex> ir;
    std::vector<mwIndex> jc;
    // Struct arrays: the field names, and per element one value per field
    // (element e, field f at e * field_names.size() + f), owned here.
    std::vector<std::string> field_names;
    std::vector<mxArray*> field_values;
    uint64_t call = 0;  // the module call that created it, 0 for none
};

namespace mexhost {

// The error a module raises with mexErrMsgIdAndTxt. Deliberately not a
// std::exception, so a gateway's catch of std::exception cannot swallow it.
struct host_error {
    std::string id;
    std::string message;
};

// Host code that allocates runs inside a host_scope, so the harness's
// allocation tracking counts only what the module itself obtains.
int& host_depth();
struct host_scope {
    host_scope() { ++host_depth(); }
    ~host_scope() { --host_depth(); }
    host_scope(const host_scope&) = delete;
    host_scope& operator=(const host_scope&) = delete;
};

// Array registry (libmx).
mxArray* register_array(mxArray* array);  // takes ownership
bool is_live(const mxArray* array);
// Takes an array out of the registry when a struct comes to own it.
void unregister_array(const mxArray* array);
size_t live_array_count();
// A module call: arrays created between begin_call and end_call belong to
// it. end_call returns them in creation order.
void begin_call();
std::vector<mxArray*> end_call();
uint64_t current_call();
// Destroys an array without any checks (the harness reclaiming it).
void destroy_array(mxArray* array);
// Faults that host operations noticed during the current call (a module
// destroying an argument, asking for an impossible size, ...).
std::vector<std::string>& call_faults();

// Printing (libmex). While capturing, mexPrintf appends to the capture
// buffer instead of writing to standard output, and mexWarnMsgIdAndTxt
// appends to the captured warnings instead of writing to standard error.
struct host_warning {
    std::string id;
    std::string message;
};
void start_capture();
std::string stop_capture();
std::vector<host_warning> take_warnings();
// The n-th mexPrintf of the capture (1-based; 0: none) raises the host
// error "host:interrupted", as a host does when the user interrupts.
void fail_print_at(int n);

}  // namespace mexhost
