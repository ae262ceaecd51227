// Sizes beyond the 32-bit counts of the kernels, refused through the stand-in
// host without the memory they describe. A sparse matrix with a huge row
// count is cheap to make for real; a stored-entry count or a dense shape that
// large is faked by setting the size on the host's record of a small array.
// A module that reads the data of such an array before refusing it reads
// beyond what exists, which the sanitizer and valgrind runs report.
//
// Each refusal must come before anything is created, and a correct call
// right after it must give exactly the result it gave before.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host_state.h"
#include "mex_harness.h"

namespace {

using mexhost::array;

struct refusal {
    const char* what;
    std::function<std::vector<array>()> make;  // the arguments of the call
    const char* id;
    std::string message;
};

// Calls `module` with each refused call in turn; after each, `correct`
// must give the outputs it gave first.
void expect_refusals(mexhost::module& module, int nlhs, const std::vector<refusal>& refusals,
                     const std::vector<const mxArray*>& correct) {
    const mexhost::call_result first = module.call(nlhs, correct);
    for (const refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        const std::vector<array> args = r.make();
        std::vector<const mxArray*> raw;
        for (const array& a : args) raw.push_back(a.get());
        try {
            module.call(nlhs, raw);
            ADD_FAILURE() << "accepted";
        } catch (const mexhost::mex_error& e) {
            EXPECT_EQ(e.id, r.id);
            EXPECT_EQ(e.message, r.message);
            EXPECT_EQ(e.printed, "");
            EXPECT_EQ(e.arrays_created, 0);
            EXPECT_TRUE(e.faults.empty());
        }
        const mexhost::call_result again = module.call(nlhs, correct);
        ASSERT_EQ(again.outputs.size(), first.outputs.size());
        for (size_t s = 0; s < first.outputs.size(); ++s)
            EXPECT_EQ(mexhost::values(again.outputs[s].get()),
                      mexhost::values(first.outputs[s].get()));
    }
}

std::vector<array> args_of(array a, array b, array c) {
    std::vector<array> v;
    v.push_back(std::move(a));
    v.push_back(std::move(b));
    v.push_back(std::move(c));
    return v;
}

// A sparse 2-by-3 matrix whose last column start claims `stored` entries.
array claiming_stored(uint64_t stored) {
    array a = mexhost::make_sparse(2, 3, {0, 1, 2, 2}, {0, 1}, {1.0, 2.0});
    a->jc[3] = stored;
    return a;
}

// A full double matrix reporting m by n, holding `held` values.
array claiming_shape(uint64_t m, uint64_t n, size_t held) {
    array a = mexhost::make_full(held, 1, std::vector<double>(held, 1.0));
    a->m = m;
    a->n = n;
    return a;
}

const uint64_t two_31 = uint64_t{1} << 31;
const uint64_t two_32 = uint64_t{1} << 32;

TEST(HugeSizes, SparseclusterRefusesRowsAndStoredEntriesBeyond32Bits) {
    mexhost::module sc(MEX_MODULE_PATH("sparsecluster"));
    const std::string too_large = "DATA must have fewer than 2^31 rows, columns and nonzeros.";
    const std::vector<refusal> refusals = {
        // 2^32 + 1 rows would pass for 1 row if narrowed.
        {"2^32 + 1 rows",
         [] {
             return args_of(mexhost::make_sparse(two_32 + 1, 3, {0, 1, 1, 2}, {0, 7}, {1.0, 2.0}),
                            mexhost::make_scalar(2), mexhost::make_scalar(5));
         },
         "sparsecluster:tooLarge", too_large},
        {"2^31 stored entries",
         [] {
             return args_of(claiming_stored(two_31), mexhost::make_scalar(2),
                            mexhost::make_scalar(5));
         },
         "sparsecluster:tooLarge", too_large},
        {"2^32 + 2 stored entries",
         [] {
             return args_of(claiming_stored(two_32 + 2), mexhost::make_scalar(2),
                            mexhost::make_scalar(5));
         },
         "sparsecluster:tooLarge", too_large},
    };
    array data = mexhost::make_sparse(2, 3, {0, 1, 2, 3}, {0, 1, 0}, {1.0, 2.0, 4.0});
    array k = mexhost::make_scalar(2), maxiter = mexhost::make_scalar(5);
    expect_refusals(sc, 3, refusals, {data.get(), k.get(), maxiter.get()});
}

TEST(HugeSizes, TreerouteRefusesStoredEntriesAndHyperplanesBeyond32Bits) {
    mexhost::module tr(MEX_MODULE_PATH("treeroute"));
    const std::string data_size =
        "DATA must have fewer than 2^31 - 1 rows and fewer than 2^31 columns and stored entries.";
    const std::vector<refusal> refusals = {
        {"2^31 stored entries",
         [] {
             return args_of(claiming_stored(two_31), mexhost::make_scalar(1),
                            mexhost::make_full(3, 1, {1, 0, 0}));
         },
         "treeroute:size", data_size},
        // 2^29 + 1 rows by 7 columns: more than 2^31 hyperplane values, in a
        // matrix whose shape matches data of 2^29 rows and k = 3.
        {"(d + 1) * (2^k - 1) beyond 2^31",
         [] {
             return args_of(mexhost::make_sparse(uint64_t{1} << 29, 3, {0, 1, 1, 2}, {0, 5},
                                                 {1.0, 2.0}),
                            mexhost::make_scalar(3), claiming_shape((uint64_t{1} << 29) + 1, 7, 7));
         },
         "treeroute:size", "HYPERPLANES (536870913 by 7) must have fewer than 2^31 elements."},
    };
    array data = mexhost::make_sparse(2, 4, {0, 2, 4, 4, 5}, {0, 1, 0, 1, 1}, {1, 2, -1, 3, -2});
    array k = mexhost::make_scalar(2);
    array H = mexhost::make_full(3, 3, {1, 0, 0.5, 0, 1, 0, 0, 0, -1});
    expect_refusals(tr, 2, refusals, {data.get(), k.get(), H.get()});
    // The worked example, so the correct call is known to be right.
    const mexhost::call_result r = tr.call(2, {data.get(), k.get(), H.get()});
    EXPECT_EQ(mexhost::values(r.outputs[0].get()), (std::vector<double>{3, 2, 1, 1}));
}

TEST(HugeSizes, PredictionRefusesShapesBeyond32Bits) {
    mexhost::module pr(MEX_MODULE_PATH("Prediction"));
    const auto size_message = [](const char* shape) {
        return std::string(
                   "Expected at most 2147483647 rows, 2147483647 columns and 2^31 elements, got ") +
               shape + ". (Arg. 1)";
    };
    const std::vector<refusal> refusals = {
        // 2^32 + 2 rows would pass for 2 rows, and w has 2 weights.
        {"2^32 + 2 rows, one column",
         [] {
             return args_of(claiming_shape(two_32 + 2, 1, 2), mexhost::make_full(1, 2, {0.5, -1}),
                            mexhost::make_scalar(1));
         },
         "VT:Size", size_message("4294967298 by 1")},
        {"one row, 2^31 columns",
         [] {
             return args_of(claiming_shape(1, two_31, 2), mexhost::make_scalar(0.5),
                            mexhost::make_scalar(1));
         },
         "VT:Size", size_message("1 by 2147483648")},
        {"3 by 715827883, 2^31 + 1 elements",
         [] {
             return args_of(claiming_shape(3, 715827883, 3), mexhost::make_full(3, 1, {1, 1, 1}),
                            mexhost::make_scalar(1));
         },
         "VT:Size", size_message("3 by 715827883")},
    };
    array x = mexhost::make_full(2, 2, {1, 2, 3, -4});
    array w = mexhost::make_full(1, 2, {0.5, -1});
    array numiter = mexhost::make_scalar(0);  // no experiment: the mean is NaN
    const std::vector<const mxArray*> correct = {x.get(), w.get(), numiter.get()};
    const mexhost::call_result first = pr.call(1, correct);
    for (const refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        const std::vector<array> args = r.make();
        try {
            pr.call(1, {args[0].get(), args[1].get(), args[2].get()});
            ADD_FAILURE() << "accepted";
        } catch (const mexhost::mex_error& e) {
            EXPECT_EQ(e.id, r.id);
            EXPECT_EQ(e.message, r.message);
            EXPECT_EQ(e.printed, "");
            EXPECT_EQ(e.arrays_created, 0);
        }
        EXPECT_EQ(pr.call(1, correct).printed, first.printed);
    }
}

}  // namespace
