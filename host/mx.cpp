// libmx of the stand-in host: the array operations.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "host_state.h"

namespace mexhost {

namespace {

// Arrays that can be stored or destroyed on their own. A field value leaves the set when a struct
// takes it over, so a struct counts as one together with its contents.
std::unordered_set<const mxArray*>& live_arrays() {
    static std::unordered_set<const mxArray*> arrays;
    return arrays;
}

// Calls are numbered from 1, which leaves 0 in active_call to mean that no call is running; arrays
// made then are stamped 0.
uint64_t call_counter = 0;
uint64_t active_call = 0;
// May hold pointers to arrays already destroyed, so an entry must pass is_live before it is used,
// as in end_call.
std::vector<mxArray*> created_in_call;

// Largest element count the stand-in host hands out; beyond it a request is
// treated as the host running out of memory.
constexpr size_t max_elements = size_t{1} << 34;

// Records the requested size as a fault before throwing, because the host error itself carries a
// fixed message without it.
[[noreturn]] void raise_out_of_memory(const char* operation, size_t m, size_t n) {
    call_faults().push_back(std::string(operation) + " asked for " + std::to_string(m) + " by " +
                            std::to_string(n));
    throw host_error{"MATLAB:nomem", "Out of memory."};
}

}  // namespace

int& host_depth() {
    static int depth = 0;
    return depth;
}

std::vector<std::string>& call_faults() {
    static std::vector<std::string> faults;
    return faults;
}

// The stamp is what mxDestroyArray later compares with the running call. An array made outside a
// call is not listed in created_in_call, so end_call does not return it.
mxArray* register_array(mxArray* array) {
    host_scope scope;
    array->call = active_call;
    live_arrays().insert(array);
    if (active_call != 0) created_in_call.push_back(array);
    return array;
}

bool is_live(const mxArray* array) { return live_arrays().count(array) != 0; }

void unregister_array(const mxArray* array) {
    host_scope scope;
    live_arrays().erase(array);
}

size_t live_array_count() { return live_arrays().size(); }

// Drops faults recorded since the previous call, so that they are not blamed on this one.
void begin_call() {
    host_scope scope;
    active_call = ++call_counter;
    created_in_call.clear();
    call_faults().clear();
}

// Returns what the call created and is still live; arrays destroyed or stored in a struct
// meanwhile drop out. If a module makes a struct and two matrices and stores one matrix in it, the
// struct and the other matrix come back. The faults stay readable until the next begin_call.
std::vector<mxArray*> end_call() {
    host_scope scope;
    active_call = 0;
    std::vector<mxArray*> created;
    for (mxArray* array : created_in_call)
        if (is_live(array)) created.push_back(array);
    created_in_call.clear();
    return created;
}

uint64_t current_call() { return active_call; }

void destroy_array(mxArray* array) {
    host_scope scope;
    live_arrays().erase(array);
    // Destroyed by the module during its call: not the call's to reclaim,
    // and an array created later at the same address is listed only once.
    created_in_call.erase(std::remove(created_in_call.begin(), created_in_call.end(), array),
                          created_in_call.end());
    for (mxArray* value : array->field_values) destroy_array(value);
    delete array;
}

}  // namespace mexhost

using mexhost::host_scope;

namespace {

// Fresh matrices are filled with a NaN of a recognizable payload, not zeros:
// a module must not rely on the initial contents of an array it creates.
void fill_unset(std::vector<unsigned char>& bytes) {
    const uint64_t pattern = 0x7ff8dead0000beefULL;
    // Writes whole 8-byte patterns, so the size must be a multiple of 8 for the buffer to be
    // filled to its end; an empty buffer is left alone.
    for (size_t at = 0; at + sizeof pattern <= bytes.size(); at += sizeof pattern)
        std::memcpy(bytes.data() + at, &pattern, sizeof pattern);
}

mxArray* create_double(size_t m, size_t n, mxComplexity flag, const char* operation) {
    host_scope scope;
    // Dividing avoids the overflow that m * n could have: for 2^33 by 4, 2^34 / 4 = 2^32 is less
    // than 2^33, so the request is refused. The separate bounds catch shapes such as 2^35 by 0,
    // whose product is zero.
    if ((n != 0 && m > mexhost::max_elements / n) || m > mexhost::max_elements ||
        n > mexhost::max_elements)
        mexhost::raise_out_of_memory(operation, m, n);
    // The class and element size are not set here, so this relies on the defaults of mxArray
    // describing a full double array.
    mxArray* array = new mxArray;
    array->m = m;
    array->n = n;
    array->real.resize(m * n * sizeof(double));
    fill_unset(array->real);
    if (flag == mxCOMPLEX) {
        array->complex = true;
        array->imag.resize(m * n * sizeof(double));
        fill_unset(array->imag);
    }
    return mexhost::register_array(array);
}

// For a sparse array this is the number of stored entries, which the last column start holds:
// starts {0, 1, 2, 2} with n = 3 give 2.
size_t element_count(const mxArray* a) { return a->sparse ? a->jc[a->n] : a->m * a->n; }

// m by n for a full array, within the elements it was created with.
void set_shape(mxArray* a, size_t m, size_t n, const char* operation) {
    host_scope scope;
    if (a->sparse || a->class_id == mxSTRUCT_CLASS) {
        mexhost::call_faults().push_back(std::string(operation) + " on a sparse or struct array");
        return;
    }
    if (n != 0 && m > a->real.size() / a->element_size / n) {
        mexhost::call_faults().push_back(std::string(operation) +
                                         " beyond the elements the array was created with");
        return;
    }
    a->m = m;
    a->n = n;
}

}  // namespace

extern "C" {

mxClassID mxGetClassID(const mxArray* a) { return a->class_id; }
bool mxIsDouble(const mxArray* a) { return a->class_id == mxDOUBLE_CLASS; }
bool mxIsSingle(const mxArray* a) { return a->class_id == mxSINGLE_CLASS; }
bool mxIsLogical(const mxArray* a) { return a->class_id == mxLOGICAL_CLASS; }
bool mxIsChar(const mxArray* a) { return a->class_id == mxCHAR_CLASS; }
// A range test, so it depends on the numeric classes standing together in the enum, from double to
// uint64.
bool mxIsNumeric(const mxArray* a) {
    return a->class_id >= mxDOUBLE_CLASS && a->class_id <= mxUINT64_CLASS;
}
bool mxIsSparse(const mxArray* a) { return a->sparse; }
bool mxIsComplex(const mxArray* a) { return a->complex; }
// Looks at the dimensions alone: a 3 by 3 sparse array with nothing stored is not empty.
bool mxIsEmpty(const mxArray* a) { return a->m == 0 || a->n == 0; }
bool mxIsStruct(const mxArray* a) { return a->class_id == mxSTRUCT_CLASS; }
size_t mxGetM(const mxArray* a) { return a->m; }
size_t mxGetN(const mxArray* a) { return a->n; }
size_t mxGetNumberOfElements(const mxArray* a) { return a->m * a->n; }

void mxSetM(mxArray* a, mwSize m) { set_shape(a, m, a->n, "mxSetM"); }
void mxSetN(mxArray* a, mwSize n) { set_shape(a, a->m, n, "mxSetN"); }

double mxGetScalar(const mxArray* a) {
    if (mxIsEmpty(a) || element_count(a) == 0) return 0.0;
    // jc[1] is the number of entries in the first column and ir[0] the row of the first one.
    // Starts {0, 1, 2, 2} with rows {0, 1} pass and yield the first stored value; with rows {1, 1}
    // the result is 0.
    if (a->sparse && (a->jc[1] == 0 || a->ir[0] != 0)) return 0.0;  // (1,1) not stored
    const unsigned char* p = a->real.data();
    switch (a->class_id) {
        case mxDOUBLE_CLASS: {
            double v;
            std::memcpy(&v, p, sizeof v);
            return v;
        }
        case mxSINGLE_CLASS: {
            float v;
            std::memcpy(&v, p, sizeof v);
            return v;
        }
        case mxLOGICAL_CLASS: return p[0] ? 1.0 : 0.0;
        case mxCHAR_CLASS: {
            uint16_t v;
            std::memcpy(&v, p, sizeof v);
            return v;
        }
        case mxINT32_CLASS: {
            int32_t v;
            std::memcpy(&v, p, sizeof v);
            return v;
        }
        // Classes without a case above give NaN instead of bytes read as the wrong type.
        default: return std::numeric_limits<double>::quiet_NaN();
    }
}

// Of a double array only: its real values (the stored values of a sparse
// one). Other classes have no double data to hand out.
double* mxGetPr(const mxArray* a) {
    // A sparse double with no stored values also gets null, so a caller must look at the count
    // before it reads.
    if (a->class_id != mxDOUBLE_CLASS || a->real.empty()) return nullptr;
    return reinterpret_cast<double*>(const_cast<unsigned char*>(a->real.data()));
}

mwIndex* mxGetIr_730(const mxArray* a) {
    return a->sparse ? const_cast<mwIndex*>(a->ir.data()) : nullptr;
}

mwIndex* mxGetJc_730(const mxArray* a) {
    return a->sparse ? const_cast<mwIndex*>(a->jc.data()) : nullptr;
}

mxArray* mxCreateDoubleMatrix_730(mwSize m, mwSize n, mxComplexity flag) {
    return create_double(m, n, flag, "mxCreateDoubleMatrix_730");
}

mxArray* mxCreateDoubleMatrix_700(int m, int n, mxComplexity flag) {
    // Tested before the cast, which would turn -1 into 18446744073709551615. create_double would
    // refuse that too, but the fault would then show this number instead of the one the module
    // passed.
    if (m < 0 || n < 0) {
        host_scope scope;
        mexhost::call_faults().push_back("mxCreateDoubleMatrix_700 asked for " + std::to_string(m) +
                                         " by " + std::to_string(n));
        throw mexhost::host_error{"MATLAB:nomem", "Out of memory."};
    }
    return create_double(static_cast<size_t>(m), static_cast<size_t>(n), flag,
                         "mxCreateDoubleMatrix_700");
}

mxArray* mxCreateUninitNumericMatrix(mwSize m, mwSize n, mxClassID classid, mxComplexity flag) {
    if (classid != mxDOUBLE_CLASS) {
        host_scope scope;
        mexhost::call_faults().push_back("mxCreateUninitNumericMatrix asked for class " +
                                         std::to_string(static_cast<int>(classid)));
        throw mexhost::host_error{"MATLAB:nomem", "Out of memory."};
    }
    return create_double(m, n, flag, "mxCreateUninitNumericMatrix");
}

mxArray* mxCreateDoubleScalar(double value) {
    mxArray* array = create_double(1, 1, mxREAL, "mxCreateDoubleScalar");
    std::memcpy(array->real.data(), &value, sizeof value);
    return array;
}

int mxGetString(const mxArray* a, char* text, mwSize size) {
    host_scope scope;
    if (size == 0) return 1;
    if (a->class_id != mxCHAR_CLASS) {
        text[0] = '\0';
        return 1;
    }
    const size_t count = a->m * a->n;
    size_t i = 0;
    for (; i < count && i + 1 < size; ++i) {
        uint16_t c;
        std::memcpy(&c, a->real.data() + i * sizeof c, sizeof c);
        text[i] = static_cast<char>(c);
    }
    text[i] = '\0';
    return i < count ? 1 : 0;
}

// A null text counts as empty and gives a 0 by 0 array. The bytes are widened one by one, not
// decoded, so a two-byte UTF-8 character takes two elements.
mxArray* mxCreateString(const char* text) {
    host_scope scope;
    const std::string s = text ? text : "";
    mxArray* array = new mxArray;
    array->class_id = mxCHAR_CLASS;
    array->element_size = sizeof(uint16_t);
    array->m = s.empty() ? 0 : 1;
    array->n = s.size();
    array->real.resize(s.size() * sizeof(uint16_t));
    for (size_t i = 0; i < s.size(); ++i) {
        // Going through unsigned char prevents sign extension: byte 0xE9 becomes 0x00E9, not
        // 0xFFE9.
        const uint16_t c = static_cast<unsigned char>(s[i]);
        std::memcpy(array->real.data() + i * sizeof c, &c, sizeof c);
    }
    return mexhost::register_array(array);
}

mxArray* mxCreateStructMatrix_730(mwSize m, mwSize n, int field_count, const char** field_names) {
    host_scope scope;
    if ((n != 0 && m > mexhost::max_elements / n) || field_count < 0)
        mexhost::raise_out_of_memory("mxCreateStructMatrix_730", m, n);
    mxArray* array = new mxArray;
    array->class_id = mxSTRUCT_CLASS;
    array->element_size = sizeof(mxArray*);
    array->m = m;
    array->n = n;
    for (int f = 0; f < field_count; ++f) array->field_names.emplace_back(field_names[f]);
    // The fields of one element lie together: field f of element i is at i * field_count + f.
    // mxSetField_730 and mxGetField_730 compute the same position.
    array->field_values.assign(m * n * static_cast<size_t>(field_count), nullptr);
    return mexhost::register_array(array);
}

namespace {
// Returns -1 for a null array or name, an array that is no struct, and an unknown name. With
// duplicate names the first one wins.
int field_number(const mxArray* a, const char* name) {
    if (a == nullptr || a->class_id != mxSTRUCT_CLASS || name == nullptr) return -1;
    for (size_t f = 0; f < a->field_names.size(); ++f)
        if (a->field_names[f] == name) return static_cast<int>(f);
    return -1;
}
}  // namespace

// A value that is not live (already owned by a struct, destroyed, an
// argument of no call), an unknown field or an element out of range is
// recorded as a fault and ignored.
void mxSetField_730(mxArray* a, mwIndex index, const char* name, mxArray* value) {
    host_scope scope;
    const int f = field_number(a, name);
    if (f < 0 || index >= a->m * a->n) {
        mexhost::call_faults().push_back(std::string("mxSetField on no field \"") +
                                         (name ? name : "") + "\" or element " +
                                         std::to_string(index));
        return;
    }
    // A struct stored in itself would make destroy_array recurse without end.
    if (value != nullptr && (!mexhost::is_live(value) || value == a)) {
        mexhost::call_faults().push_back("mxSetField with a value that is not a free live array");
        return;
    }
    // With 3 fields, field 1 of element 2 is at 2 * 3 + 1 = 7.
    mxArray*& slot = a->field_values[index * a->field_names.size() + static_cast<size_t>(f)];
    // The old value has no other owner, so pointers to it obtained from mxGetField_730 dangle from
    // here on. It cannot be the new value, since a stored array is no longer live and was refused
    // above.
    if (slot != nullptr) mexhost::destroy_array(slot);
    slot = value;
    // The struct owns it now: it is no longer reclaimed or destroyed alone.
    if (value != nullptr) mexhost::unregister_array(value);
}

// The struct keeps ownership of the result. Null can mean an unset field as well as an unknown
// name or an index out of range.
mxArray* mxGetField_730(const mxArray* a, mwIndex index, const char* name) {
    const int f = field_number(a, name);
    if (f < 0 || index >= a->m * a->n) return nullptr;
    return a->field_values[index * a->field_names.size() + static_cast<size_t>(f)];
}

int mxGetNumberOfFields(const mxArray* a) {
    return a->class_id == mxSTRUCT_CLASS ? static_cast<int>(a->field_names.size()) : 0;
}

const char* mxGetFieldNameByNumber(const mxArray* a, int number) {
    if (a->class_id != mxSTRUCT_CLASS || number < 0 ||
        static_cast<size_t>(number) >= a->field_names.size())
        return nullptr;
    // The pointer refers to the array's own string and ends with the array.
    return a->field_names[static_cast<size_t>(number)].c_str();
}

// A module may destroy an array it created in the running call (one it does
// not return); the harness and tests use this for arrays they made.
// Destroying an argument of the running call, or an array that is not live,
// is recorded as a fault and ignored.
void mxDestroyArray(mxArray* a) {
    host_scope scope;
    if (a == nullptr) return;
    // Must come before a->call is read: the lookup compares the address alone, while a stale
    // pointer must not be dereferenced.
    if (!mexhost::is_live(a)) {
        mexhost::call_faults().push_back("mxDestroyArray on an array that is not live");
        return;
    }
    // Outside a call any live array may go. During one the stamp must match, which protects
    // arguments, made earlier under another number or 0.
    if (mexhost::current_call() != 0 && a->call != mexhost::current_call()) {
        mexhost::call_faults().push_back("mxDestroyArray on an array the call did not create");
        return;
    }
    mexhost::destroy_array(a);
}

}  // extern "C"
