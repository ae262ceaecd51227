// Fuzz target: calls of the treeroute module through the stand-in host.
//
// Each input is one call: sparse data of random structure, a depth k (small,
// negative, NaN, infinite, huge), a hyperplane matrix of the right shape or
// one off in rows or columns, arguments of any class, sizes beyond the
// 32-bit positions, and sometimes a failing allocation. The module must
// answer with outputs of the right shape, the usage text (after the
// dimension message on a shape mismatch), or an error with its own
// identifier, keep the harness's rules, and on success give exactly what the
// plain reference routing gives.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gateway_args.h"
#include "loader_reference.h"
#include "reference_route.h"
#include "usage_texts.h"

namespace {

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    static mexhost::module module(MEX_MODULE_PATH("treeroute"));
    fuzz_input in(bytes, size);
    fuzzargs::builder b(in);

    const int nlhs = in.in_range(0, 3);
    const int mode = in.in_range(0, 7);
    std::vector<const mxArray*> args;
    bool must_refuse = false;
    if (mode == 0) {
        const int nrhs = in.in_range(0, 5);
        for (int i = 0; i < nrhs; ++i) args.push_back(b.any(i == 1));
    } else {
        const size_t d = static_cast<size_t>(in.in_range(0, 6));
        const size_t n = static_cast<size_t>(in.in_range(0, 10));
        const mxArray* data = b.sparse(d, n);
        const int depth = in.in_range(0, 4);
        const mxArray* k = in.flag() ? b.keep(mexhost::make_scalar(depth + (in.flag() ? 0.5 : 0.0)))
                                     : b.keep(mexhost::make_scalar(fuzzargs::count_value(in)));
        size_t rows = d + 1, columns = (size_t{1} << depth) - 1;
        if (in.byte() >= 200) rows = static_cast<size_t>(in.in_range(0, 8));
        if (in.byte() >= 200) columns = static_cast<size_t>(in.in_range(0, 16));
        const mxArray* hyperplanes = b.full(rows, columns);
        if (mode == 1) {
            // Data rows beyond the 32-bit positions, with a hyperplane
            // matrix claiming the matching row count.
            const uint64_t huge = b.huge_size();
            b.with_size(data, huge, n);
            if (in.flag()) b.with_size(hyperplanes, huge + 1, columns);
            must_refuse = true;
        }
        if (mode == 2 && n > 0) {
            b.with_stored_count(data, b.huge_size());
            must_refuse = true;
        }
        if (mode == 3) {
            // (d+1) * (2^k - 1) beyond 2^31: rows of data and hyperplanes
            // agree, the data of both stays small.
            const uint64_t big_rows =
                (uint64_t{1} << 31) / ((uint64_t{1} << depth) - 1 + (depth == 0)) + 1;
            if (depth > 0 && big_rows < (uint64_t{1} << 31) - 1) {
                b.with_size(data, big_rows - 1, n);
                b.with_size(hyperplanes, big_rows, (uint64_t{1} << depth) - 1);
                must_refuse = true;
            }
        }
        if (mode == 4) k = b.any(true);
        if (mode == 5) hyperplanes = b.any();
        if (mode == 6) data = b.any();
        args = {data, k, hyperplanes};
        if (mode == 7 && in.flag()) args.push_back(b.any());
    }
    mexhost::call_options options;
    if (in.byte() >= 224) options.fail_allocation = in.in_range(1, 3);

    mexhost::call_result r;
    try {
        r = module.call(nlhs, args, options);
    } catch (const mexhost::mex_error& e) {
        if (e.id.rfind("treeroute:", 0) != 0 || e.message.empty())
            finding("error without the module's identifier: " + e.id + " " + e.message);
        if (!e.printed.empty()) finding("an error after printing: " + e.id);
        return 0;
    }

    if (args.size() != 3) {
        if (r.printed != usage_text::treeroute)
            finding("wrong argument count without the usage text");
    }
    if (!r.printed.empty()) {
        if (!ends_with(r.printed, usage_text::treeroute))
            finding("printed text does not end with the usage text");
        if (!fuzzargs::is_empty_double(r.outputs[0].get()) ||
            (nlhs >= 2 && !fuzzargs::is_empty_double(r.outputs[1].get())))
            finding("a wrong call without empty outputs");
        if (args.size() == 3 && r.printed.rfind("dimension wrong dd: ", 0) != 0)
            finding("a shape mismatch without the dimension message");
        return 0;
    }
    if (must_refuse) finding("sizes beyond the 32-bit positions accepted");
    if (options.fail_allocation != 0 && r.allocations >= options.fail_allocation)
        finding("a failed allocation went unnoticed");

    // A routed call: compare with the reference.
    const mxArray* data = args[0];
    const mxArray* hyperplanes = args[2];
    if (!mxIsSparse(data) || !mxIsDouble(data) || mxIsComplex(data))
        finding("data of the wrong class accepted");
    if (mxIsSparse(hyperplanes) || !mxIsDouble(hyperplanes) || mxIsComplex(hyperplanes))
        finding("hyperplanes of the wrong class accepted");
    const int n = static_cast<int>(mxGetN(data));
    const int d = static_cast<int>(mxGetM(data));
    const int k = static_cast<int>(std::trunc(mxGetScalar(args[1])));
    if (k < 0 || k > 30 || mxGetM(hyperplanes) != static_cast<size_t>(d) + 1 ||
        mxGetN(hyperplanes) != (size_t{1} << k) - 1)
        finding("a hyperplane matrix of the wrong shape accepted");
    std::vector<int> leaf(static_cast<size_t>(n));
    std::vector<double> levels(static_cast<size_t>(k) * static_cast<size_t>(n));
    reference_route(n, d, reinterpret_cast<const unsigned long*>(mxGetIr(data)),
                    reinterpret_cast<const unsigned long*>(mxGetJc(data)), mxGetPr(data), k,
                    leaf.data(), mxGetPr(hyperplanes), levels.data());
    const std::vector<double> idx = mexhost::values(r.outputs[0].get());
    if (idx.size() != leaf.size() || mxGetN(r.outputs[0].get()) != 1) finding("idx is not n by 1");
    for (size_t i = 0; i < idx.size(); ++i)
        if (idx[i] != leaf[i] + 1.0) finding("idx differs from the reference");
    if (nlhs >= 2) {
        const mxArray* ip = r.outputs[1].get();
        if (ip == nullptr || mxGetM(ip) != static_cast<size_t>(k) ||
            mxGetN(ip) != static_cast<size_t>(n))
            finding("innerproducts is not k by n");
        const std::vector<double> got = mexhost::values(ip);
        for (size_t i = 0; i < got.size(); ++i)
            if (!fuzzargs::same(got[i], levels[i]))
                finding("innerproducts differ from the reference");
    }
    return 0;
}
