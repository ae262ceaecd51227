// Fuzz target: calls of the Prediction module through the stand-in host.
//
// Each input is one call: X of any small shape (or reporting sizes beyond
// the 32-bit counts), weight vectors of the right length, too short or too
// long, numiter small, NaN, infinite or out of range, arguments of any class
// and count. The module must either raise an error with an identifier of its
// own before printing anything, or print one line per experiment and the
// closing line and return the mean, keeping the harness's rules.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gateway_args.h"
#include "loader_reference.h"

namespace {

// Lines of the form "<prefix><number><rest>", counted.
int count_lines(const std::string& text, const std::string& prefix) {
    int count = 0;
    for (size_t at = 0; (at = text.find(prefix, at)) != std::string::npos; at += prefix.size())
        ++count;
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    static mexhost::module module(MEX_MODULE_PATH("Prediction"));
    fuzz_input in(bytes, size);
    fuzzargs::builder b(in);

    const int nlhs = in.in_range(0, 2);
    const int mode = in.in_range(0, 5);
    std::vector<const mxArray*> args;
    bool must_refuse = false;
    if (mode == 0) {
        const int nrhs = in.in_range(0, 5);
        for (int i = 0; i < nrhs; ++i) args.push_back(b.any(i == 2));
    } else {
        const size_t d = static_cast<size_t>(in.in_range(0, 8));
        const size_t n = static_cast<size_t>(in.in_range(0, 8));
        const mxArray* x = b.full(d, n);
        size_t length = d;
        const uint8_t c = in.byte();
        if (c >= 192) length = static_cast<size_t>(in.in_range(0, 10));
        const mxArray* w = in.flag() ? b.full(length, 1) : b.full(1, length);
        const mxArray* numiter = b.keep(mexhost::make_scalar(fuzzargs::count_value(in)));
        if (mode == 1) {
            // Sizes a module must refuse, the data staying small: more than
            // 2^31 - 1 rows or columns, or more than 2^31 elements.
            static const uint64_t shapes[][2] = {{uint64_t{1} << 31, 1},
                                                 {1, uint64_t{1} << 31},
                                                 {65536, 32769},
                                                 {uint64_t{1} << 32, 0},
                                                 {0, uint64_t{1} << 32},
                                                 {(uint64_t{1} << 32) + 2, 1},
                                                 {uint64_t{1} << 16, uint64_t{1} << 16},
                                                 {3, 715827883}};
            const auto& s = shapes[in.in_range(0, 7)];
            b.with_size(x, s[0], s[1]);
            must_refuse = true;
        }
        if (mode == 2) x = b.any();
        if (mode == 3) w = b.any();
        if (mode == 4) numiter = b.any(true);
        args = {x, w, numiter};
        if (in.flag()) args.push_back(b.any());
    }

    mexhost::call_result r;
    try {
        r = module.call(nlhs, args);
    } catch (const mexhost::mex_error& e) {
        if (e.id.rfind("VT:", 0) != 0 || e.message.empty())
            finding("error without the module's identifier: " + e.id + " " + e.message);
        if (!e.printed.empty()) finding("an error after printing: " + e.id);
        return 0;
    }
    if (must_refuse) finding("sizes beyond the 32-bit counts accepted");
    if (args.size() < 3) finding("fewer than three arguments accepted");

    const mxArray* x = args[0];
    const mxArray* w = args[1];
    if (!mxIsDouble(x) || mxIsSparse(x) || mxIsComplex(x)) finding("X of the wrong class accepted");
    if (!mxIsDouble(w) || mxIsSparse(w) || mxIsComplex(w)) finding("w of the wrong class accepted");
    if (mxGetNumberOfElements(w) < mxGetM(x)) finding("a short weight vector accepted");

    const mxArray* mean = r.outputs[0].get();
    if (mean == nullptr || !mxIsDouble(mean) || mxGetNumberOfElements(mean) != 1)
        finding("the mean is not a scalar");
    const double v = std::trunc(mxGetScalar(args[2]));
    const int expected = v >= 1.0 && v < 2147483648.0 ? static_cast<int>(v) : 0;
    if (count_lines(r.printed, "Prediction Time: ") != expected)
        finding("not one line per experiment");
    if (count_lines(r.printed, "Mean Prediction Time is: ") != 1) finding("no closing line");
    return 0;
}
