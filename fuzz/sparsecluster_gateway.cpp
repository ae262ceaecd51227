// Fuzz target: calls of the sparsecluster module through the stand-in host.
//
// Each input is one call: the number of outputs, the number of arguments and
// each argument, either a call of the right form with edge values (sparse
// data of random structure, NaN, infinite or huge k and maxiter, short
// weight vectors, sizes beyond the 32-bit counts) or arguments of any class
// and shape. Sometimes one of the module's allocations is made to fail.
//
// Whatever the call, the module must answer it through the host: outputs of
// the right shapes, the usage text, or an error whose identifier is the
// module's own; the harness's rules (slots, scratch, escaping exceptions)
// must hold; and a call that succeeds must give exactly what the plain
// reference loop gives for the same arguments.
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gateway_args.h"
#include "kmeans_reference.h"
#include "loader_reference.h"
#include "usage_texts.h"

namespace {

std::string reference_printed;
int capture_print(const char* format, ...) {
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (length > 0) {
        std::string text(static_cast<size_t>(length) + 1, '\0');
        std::vsnprintf(&text[0], text.size(), format, again);
        text.resize(static_cast<size_t>(length));
        reference_printed += text;
    }
    va_end(again);
    return length;
}

// The reference loop on the arguments of a call that succeeded.
void check_against_reference(const mxArray* data_arg, double k_value, double maxiter_value,
                             const mxArray* weight_arg, const mexhost::call_result& r, int nlhs) {
    sparse_columns data;
    data.d = static_cast<int32_t>(mxGetM(data_arg));
    data.n = static_cast<int32_t>(mxGetN(data_arg));
    data.jc = reinterpret_cast<const uint64_t*>(mxGetJc(data_arg));
    data.ir = reinterpret_cast<const uint64_t*>(mxGetIr(data_arg));
    data.pr = mxGetPr(data_arg);
    const int32_t k = static_cast<int32_t>(k_value);
    const int32_t maxiter = static_cast<int32_t>(maxiter_value);
    std::vector<int32_t> assignment(static_cast<size_t>(data.n));
    std::vector<double> centers(static_cast<size_t>(data.d) * static_cast<size_t>(k));
    reference_printed.clear();
    std::srand(0);
    const double loss =
        reference_kmeans(data, k, maxiter, weight_arg ? mxGetPr(weight_arg) : nullptr,
                         assignment.data(), centers.data(), capture_print);

    if (r.printed != reference_printed)
        finding("printed lines differ from the reference:\n" + r.printed.substr(0, 2000) +
                "---- reference:\n" + reference_printed.substr(0, 2000));
    const std::vector<double> idx = mexhost::values(r.outputs[0].get());
    if (idx.size() != assignment.size() || mxGetN(r.outputs[0].get()) != 1)
        finding("idx is not n by 1");
    for (size_t i = 0; i < idx.size(); ++i)
        if (idx[i] != assignment[i] + 1.0) finding("idx differs from the reference");
    if (nlhs >= 2) {
        const mxArray* c = r.outputs[1].get();
        if (c == nullptr || mxGetM(c) != static_cast<size_t>(data.d) ||
            mxGetN(c) != static_cast<size_t>(k))
            finding("centers are not d by k");
        const std::vector<double> got = mexhost::values(c);
        for (size_t i = 0; i < got.size(); ++i)
            if (!fuzzargs::same(got[i], centers[i])) finding("centers differ from the reference");
    }
    if (nlhs >= 3) {
        const mxArray* l = r.outputs[2].get();
        if (l == nullptr || mxGetNumberOfElements(l) != 1) finding("the loss is not a scalar");
        // With no assignment pass the loss is the module's own choice.
        if (maxiter > 0 && !fuzzargs::same(mexhost::values(l)[0], loss))
            finding("the loss differs from the reference");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    static mexhost::module module(MEX_MODULE_PATH("sparsecluster"));
    fuzz_input in(bytes, size);
    fuzzargs::builder b(in);

    const int nlhs = in.in_range(0, 4);
    const int mode = in.in_range(0, 7);
    std::vector<const mxArray*> args;
    const mxArray* data = nullptr;
    const mxArray* weight = nullptr;
    if (mode == 0) {
        // Anything at all.
        const int nrhs = in.in_range(0, 6);
        for (int i = 0; i < nrhs; ++i) args.push_back(b.any(i > 0));
    } else {
        const size_t d = static_cast<size_t>(in.in_range(0, 6));
        const size_t n = static_cast<size_t>(in.in_range(0, 12));
        data = b.sparse(d, n);
        if (mode == 1) b.with_size(data, b.huge_size(), n);
        if (mode == 2 && n > 0) b.with_stored_count(data, b.huge_size());
        const mxArray* k = in.flag() ? b.keep(mexhost::make_scalar(in.in_range(0, 13)))
                                     : b.keep(mexhost::make_scalar(fuzzargs::count_value(in)));
        const mxArray* maxiter = b.keep(mexhost::make_scalar(fuzzargs::count_value(in)));
        if (mode == 3) k = b.any(true);
        if (mode == 4) maxiter = b.any(true);
        args = {data, k, maxiter};
        if (in.flag()) {
            const size_t length = in.flag() ? n : static_cast<size_t>(in.in_range(0, 14));
            weight = mode == 5 ? b.any() : in.flag() ? b.full(length, 1) : b.full(1, length);
            args.push_back(weight);
        }
        if (mode == 6 && in.flag()) args.push_back(b.any());
    }
    mexhost::call_options options;
    if (in.byte() >= 224) options.fail_allocation = in.in_range(1, 4);

    mexhost::call_result r;
    try {
        r = module.call(nlhs, args, options);
    } catch (const mexhost::mex_error& e) {
        if (e.id.rfind("sparsecluster:", 0) != 0 || e.message.empty())
            finding("error without the module's identifier: " + e.id + " " + e.message);
        if (e.id != "sparsecluster:outOfMemory" && !e.printed.empty())
            finding("an argument error after printing: " + e.id);
        return 0;
    }
    // host_fault (a broken host rule) is not caught: libFuzzer reports it.

    const bool count_ok = args.size() == 3 || args.size() == 4;
    if (!count_ok) {
        if (r.printed != usage_text::sparsecluster)
            finding("wrong argument count without the usage text");
        if (!fuzzargs::is_empty_double(r.outputs[0].get()) ||
            (nlhs >= 2 && !fuzzargs::is_empty_double(r.outputs[1].get())))
            finding("wrong argument count without empty outputs");
        return 0;
    }
    if (options.fail_allocation != 0 && r.allocations >= options.fail_allocation)
        finding("a failed allocation went unnoticed");
    if (nlhs > 3) finding("more than three outputs accepted");
    if (data != nullptr) {
        // Refused before any work: data that is not finite, and weights
        // among the first n that are not finite, negative or all zero.
        const double* pr = mxGetPr(data);
        for (size_t t = 0; t < mxGetJc(data)[mxGetN(data)]; ++t)
            if (!std::isfinite(pr[t])) finding("data that is not finite accepted");
        if (weight != nullptr && mxIsDouble(weight) &&
            mxGetNumberOfElements(weight) >= mxGetN(data)) {
            bool positive = false;
            for (size_t i = 0; i < mxGetN(data); ++i) {
                const double w = mxGetPr(weight)[i];
                if (!std::isfinite(w) || w < 0)
                    finding("a weight that is not finite or negative accepted");
                positive = positive || w > 0;
            }
            if (!positive && mxGetN(data) > 0) finding("weights that add up to zero accepted");
        }
    }
    if (mode == 1 || (mode == 2 && mxGetN(data) > 0))
        finding("sizes beyond the 32-bit counts accepted");
    if (data == nullptr) {
        // A call of any classes that succeeded: the data was a real sparse
        // double matrix and k a count in range; the shapes are checked.
        data = args[0];
        if (!mxIsSparse(data) || !mxIsDouble(data) || mxIsComplex(data))
            finding("data of the wrong class accepted");
        if (mexhost::values(r.outputs[0].get()).size() != mxGetN(data))
            finding("idx is not n by 1");
        return 0;
    }
    check_against_reference(data, std::trunc(mxGetScalar(args[1])),
                            std::trunc(mxGetScalar(args[2])), args.size() == 4 ? args[3] : nullptr,
                            r, nlhs);
    return 0;
}
