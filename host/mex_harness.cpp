#include "mex_harness.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <stdexcept>

#include "host_state.h"

// ---------------------------------------------------------------------------
// Replacement operator new/delete. Every block carries a header telling
// whether the module obtained it during a tracked call, so the harness can
// count the module's allocations, see scratch left behind and make a chosen
// allocation fail. Host code runs inside mexhost::host_scope and is not
// counted. The test executable must export these (add_mex_test does), so
// that the module loaded with dlopen binds to them.
// ---------------------------------------------------------------------------
namespace {

constexpr uint64_t plain_block = 0x706c61696e626c6bULL;
constexpr uint64_t tracked_block = 0x747261636b656421ULL;

// The header is exactly 16 bytes, so the pointer just past it keeps the 16-byte alignment that
// malloc gives on 64-bit platforms.
struct alignas(16) block_header {
    uint64_t kind;
    uint64_t call;  // the tracked call that obtained a tracked block
};

bool tracking = false;
// Goes up by one per module call and is stamped into each block, which lets release tell this
// call's blocks from those of earlier calls.
uint64_t tracked_call = 0;
// Atomic: a module's worker threads allocate and free too (std::thread frees
// its state on the thread it ran).
std::atomic<long> tracked_live{0};
std::atomic<int> tracked_allocations{0};
// Number of the tracked allocation that fails, counted from 1; 0 never matches, because the
// counter is raised before the comparison.
int fail_at = 0;
mexhost::failure_kind fail_with = mexhost::failure_kind::bad_alloc;

// Counts a block for the module only while tracking is on and no host_scope is open on the way
// here. With fail_at 2 the first tracked request succeeds, the second fails and the third succeeds
// again, since the counter has moved past 2. The failed request is counted too.
void* allocate(size_t size, bool nothrow) {
    bool tracked = tracking && mexhost::host_depth() == 0;
    if (tracked) {
        if (++tracked_allocations == fail_at) {
            if (nothrow) return nullptr;
            // Building this exception may allocate its text through this same function; the
            // counter is already past fail_at, so that request is not failed in turn.
            if (fail_with == mexhost::failure_kind::runtime_error)
                throw std::runtime_error("injected failure");
            // An int is no std::exception, so it passes a handler for that type and is caught only
            // by a catch-all or a handler for int.
            if (fail_with == mexhost::failure_kind::unknown_type) throw 42;
            throw std::bad_alloc();
        }
    }
    // A request for 0 bytes still reserves one, so the pointer returned lies inside its own block.
    void* raw = std::malloc(sizeof(block_header) + (size ? size : 1));
    if (raw == nullptr) {
        if (nothrow) return nullptr;
        throw std::bad_alloc();
    }
    block_header* header = static_cast<block_header*>(raw);
    header->kind = tracked ? tracked_block : plain_block;
    header->call = tracked_call;
    if (tracked) ++tracked_live;
    return header + 1;
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    block_header* header = static_cast<block_header*>(p) - 1;
    // Neither tracking nor host_scope matters here: a module's block counts as released even when
    // host code frees it. A block from an earlier call is skipped, because tracked_live restarted
    // at 0 and would otherwise drop below the true count.
    if (header->kind == tracked_block && header->call == tracked_call) --tracked_live;
    header->kind = 0;
    std::free(header);
}

}  // namespace

void* operator new(size_t size) { return allocate(size, false); }
void* operator new[](size_t size) { return allocate(size, false); }
// allocate already reports failure as null when nothrow is set; the catch keeps any exception from
// reaching the noexcept boundary, where it would end the program.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size, true);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size, true);
    } catch (...) {
        return nullptr;
    }
}
// These forms must all go through release, because the address malloc gave lies one header before
// p and a plain free of p would corrupt the heap.
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace mexhost {

namespace {

// Sets class and shape but leaves the element storage empty; the caller has to fill real, and ir
// and jc for sparse arrays, to match.
array new_array(mxClassID class_id, size_t element_size, size_t m, size_t n) {
    mexhost::host_scope scope;
    mxArray* a = new mxArray;
    a->class_id = class_id;
    a->element_size = element_size;
    a->m = m;
    a->n = n;
    return array(mexhost::register_array(a));
}

template <typename T>
void store(std::vector<unsigned char>& bytes, const std::vector<T>& values) {
    bytes.resize(values.size() * sizeof(T));
    // The guard keeps memcpy from being given the null pointers that empty vectors may return.
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
}

void check_count(size_t expected, size_t given, const char* what) {
    if (expected != given)
        throw std::invalid_argument(std::string(what) + ": expected " + std::to_string(expected) +
                                    " values, got " + std::to_string(given));
}

// Stored entries of a dense column-major matrix, as compressed columns.
void compress(size_t m, size_t n, const std::vector<double>& values, std::vector<mwIndex>& jc,
              std::vector<mwIndex>& ir, std::vector<double>& pr) {
    // ir and pr are appended to, so they must arrive empty. A 2 by 2 matrix with values {0, 5, 7,
    // 0} gives jc {0, 1, 2}, ir {1, 0} and pr {5, 7}.
    check_count(m * n, values.size(), "sparse matrix");
    jc.assign(1, 0);
    for (size_t c = 0; c < n; ++c) {
        for (size_t r = 0; r < m; ++r) {
            const double v = values[c * m + r];
            // NaN compares unequal to zero and is stored; negative zero compares equal and is
            // dropped.
            if (v != 0.0) {
                ir.push_back(r);
                pr.push_back(v);
            }
        }
        // Runs for empty columns too, which repeat the previous start, so jc ends with n + 1
        // entries.
        jc.push_back(ir.size());
    }
}

}  // namespace

array make_full(size_t m, size_t n, const std::vector<double>& values) {
    check_count(m * n, values.size(), "make_full");
    array a = new_array(mxDOUBLE_CLASS, sizeof(double), m, n);
    store(a->real, values);
    return a;
}

array make_scalar(double value) { return make_full(1, 1, {value}); }

array make_empty() { return make_full(0, 0, {}); }

array make_sparse(size_t m, size_t n, const std::vector<mwIndex>& jc,
                  const std::vector<mwIndex>& ir, const std::vector<double>& pr) {
    // This check comes first because it proves jc has at least one entry, which the jc.back()
    // calls below need. Only counts are compared; row indices and the order of the starts are
    // taken as given.
    check_count(n + 1, jc.size(), "make_sparse column starts");
    check_count(jc.back(), ir.size(), "make_sparse rows");
    check_count(jc.back(), pr.size(), "make_sparse values");
    array a = new_array(mxDOUBLE_CLASS, sizeof(double), m, n);
    a->sparse = true;
    a->jc = jc;
    a->ir = ir;
    store(a->real, pr);
    return a;
}

array make_sparse_from_dense(size_t m, size_t n, const std::vector<double>& values) {
    std::vector<mwIndex> jc, ir;
    std::vector<double> pr;
    compress(m, n, values, jc, ir, pr);
    return make_sparse(m, n, jc, ir, pr);
}

array make_sparse_logical(size_t m, size_t n, const std::vector<double>& values) {
    std::vector<mwIndex> jc, ir;
    std::vector<double> pr;
    compress(m, n, values, jc, ir, pr);
    array a = new_array(mxLOGICAL_CLASS, 1, m, n);
    a->sparse = true;
    a->jc = jc;
    a->ir = ir;
    // pr supplies only the number of entries: a stored 5.0 becomes a logical 1.
    store(a->real, std::vector<unsigned char>(pr.size(), 1));
    return a;
}

array make_complex(size_t m, size_t n, const std::vector<double>& re, const std::vector<double>& im,
                   bool sparse) {
    check_count(m * n, re.size(), "make_complex real part");
    check_count(m * n, im.size(), "make_complex imaginary part");
    array a = new_array(mxDOUBLE_CLASS, sizeof(double), m, n);
    a->complex = true;
    if (!sparse) {
        store(a->real, re);
        store(a->imag, im);
        return a;
    }
    a->sparse = true;
    std::vector<double> pr, pi;
    a->jc.assign(1, 0);
    for (size_t c = 0; c < n; ++c) {
        for (size_t r = 0; r < m; ++r) {
            const size_t e = c * m + r;
            // An entry stays if either part is nonzero, since both parts share one ir and jc. The
            // value 0+2i is stored with an explicit real 0.
            if (re[e] != 0.0 || im[e] != 0.0) {
                a->ir.push_back(r);
                pr.push_back(re[e]);
                pi.push_back(im[e]);
            }
        }
        a->jc.push_back(a->ir.size());
    }
    store(a->real, pr);
    store(a->imag, pi);
    return a;
}

array make_single(size_t m, size_t n, const std::vector<float>& values) {
    check_count(m * n, values.size(), "make_single");
    array a = new_array(mxSINGLE_CLASS, sizeof(float), m, n);
    store(a->real, values);
    return a;
}

array make_logical(size_t m, size_t n, const std::vector<bool>& values) {
    check_count(m * n, values.size(), "make_logical");
    array a = new_array(mxLOGICAL_CLASS, 1, m, n);
    // std::vector<bool> packs its bits and has no data() to copy from, so the values are widened
    // to one byte each.
    std::vector<unsigned char> bytes(values.begin(), values.end());
    store(a->real, bytes);
    return a;
}

array make_int32(size_t m, size_t n, const std::vector<int32_t>& values) {
    check_count(m * n, values.size(), "make_int32");
    array a = new_array(mxINT32_CLASS, sizeof(int32_t), m, n);
    store(a->real, values);
    return a;
}

array make_char(const std::string& text) {
    array a = new_array(mxCHAR_CLASS, sizeof(uint16_t), text.empty() ? 0 : 1, text.size());
    // Each char becomes one 16-bit unit; text() narrows the units back to the same bytes.
    std::vector<uint16_t> chars(text.begin(), text.end());
    store(a->real, chars);
    return a;
}

array make_struct(std::vector<std::pair<std::string, array>> fields) {
    array a = new_array(mxSTRUCT_CLASS, sizeof(mxArray*), 1, 1);
    for (auto& f : fields) {
        a->field_names.push_back(f.first);
        a->field_values.push_back(f.second.release());
    }
    return a;
}

std::vector<double> values(const mxArray* a) {
    if (a == nullptr) throw std::invalid_argument("values: no array");
    if (a->class_id != mxDOUBLE_CLASS || a->sparse)
        throw std::invalid_argument("values: not a dense double array");
    std::vector<double> v(a->m * a->n);
    if (!v.empty()) std::memcpy(v.data(), a->real.data(), v.size() * sizeof(double));
    return v;
}

std::string text(const mxArray* a) {
    if (a == nullptr || a->class_id != mxCHAR_CLASS)
        throw std::invalid_argument("text: not a char array");
    std::string s;
    for (size_t i = 0; i < a->m * a->n; ++i) {
        uint16_t c;
        std::memcpy(&c, a->real.data() + i * sizeof c, sizeof c);
        s += static_cast<char>(c);
    }
    return s;
}

const mxArray* field(const mxArray* a, const char* name) {
    if (a == nullptr || !mxIsStruct(a)) throw std::invalid_argument("field: not a struct");
    return mxGetField(a, 0, name);
}

std::vector<std::string> field_names(const mxArray* a) {
    if (a == nullptr || !mxIsStruct(a)) throw std::invalid_argument("field_names: not a struct");
    return a->field_names;
}

// The probe runs once and its answer is kept. The first query must come outside a module call,
// because the probe switches tracking off and zeroes tracked_live.
bool allocation_tracking_works() {
    // A tool that replaces operator new for the whole process (valgrind
    // does) bypasses the counting one; probe through a call it would catch.
    static const bool works = [] {
        // Under valgrind the counts are not reliable even where the probe
        // below gets through (some of the module's allocations reach
        // valgrind's allocator instead); its own leak check covers the call.
        const char* preload = std::getenv("LD_PRELOAD");
        if (preload != nullptr && std::strstr(preload, "vgpreload") != nullptr) return false;
        tracking = true;
        const int before = tracked_allocations;
        // Calling through a volatile pointer stops the compiler from removing the new and delete
        // pair, which would make the probe see no allocation.
        void* (*volatile allocate_fn)(size_t) = &::operator new;
        void* p = allocate_fn(8);
        const bool counted = tracked_allocations != before;
        ::operator delete(p);
        tracking = false;
        tracked_allocations = before;
        tracked_live = 0;
        return counted;
    }();
    return works;
}

// The base is initialised before the members, so what() is joined from the texts before they are
// moved away.
mex_error::mex_error(std::string id_, std::string message_, std::string printed_)
    : std::runtime_error(id_ + ": " + message_),
      id(std::move(id_)),
      message(std::move(message_)),
      printed(std::move(printed_)) {}

module::module(const std::string& path) {
    // RTLD_NOW makes an unresolved host function fail here rather than in the middle of a call,
    // and RTLD_LOCAL keeps one module's mexFunction from being visible to others.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error("cannot load " + path + ": " + dlerror());
    entry_ = reinterpret_cast<decltype(entry_)>(dlsym(handle_, "mexFunction"));
    if (entry_ == nullptr) {
        // The destructor does not run when a constructor throws, so the handle has to be closed
        // here.
        dlclose(handle_);
        throw std::runtime_error(path + " has no mexFunction");
    }
}

module::~module() {
    if (handle_ != nullptr) dlclose(handle_);
}

call_result module::call(int nlhs, const std::vector<const mxArray*>& args,
                         const call_options& options) {
    auto describe = [](const std::vector<std::string>& faults) {
        std::string text = "module broke the host rules:";
        for (const std::string& fault : faults) text += "\n  " + fault;
        return text;
    };
    call_result result;
    try {
        result = call_unchecked(nlhs, args, options);
    } catch (const mex_error& e) {
        // Faults outrank the module's own error: a call that raised and also broke a rule ends as
        // host_fault, and only a fault-free error is passed on unchanged.
        if (!e.faults.empty()) throw host_fault(describe(e.faults));
        throw;
    }
    if (!result.faults.empty()) throw host_fault(describe(result.faults));
    return result;
}

call_result module::call_unchecked(int nlhs, const std::vector<const mxArray*>& args,
                                   const call_options& options) {
    // Slots beyond the requested ones are present and null, so a module that
    // writes them is seen.
    const int filled = std::max(nlhs, 1);
    constexpr int spare_slots = 4;
    std::vector<mxArray*> slots(static_cast<size_t>(filled + spare_slots), nullptr);
    std::vector<const mxArray*> arguments(args);

    bool raised = false;
    mexhost::host_error error;
    std::string escaped;

    mexhost::begin_call();
    mexhost::start_capture();
    // A new number makes blocks left over from earlier calls foreign to this one, so freeing them
    // now cannot disturb the count that restarts below.
    ++tracked_call;
    tracked_live = 0;
    tracked_allocations = 0;
    fail_at = options.fail_allocation;
    fail_with = options.failure;
    mexhost::fail_print_at(options.fail_print);
    // Switched on last, so that the setup above is not counted as the module's.
    tracking = true;
    try {
        entry_(nlhs, slots.data(), static_cast<int>(arguments.size()), arguments.data());
    } catch (const mexhost::host_error& e) {
        mexhost::host_scope scope;  // the harness's own copies are not the module's
        raised = true;
        error = e;
    } catch (const std::exception& e) {
        mexhost::host_scope scope;
        escaped = std::string("exception escaped mexFunction: ") + e.what();
    } catch (...) {
        mexhost::host_scope scope;
        escaped = "unknown exception escaped mexFunction";
    }
    // Switched off before the result is put together; otherwise the vectors and strings below
    // would count as scratch the module left behind.
    tracking = false;
    fail_at = 0;

    call_result result;
    result.printed = mexhost::stop_capture();
    for (const mexhost::host_warning& w : mexhost::take_warnings())
        result.warnings.push_back(warning{w.id, w.message});
    // Includes an injected failure, so a count of at least fail_allocation tells the caller that
    // the failure was reached.
    result.allocations = tracked_allocations;
    std::vector<mxArray*> created = mexhost::end_call();
    result.faults = mexhost::call_faults();
    if (!escaped.empty()) result.faults.push_back(escaped);
    if (tracked_live != 0)
        result.faults.push_back(std::to_string(tracked_live.load()) +
                                " block(s) of scratch not released by the end of the call");

    // The slots the caller receives: each must hold an array this call
    // created, once. On a host error the host keeps none of them.
    std::set<const mxArray*> kept;
    for (int s = 0; s < filled + spare_slots; ++s) {
        mxArray* a = slots[static_cast<size_t>(s)];
        if (a == nullptr) continue;
        const std::string slot = "slot " + std::to_string(s + 1);
        if (s >= filled) {
            result.faults.push_back(slot + " written, but only " + std::to_string(nlhs) +
                                    " output(s) requested");
            continue;
        }
        if (std::find(created.begin(), created.end(), a) == created.end()) {
            result.faults.push_back(slot + " holds an array the call did not create");
            continue;
        }
        // The same array in slots 1 and 2 is accepted for slot 1 and recorded as a fault for slot
        // 2.
        if (!kept.insert(a).second) {
            result.faults.push_back(slot + " holds an array stored in another slot too");
            continue;
        }
    }
    result.outputs.resize(static_cast<size_t>(filled));
    // After a host error the outputs stay null, so the loop below reclaims every array in created.
    if (!raised) {
        for (int s = 0; s < filled; ++s) {
            mxArray* a = slots[static_cast<size_t>(s)];
            if (a != nullptr && kept.count(a) != 0) {
                result.outputs[static_cast<size_t>(s)].reset(a);
                kept.erase(a);  // a later duplicate must not be owned twice
            }
        }
    }
    for (mxArray* a : created) {
        bool owned = false;
        for (const array& out : result.outputs) owned = owned || out.get() == a;
        // Ownership splits here: arrays moved into outputs live on with the result, the others end
        // now and are counted.
        if (!owned) {
            mexhost::destroy_array(a);
            ++result.reclaimed;
        }
    }
    if (raised) {
        // Thrown only after the arrays are reclaimed, since leaving earlier would leak them. An
        // exception that escaped mexFunction does not come this way; it is returned as a fault.
        mex_error e(error.id, error.message, result.printed);
        e.faults = result.faults;
        e.warnings = result.warnings;
        e.arrays_created = static_cast<int>(created.size());
        throw e;
    }
    return result;
}

}  // namespace mexhost
