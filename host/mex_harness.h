// Test harness for MEX modules on the stand-in host.
//
// A test loads the built module file and calls its mexFunction as the host
// would:
//
//     mexhost::module sc(MEX_MODULE_PATH("sparsecluster"));
//     mexhost::array data = mexhost::make_sparse(2, 3, {0, 1, 2, 2}, {0, 1}, {1.0, 2.0});
//     mexhost::array k = mexhost::make_scalar(2);
//     mexhost::call_result r = sc.call(2, {data.get(), k.get(), maxiter.get()});
//     // r.outputs[0], r.outputs[1]: the slots; r.printed: what mexPrintf wrote
//
// A call:
//   - captures everything the module prints with mexPrintf;
//   - turns mexErrMsgIdAndTxt into a thrown mexhost::mex_error carrying the
//     identifier, the message and what was printed before it;
//   - reclaims, at its end, every array the module created and did not store
//     in a slot (call_result::reclaimed counts them);
//   - checks the slot rules and the module's own memory: a slot written
//     beyond max(nlhs, 1), a slot holding an array the call did not create
//     (an argument, say) or the same array twice, scratch obtained with
//     operator new and not released by the end of the call, an exception
//     escaping mexFunction, a destroyed argument. call() throws host_fault
//     on any of these; call_unchecked() returns them in call_result::faults.
//   - can make the n-th operator new of the module fail with std::bad_alloc
//     (call_options::fail_allocation), to test the out-of-memory path, or
//     throw another exception there (call_options::failure), to test that
//     no exception leaves the module; call_result::allocations tells how
//     many the module made;
//   - can make the n-th mexPrintf raise a host error, "host:interrupted"
//     (call_options::fail_print), as a host does on an interrupt;
//   - collects the warnings the module issues (call_result::warnings).
//
// Test executables get the harness, the host libraries and the export of the
// replacement operator new from add_mex_test() in mex/CMakeLists.txt.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mex.h"

namespace mexhost {

struct array_deleter {
    void operator()(mxArray* a) const { mxDestroyArray(a); }
};
// An array owned by the test; destroyed through the host.
using array = std::unique_ptr<mxArray, array_deleter>;

// Argument arrays. Dense values are column-major.
array make_full(size_t m, size_t n, const std::vector<double>& values);
array make_scalar(double value);
array make_empty();  // 0 by 0 double
// Compressed-column sparse double: n+1 column starts, a row and a value per
// stored entry.
array make_sparse(size_t m, size_t n, const std::vector<mwIndex>& jc,
                  const std::vector<mwIndex>& ir, const std::vector<double>& pr);
// Sparse double holding the nonzeros of a dense column-major matrix.
array make_sparse_from_dense(size_t m, size_t n, const std::vector<double>& values);
array make_sparse_logical(size_t m, size_t n, const std::vector<double>& values);
array make_complex(size_t m, size_t n, const std::vector<double>& re, const std::vector<double>& im,
                   bool sparse = false);
array make_single(size_t m, size_t n, const std::vector<float>& values);
array make_logical(size_t m, size_t n, const std::vector<bool>& values);
array make_int32(size_t m, size_t n, const std::vector<int32_t>& values);
array make_char(const std::string& text);
// A 1-by-1 struct with the given fields, which it then owns.
array make_struct(std::vector<std::pair<std::string, array>> fields);

// The m*n values of a dense double array, column-major.
std::vector<double> values(const mxArray* a);
// The text of a char array.
std::string text(const mxArray* a);
// Field `name` of element 0 of a struct array; nullptr when it has none.
const mxArray* field(const mxArray* a, const char* name);
// The field names of a struct array, in order.
std::vector<std::string> field_names(const mxArray* a);

// Arrays alive in the host, for leak checks in tests.
size_t live_array_count();

// False when a tool such as valgrind has replaced operator new for the whole
// process: then allocations are neither counted nor made to fail, no scratch
// leak is reported (the tool reports leaks itself), and tests that inject
// allocation failures should skip.
bool allocation_tracking_works();

// A warning the module issued through mexWarnMsgIdAndTxt.
struct warning {
    std::string id;
    std::string message;
};

// An error the module raised through mexErrMsgIdAndTxt.
struct mex_error : std::runtime_error {
    mex_error(std::string id_, std::string message_, std::string printed_);
    std::string id;
    std::string message;
    std::string printed;              // what the module printed before raising it
    std::vector<warning> warnings;    // issued before it
    std::vector<std::string> faults;  // rules broken on the way (see call_result)
    int arrays_created = 0;           // arrays the call had created (all reclaimed)
};

// A breach of the host rules by the module (see the header comment).
struct host_fault : std::logic_error {
    using std::logic_error::logic_error;
};

// What a failing operator new throws.
enum class failure_kind { bad_alloc, runtime_error, unknown_type };

struct call_options {
    int fail_allocation = 0;  // make the n-th operator new fail (1-based); 0: none
    failure_kind failure = failure_kind::bad_alloc;
    int fail_print = 0;  // make the n-th mexPrintf raise "host:interrupted"; 0: none
};

struct call_result {
    std::vector<array> outputs;  // max(nlhs, 1) slots; null where not filled
    std::string printed;
    int reclaimed = 0;    // arrays created and not stored, reclaimed by the host
    int allocations = 0;  // operator new calls the module made
    std::vector<std::string> faults;
    std::vector<warning> warnings;
};

class module {
public:
    explicit module(const std::string& path);
    ~module();
    module(const module&) = delete;
    module& operator=(const module&) = delete;

    // Calls mexFunction with nlhs requested outputs and the given arguments.
    // Throws mex_error for a host error and host_fault for a broken rule.
    call_result call(int nlhs, const std::vector<const mxArray*>& args,
                     const call_options& options = {});
    // The same, but faults are returned instead of thrown (a host error
    // still throws mex_error, with the faults in it).
    call_result call_unchecked(int nlhs, const std::vector<const mxArray*>& args,
                               const call_options& options = {});

private:
    void* handle_ = nullptr;
    void (*entry_)(int, mxArray**, int, const mxArray**) = nullptr;
};

}  // namespace mexhost

// The path of a built module file; MEX_MODULE_DIR is set by add_mex_test().
#define MEX_MODULE_PATH(name) (std::string(MEX_MODULE_DIR) + "/" + (name) + ".mexa64")
