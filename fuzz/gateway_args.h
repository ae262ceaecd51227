// Building module arguments from a fuzzer's bytes, for the gateway targets.
//
// The arrays are made through the stand-in host's harness, so a module sees
// exactly what it would see from a host. Besides well-formed arrays of every
// class the host knows, a target can ask for arrays that report sizes no
// test could allocate (huge_*): the sizes are set on the host's record of an
// array whose data stays small. Only sizes that a module must refuse before
// touching the data are faked that way, so reading the data of such an array
// is itself a fault (AddressSanitizer reports it).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "host_state.h"
#include "mex_harness.h"

namespace fuzzargs {

// Values that make arguments interesting: the edges of the 32-bit counts,
// non-finite values, truncation cases. No large positive count in the 32-bit
// range, which would only make a valid call run for a long time.
inline double special(fuzz_input& in) {
    static const double values[] = {0.0,
                                    -0.0,
                                    1.0,
                                    2.0,
                                    3.0,
                                    4.0,
                                    -1.0,
                                    0.5,
                                    2.9,
                                    -0.5,
                                    -2.9,
                                    1e-300,
                                    std::numeric_limits<double>::quiet_NaN(),
                                    -std::numeric_limits<double>::quiet_NaN(),
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(),
                                    2147483648.0,
                                    2147483648.5,
                                    -2147483648.0,
                                    -2147483648.9,
                                    -2147483649.0,
                                    4294967296.0,
                                    1e15,
                                    1e300,
                                    -1e300,
                                    -1e9,
                                    std::numeric_limits<double>::denorm_min(),
                                    std::numeric_limits<double>::max(),
                                    30.0,
                                    31.0,
                                    7.0};
    constexpr int count = sizeof values / sizeof values[0];
    return values[in.in_range(0, count - 1)];
}

// A data value: mostly small numbers with exact sums, sometimes special,
// sometimes any bit pattern.
inline double value(fuzz_input& in) {
    const uint8_t c = in.byte();
    if (c < 160) return static_cast<double>(static_cast<int>(c % 9) - 4) * 0.5;
    if (c < 230) return special(in);
    return in.raw_double();
}

// A value for a count argument (k, maxiter, numiter): never a large
// positive count, which a module would rightly take at its word.
inline double count_value(fuzz_input& in) {
    const uint8_t c = in.byte();
    if (c < 128) return static_cast<double>(static_cast<int>(c % 12) - 2);
    return special(in);
}

class builder {
public:
    explicit builder(fuzz_input& in) : in_(in) {}

    const mxArray* keep(mexhost::array a) {
        arrays_.push_back(std::move(a));
        return arrays_.back().get();
    }

    // A full double matrix of the given shape.
    const mxArray* full(size_t m, size_t n, bool counts = false) {
        std::vector<double> v(m * n);
        for (double& x : v) x = counts ? count_value(in_) : value(in_);
        return keep(mexhost::make_full(m, n, v));
    }

    // A well-formed sparse double matrix of the given shape: each column's
    // rows strictly increasing and below m, values possibly zero, NaN or
    // infinite (a host may store explicit zeros).
    const mxArray* sparse(size_t m, size_t n, bool counts = false) {
        std::vector<mwIndex> jc{0}, ir;
        std::vector<double> pr;
        const int density = in_.in_range(0, 4);
        for (size_t c = 0; c < n; ++c) {
            for (size_t r = 0; r < m; ++r) {
                if (in_.in_range(0, 3) < density) {
                    ir.push_back(r);
                    pr.push_back(counts ? count_value(in_) : value(in_));
                }
            }
            jc.push_back(ir.size());
        }
        return keep(mexhost::make_sparse(m, n, jc, ir, pr));
    }

    // Any array the host knows, of a small shape: every class, full and
    // sparse, real and complex, empty ones included.
    const mxArray* any(bool counts = false) {
        const size_t m = static_cast<size_t>(in_.in_range(0, 4));
        const size_t n = static_cast<size_t>(in_.in_range(0, 4));
        const size_t e = m * n;
        auto vals = [&] {
            std::vector<double> v(e);
            for (double& x : v) x = counts ? count_value(in_) : value(in_);
            return v;
        };
        switch (in_.in_range(0, 12)) {
            case 0: return keep(mexhost::make_scalar(counts ? count_value(in_) : value(in_)));
            case 1: return full(m, n, counts);
            case 2: return keep(mexhost::make_empty());
            case 3: return sparse(m, n, counts);
            case 4: return keep(mexhost::make_sparse_logical(m, n, vals()));
            case 5: return keep(mexhost::make_complex(m, n, vals(), vals(), in_.flag()));
            case 6: {
                std::vector<float> f(e);
                for (float& x : f) {
                    const double c = count_value(in_);
                    x = std::fabs(c) <= 3.4e38 || !std::isfinite(c) ? static_cast<float>(c) : 0.0f;
                }
                return keep(mexhost::make_single(m, n, f));
            }
            case 7: {
                std::vector<bool> b(e);
                for (size_t i = 0; i < e; ++i) b[i] = in_.flag();
                return keep(mexhost::make_logical(m, n, b));
            }
            case 8: {
                std::vector<int32_t> v(e);
                for (int32_t& x : v) {
                    const double c = count_value(in_);
                    x = c > -2147483649.0 && c < 2147483648.0 ? static_cast<int32_t>(c)
                                                              : std::numeric_limits<int32_t>::min();
                }
                return keep(mexhost::make_int32(m, n, v));
            }
            case 9: {
                std::string s;
                for (size_t i = 0; i < e; ++i) s += static_cast<char>('0' + in_.in_range(0, 9));
                return keep(mexhost::make_char(s));
            }
            case 10: return with_class(full(m, n), mxCELL_CLASS);
            case 11: return with_class(full(m, n), mxSTRUCT_CLASS);
            default: return with_class(full(m, n), mxUINT8_CLASS);
        }
    }

    // A size a module must refuse: beyond the signed 32-bit counts.
    uint64_t huge_size() {
        static const uint64_t sizes[] = {uint64_t{1} << 31, (uint64_t{1} << 31) + 1,
                                         uint64_t{1} << 32, (uint64_t{1} << 32) + 3,
                                         uint64_t{1} << 40, uint64_t{1} << 63};
        return sizes[in_.in_range(0, 5)];
    }

    // The array `a` (made here) reporting m rows and n columns while its
    // data stays as it was.
    const mxArray* with_size(const mxArray* a, uint64_t m, uint64_t n) {
        mxArray* w = const_cast<mxArray*>(a);
        w->m = m;
        w->n = n;
        return a;
    }

    // A sparse array whose last column start reports `stored` entries while
    // only the real ones exist.
    const mxArray* with_stored_count(const mxArray* a, uint64_t stored) {
        mxArray* w = const_cast<mxArray*>(a);
        if (w->n > 0) w->jc[w->n] = stored;
        return a;
    }

private:
    const mxArray* with_class(const mxArray* a, mxClassID id) {
        const_cast<mxArray*>(a)->class_id = id;
        return a;
    }

    fuzz_input& in_;
    std::vector<mexhost::array> arrays_;
};

// Two doubles equal bit for bit, or both NaN.
inline bool same(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    uint64_t x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x == y;
}

inline bool is_empty_double(const mxArray* a) {
    return a != nullptr && mxIsDouble(a) && !mxIsSparse(a) && mxGetM(a) == 0 && mxGetN(a) == 0;
}

}  // namespace fuzzargs
