// Fuzz target: calls of the sparsekmeans_mex module through the stand-in host.
//
// Each input is one call: a fit (data, k, the options struct, a start and
// weights) or an assignment (data, centers, the cosine flag) of the right
// form with edge values (NaN, infinite, fractional and huge numbers, names
// that are not names, missing or mistyped fields, starts and weights of the
// wrong shape, sizes beyond the 32-bit counts), or arguments of any class
// and shape. Sometimes one of the module's allocations is made to fail.
//
// Whatever the call, the module must answer it through the host: outputs of
// the shapes the call implies, or an error whose identifier is the module's
// own, raised before anything is printed when it is about the arguments;
// and the harness's rules (slots, scratch, escaping exceptions) must hold.
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "gateway_args.h"
#include "loader_reference.h"

namespace {

// A field value from the bytes: mostly what sparsekmeans hands over,
// sometimes a number of the edges, a text or any array.
mexhost::array text_value(fuzz_input& in, const std::vector<const char*>& names) {
    const int c = in.in_range(0, 9);
    if (c < 7)
        return mexhost::make_char(
            names[static_cast<size_t>(in.in_range(0, static_cast<int>(names.size()) - 1))]);
    if (c == 7) return mexhost::make_char(in.flag() ? "PLUS" : "a text far too long for a name");
    if (c == 8) return mexhost::make_scalar(fuzzargs::special(in));
    return mexhost::make_char("");
}

mexhost::array number_value(fuzz_input& in, double usual) {
    const int c = in.in_range(0, 7);
    if (c < 4) return mexhost::make_scalar(usual);
    if (c < 6) return mexhost::make_scalar(fuzzargs::count_value(in));
    if (c == 6) return mexhost::make_char("1");
    return mexhost::make_full(1, 2, {usual, usual});
}

struct fit_call {
    std::string start;  // as handed over, when a text
    bool all_fields = true;
    bool rows = false;  // pointsasrows asked for: START's centers k by d
};

// The options struct: every field, one of them sometimes left out.
const mxArray* options_of(fuzz_input& in, fuzzargs::builder& b, fit_call& call, bool one_cluster) {
    const int left_out = in.in_range(0, 15);  // 0..7: that field is missing
    std::vector<std::pair<std::string, mexhost::array>> fields;
    const auto add = [&](int index, const char* name, mexhost::array value) {
        if (index == left_out) {
            call.all_fields = false;
            return;
        }
        fields.emplace_back(name, std::move(value));
    };
    mexhost::array start = text_value(in, {"plus", "sample", "partition", "centers", "clusters"});
    if (mxIsChar(start.get())) call.start = mexhost::text(start.get());
    add(0, "start", std::move(start));
    add(1, "replicates", number_value(in, in.in_range(1, 3)));
    // A run of more than one cluster need not end by the change test (equal
    // points can move between clusters forever): a huge maxiter only for k 1.
    mexhost::array maxiter = number_value(in, in.flag() ? INFINITY : in.in_range(1, 20));
    if (!one_cluster && mxIsDouble(maxiter.get()) && mxGetNumberOfElements(maxiter.get()) == 1 &&
        mxGetPr(maxiter.get())[0] > 50)
        maxiter = mexhost::make_scalar(50);
    add(2, "maxiter", std::move(maxiter));
    add(3, "seed", number_value(in, in.in_range(0, 1000)));
    add(4, "display", text_value(in, {"off", "iter", "final"}));
    add(5, "emptyaction", text_value(in, {"singleton", "repair", "error", "drop"}));
    add(6, "cosine", number_value(in, in.flag() ? 1.0 : 0.0));
    add(7, "wantdistances", number_value(in, in.flag() ? 1.0 : 0.0));
    // The fields that may be missing: points as rows, and C left out.
    if (in.flag()) {
        call.rows = in.flag();
        fields.emplace_back("pointsasrows", number_value(in, call.rows ? 1.0 : 0.0));
    }
    if (in.flag()) fields.emplace_back("wantcenters", number_value(in, in.flag() ? 1.0 : 0.0));
    if (in.byte() >= 240) return b.any();
    return b.keep(mexhost::make_struct(std::move(fields)));
}

void check_error(const mexhost::mex_error& e) {
    if (e.id.rfind("sparsekmeans:", 0) != 0 || e.message.empty())
        finding("error without the module's identifier: " + e.id + " " + e.message);
    const bool of_the_run = e.id == "sparsekmeans:outOfMemory" ||
                            e.id == "sparsekmeans:emptyCluster" ||
                            e.id == "sparsekmeans:interrupted";
    if (!of_the_run && !e.printed.empty()) finding("an argument error after printing: " + e.id);
}

void expect_shape(const mxArray* a, size_t m, size_t n, const char* what) {
    if (a == nullptr || !mxIsDouble(a) || mxGetM(a) != m || mxGetN(a) != n)
        finding(std::string(what) + " has the wrong shape");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    static mexhost::module module(MEX_MODULE_PATH("sparsekmeans_mex"));
    fuzz_input in(bytes, size);
    fuzzargs::builder b(in);

    const int nlhs = in.in_range(0, 6);
    const int mode = in.in_range(0, 9);
    const size_t d = static_cast<size_t>(in.in_range(0, 6));
    const size_t n = static_cast<size_t>(in.in_range(0, 12));
    std::vector<const mxArray*> args;
    const mxArray* data = nullptr;
    bool huge = false;
    fit_call fit;
    const bool assign = mode >= 7;
    if (mode == 0) {
        // Anything at all.
        const int nrhs = in.in_range(0, 6);
        for (int i = 0; i < nrhs; ++i) args.push_back(b.any(i > 0));
    } else {
        data = b.sparse(d, n);
        if (mode == 1 || mode == 8) {
            b.with_size(data, b.huge_size(), n);
            huge = true;
        }
        if (mode == 2 && n > 0) {
            b.with_stored_count(data, b.huge_size());
            huge = true;
        }
        if (assign) {
            const size_t k = static_cast<size_t>(in.in_range(0, 5));
            const mxArray* centers =
                in.byte() < 230 ? b.full(in.byte() < 240 ? d : d + 1, k) : b.any();
            const mxArray* cosine =
                in.flag() ? b.keep(mexhost::make_scalar(in.flag() ? 1 : 0)) : b.any(true);
            args = {data, centers, cosine};
        } else {
            const int k_value = in.in_range(0, 13);
            const mxArray* k = mode == 3 ? b.any(true)
                               : in.flag()
                                   ? b.keep(mexhost::make_scalar(k_value))
                                   : b.keep(mexhost::make_scalar(fuzzargs::count_value(in)));
            const bool one_cluster = mxIsDouble(k) && !mxIsSparse(k) && !mxIsComplex(k) &&
                                     mxGetNumberOfElements(k) == 1 && mxGetPr(k)[0] == 1.0;
            const mxArray* options = options_of(in, b, fit, one_cluster);
            const mxArray* start = b.keep(mexhost::make_empty());
            const size_t kk = k_value > 0 ? static_cast<size_t>(k_value) : 1;
            const int start_kind = in.in_range(0, 3);
            // With rows the data's d rows are points and its n columns features.
            if (start_kind == 0 && fit.start == "centers")
                start = fit.rows ? b.full(kk, n) : b.full(d, kk);
            if (start_kind == 0 && fit.start == "clusters") {
                std::vector<double> clusters(n);
                for (double& c : clusters) c = in.in_range(1, static_cast<int>(kk));
                start = b.keep(mexhost::make_full(n, 1, clusters));
            }
            if (start_kind == 1) start = b.full(d, kk);
            if (start_kind == 2) start = b.full(n, 1, true);
            if (start_kind == 3) start = b.any(true);
            const mxArray* weights = b.keep(mexhost::make_empty());
            const int weight_kind = in.in_range(0, 3);
            if (weight_kind == 1) weights = b.full(n, 1);
            if (weight_kind == 2) weights = b.full(in.in_range(0, 14), 1);
            if (weight_kind == 3) weights = b.any();
            args = {data, k, options, start, weights};
            if (mode == 6 && in.flag()) args.push_back(b.any());
        }
    }
    mexhost::call_options options;
    if (in.byte() >= 224) options.fail_allocation = in.in_range(1, 6);

    mexhost::call_result r;
    try {
        r = module.call(nlhs, args, options);
    } catch (const mexhost::mex_error& e) {
        check_error(e);
        return 0;
    }
    // host_fault (a broken host rule) is not caught: libFuzzer reports it.

    if (args.size() == 1) {
        // The check of values: a real double matrix, and the place of its
        // first Inf or NaN (its column when sparse), from 1, or 0.
        const mxArray* a = args[0];
        if (!mxIsDouble(a) || mxIsComplex(a))
            finding("a check of values of the wrong class accepted");
        if (nlhs > 2) finding("more than two outputs of a check of values");
        const size_t count = mxIsSparse(a) ? mxGetJc(a)[mxGetN(a)] : mxGetNumberOfElements(a);
        double want = 0;
        for (size_t t = 0; t < count && want == 0; ++t) {
            if (std::isfinite(mxGetPr(a)[t])) continue;
            want = static_cast<double>(t + 1);
            if (mxIsSparse(a)) {
                size_t column = 0;
                while (mxGetJc(a)[column + 1] <= t) ++column;
                want = static_cast<double>(column + 1);
            }
        }
        const mxArray* place = r.outputs.empty() ? nullptr : r.outputs[0].get();
        expect_shape(place, 1, 1, "place");
        if (mexhost::values(place)[0] != want) finding("a check of values gave the wrong place");
        return 0;
    }
    if (args.size() != 3 && args.size() != 5) finding("a call of 3 or 5 arguments accepted");
    if (options.fail_allocation != 0 && r.allocations >= options.fail_allocation)
        finding("a failed allocation went unnoticed");
    if (huge) finding("sizes beyond the 32-bit counts accepted");
    data = args[0];
    if (!mxIsDouble(data) || mxIsComplex(data)) finding("data of the wrong class accepted");
    // X's rows are the points, and the centers k by d, when the call says
    // so (the second COSINE flag of an assignment, OPTIONS.pointsasrows of
    // a fit), full or sparse.
    bool rows = false;
    if (args.size() == 3 && mxGetNumberOfElements(args[2]) == 2)
        rows = mexhost::values(args[2]).at(1) != 0.0;
    if (args.size() == 5 && mxIsStruct(args[2])) {
        const mxArray* flag = mexhost::field(args[2], "pointsasrows");
        rows = flag != nullptr && mexhost::values(flag).at(0) != 0.0;
    }
    const size_t points = rows ? mxGetM(data) : mxGetN(data);
    const size_t features = rows ? mxGetN(data) : mxGetM(data);
    const size_t values_held =
        mxIsSparse(data) ? mxGetJc(data)[mxGetN(data)] : mxGetNumberOfElements(data);
    for (size_t t = 0; t < values_held; ++t)
        if (!std::isfinite(mxGetPr(data)[t])) finding("data that is not finite accepted");

    if (args.size() == 3) {
        if (nlhs > 2) finding("more than two outputs of an assignment");
        const size_t k = rows ? mxGetM(args[1]) : mxGetN(args[1]);
        expect_shape(r.outputs[0].get(), points, 1, "idx");
        for (double v : mexhost::values(r.outputs[0].get()))
            if (!(v >= 1 && v <= static_cast<double>(k) && v == std::floor(v)))
                finding("an assigned cluster out of range");
        if (nlhs >= 2) {
            expect_shape(r.outputs[1].get(), points, 1, "dist");
            for (double v : mexhost::values(r.outputs[1].get()))
                if (v < 0) finding("a negative distance");
        }
        return 0;
    }

    if (nlhs > 5) finding("more than five outputs of a fit");
    if (!fit.all_fields || !mxIsStruct(args[2])) finding("options without every field accepted");
    // k, when a full double, was a whole number from 1 to n.
    double k = static_cast<double>(points);
    if (mxIsDouble(args[1]) && !mxIsSparse(args[1])) {
        k = mexhost::values(args[1]).at(0);
        if (!(k >= 1 && k <= static_cast<double>(points) && k == std::floor(k)))
            finding("a k out of range accepted");
    }
    const mxArray* idx = r.outputs[0].get();
    expect_shape(idx, points, 1, "idx");
    size_t kept = static_cast<size_t>(k);
    const mxArray* want_c = mexhost::field(args[2], "wantcenters");
    if (nlhs >= 2 && want_c != nullptr && mexhost::values(want_c).at(0) == 0.0) {
        expect_shape(r.outputs[1].get(), 0, 0, "C left out");
        // The clusters kept, without C to tell: as many as sums.
        const mxArray* sumd = nlhs >= 3 ? r.outputs[2].get() : nullptr;
        if (sumd != nullptr && mxGetM(sumd) <= kept) kept = mxGetM(sumd);
    } else if (nlhs >= 2) {
        const mxArray* c = r.outputs[1].get();
        const size_t c_features = c == nullptr ? 0 : rows ? mxGetN(c) : mxGetM(c);
        const size_t c_count = c == nullptr ? 0 : rows ? mxGetM(c) : mxGetN(c);
        if (c == nullptr || c_features != features || c_count > kept)
            finding("C has the wrong shape");
        kept = c_count;
    }
    for (double v : mexhost::values(idx))
        if (!(v >= 1 && v <= static_cast<double>(kept) && v == std::floor(v)))
            finding("a cluster out of range");
    if (nlhs >= 3) expect_shape(r.outputs[2].get(), kept, 1, "sumd");
    if (nlhs >= 4) {
        const mxArray* distances = r.outputs[3].get();
        if (distances == nullptr || mxGetM(distances) != points ||
            (mxGetN(distances) != kept && mxGetN(distances) != 0))
            finding("D has the wrong shape");
        for (double v : mexhost::values(distances))
            if (v < 0) finding("a negative distance in D");
    }
    if (nlhs >= 5) {
        const mxArray* info = r.outputs[4].get();
        if (info == nullptr || !mxIsStruct(info)) finding("info is not a struct");
        for (const char* field : {"iterations", "converged", "loss", "replicate", "totals", "seed"})
            if (mexhost::field(info, field) == nullptr) finding("info lacks a field");
    }
    return 0;
}
