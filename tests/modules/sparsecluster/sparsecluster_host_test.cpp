// sparsecluster through the stand-in host: the real module file, loaded and
// called as the host calls it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bits.h"
#include "host_interrupt.h"
#include "kmeans_reference.h"
#include "mex_harness.h"
#include "module_test.h"
#include "print_capture.h"
#include "random_dense.h"
#include "usage_texts.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return bits_of(a) == bits_of(b);
}

// What the reference loop prints.
std::string& reference_printed = print_capture<>::text;
constexpr reference_print_fn capture_reference = &print_capture<>::print;

// The value on the last "Loss: " line printed, as text.
std::string last_printed_loss(const std::string& printed) {
    const size_t at = printed.rfind("Loss: ");
    if (at == std::string::npos) return "";
    return printed.substr(at + 6, printed.find('\n', at) - at - 6);
}

// A loss as the kernel prints it.
std::string printed_form(double loss) {
    char text[64];
    std::snprintf(text, sizeof text, "%lf", loss);
    return text;
}

class Sparsecluster : public module_test {
protected:
    Sparsecluster() : module_test(MEX_MODULE_PATH("sparsecluster"), 3) {}
};

TEST_F(Sparsecluster, WrongArgumentCountPrintsUsageAndGivesEmptyOutputs) {
    mexhost::array a = mexhost::make_scalar(1);
    const std::vector<std::vector<const mxArray*>> arg_lists = {
        {}, {a.get()}, {a.get(), a.get()}, {a.get(), a.get(), a.get(), a.get(), a.get()}};
    for (const auto& args : arg_lists) {
        for (int nlhs : {0, 1, 2, 3}) {
            SCOPED_TRACE(std::to_string(args.size()) + " arguments, " + std::to_string(nlhs) +
                         " outputs");
            // call() fails on a slot written beyond those requested, so slot
            // 2 is proven untouched for nlhs < 2.
            const mexhost::call_result r = call(nlhs, args);
            EXPECT_EQ(r.printed, usage_text::sparsecluster);
            for (int s = 0; s < (nlhs > 1 ? 2 : 1); ++s) {
                ASSERT_TRUE(r.outputs[s]) << "slot " << s + 1;
                EXPECT_TRUE(mxIsDouble(r.outputs[s].get()) && !mxIsComplex(r.outputs[s].get()));
                EXPECT_EQ(mxGetM(r.outputs[s].get()), 0u);
                EXPECT_EQ(mxGetN(r.outputs[s].get()), 0u);
            }
            if (nlhs == 3) {
                EXPECT_FALSE(r.outputs[2]);
            }
        }
    }
}

// Two groups on a line, one point without stored entries: whatever the
// initial draws, the run ends with {0, (0,1)} and {10, 11}, centers (0, 0.5)
// and (10.5, 0) and loss 4 * 0.25.
TEST_F(Sparsecluster, HandCheckedCall) {
    mexhost::array data = mexhost::make_sparse_from_dense(2, 4, {0, 0, 0, 1, 10, 0, 11, 0});
    mexhost::array k = mexhost::make_scalar(2);
    mexhost::array maxiter = mexhost::make_scalar(20);
    const mexhost::call_result r = call(3, {data.get(), k.get(), maxiter.get()});

    const std::vector<double> idx = mexhost::values(r.outputs[0].get());
    ASSERT_EQ(mxGetN(r.outputs[0].get()), 1u);
    ASSERT_EQ(idx.size(), 4u);
    EXPECT_EQ(idx[0], idx[1]);
    EXPECT_EQ(idx[2], idx[3]);
    ASSERT_NE(idx[0], idx[2]);
    EXPECT_TRUE((idx[0] == 1 || idx[0] == 2) && (idx[2] == 1 || idx[2] == 2));

    ASSERT_EQ(mxGetM(r.outputs[1].get()), 2u);
    ASSERT_EQ(mxGetN(r.outputs[1].get()), 2u);
    const std::vector<double> centers = mexhost::values(r.outputs[1].get());
    const size_t near = static_cast<size_t>(idx[0]) - 1;
    const size_t far = static_cast<size_t>(idx[2]) - 1;
    EXPECT_THAT(std::vector<double>(centers.begin() + 2 * near, centers.begin() + 2 * near + 2),
                ElementsAre(0.0, 0.5));
    EXPECT_THAT(std::vector<double>(centers.begin() + 2 * far, centers.begin() + 2 * far + 2),
                ElementsAre(10.5, 0.0));

    EXPECT_THAT(mexhost::values(r.outputs[2].get()), ElementsAre(1.0));
    EXPECT_EQ(last_printed_loss(r.printed), "1.000000");
    EXPECT_THAT(r.printed, HasSubstr("iter 0\nLoss: "));
}

// The gateway hands the kernel's results over unchanged: idx is the
// assignment plus 1, the centers and the loss are bit for bit those of the
// reference loop, and so are the printed lines.
TEST_F(Sparsecluster, GivesTheKernelResults) {
    struct run_case {
        size_t d, n;
        int k, maxiter;
        bool weighted;
    };
    for (const run_case& c : {run_case{30, 120, 6, 25, false}, run_case{30, 120, 6, 25, true},
                              run_case{10, 15, 15, 8, false}, run_case{0, 5, 2, 3, true}}) {
        SCOPED_TRACE(std::to_string(c.n) + " points, k " + std::to_string(c.k));
        const std::vector<double> dense = random_dense(c.d, c.n, 0.2, 5);
        mexhost::array data = mexhost::make_sparse_from_dense(c.d, c.n, dense);
        mexhost::array k = mexhost::make_scalar(c.k);
        mexhost::array maxiter = mexhost::make_scalar(c.maxiter);
        std::vector<double> w(c.n);
        std::mt19937 gen(17);
        for (double& x : w) x = std::uniform_real_distribution<double>(0.0, 3.0)(gen);
        mexhost::array weight = mexhost::make_full(c.n, 1, w);
        std::vector<const mxArray*> args = {data.get(), k.get(), maxiter.get()};
        if (c.weighted) args.push_back(weight.get());
        const mexhost::call_result r = call(3, args);

        reference_printed.clear();
        const sparse_columns view{static_cast<int32_t>(c.d), static_cast<int32_t>(c.n),
                                  mxGetJc(data.get()), mxGetIr(data.get()), mxGetPr(data.get())};
        std::vector<int32_t> assignment(c.n);
        std::vector<double> centers(c.d * c.k);
        std::srand(0);
        const double loss = reference_kmeans(view, c.k, c.maxiter, c.weighted ? w.data() : nullptr,
                                             assignment.data(), centers.data(), capture_reference);
        std::vector<double> idx;
        for (int32_t a : assignment) idx.push_back(a + 1.0);

        EXPECT_EQ(r.printed, reference_printed);
        EXPECT_EQ(mexhost::values(r.outputs[0].get()), idx);
        EXPECT_TRUE(same_bits(mexhost::values(r.outputs[1].get()), centers));
        EXPECT_TRUE(same_bits(mexhost::values(r.outputs[2].get()), {loss}));
        EXPECT_EQ(printed_form(mexhost::values(r.outputs[2].get())[0]),
                  last_printed_loss(r.printed));
    }
}

TEST_F(Sparsecluster, OutputSlotsFollowTheRequestedCount) {
    mexhost::array data = mexhost::make_sparse_from_dense(20, 60, random_dense(20, 60, 0.3, 8));
    mexhost::array k = mexhost::make_scalar(4);
    mexhost::array maxiter = mexhost::make_scalar(30);
    const std::vector<const mxArray*> args = {data.get(), k.get(), maxiter.get()};
    const mexhost::call_result full = call(3, args);
    for (int nlhs : {0, 1, 2}) {
        SCOPED_TRACE(std::to_string(nlhs) + " outputs");
        const mexhost::call_result r = call(nlhs, args);
        ASSERT_EQ(r.outputs.size(), nlhs < 2 ? 1u : 2u);
        EXPECT_EQ(r.printed, full.printed);
        EXPECT_EQ(mexhost::values(r.outputs[0].get()), mexhost::values(full.outputs[0].get()));
        if (nlhs == 2) {
            EXPECT_TRUE(same_bits(mexhost::values(r.outputs[1].get()),
                                  mexhost::values(full.outputs[1].get())));
        }
        // The centers matrix is created on every call; unstored, the host
        // reclaims it.
        EXPECT_EQ(r.reclaimed, nlhs < 2 ? 1 : 0);
    }
}

TEST_F(Sparsecluster, RepeatsFromCallToCall) {
    mexhost::array data = mexhost::make_sparse_from_dense(15, 50, random_dense(15, 50, 0.3, 2));
    mexhost::array k = mexhost::make_scalar(5);
    mexhost::array maxiter = mexhost::make_scalar(40);
    const std::vector<const mxArray*> args = {data.get(), k.get(), maxiter.get()};
    const mexhost::call_result first = call(3, args);
    std::srand(77);
    for (int i = 0; i < 5; ++i) std::rand();
    const mexhost::call_result second = call(3, args);
    EXPECT_EQ(second.printed, first.printed);
    for (int s = 0; s < 3; ++s)
        EXPECT_TRUE(same_bits(mexhost::values(second.outputs[s].get()),
                              mexhost::values(first.outputs[s].get())));
}

TEST_F(Sparsecluster, WeightsOfOneGiveTheUnweightedCall) {
    mexhost::array data = mexhost::make_sparse_from_dense(12, 40, random_dense(12, 40, 0.4, 4));
    mexhost::array k = mexhost::make_scalar(3);
    mexhost::array maxiter = mexhost::make_scalar(50);
    mexhost::array ones = mexhost::make_full(40, 1, std::vector<double>(40, 1.0));
    const mexhost::call_result plain = call(3, {data.get(), k.get(), maxiter.get()});
    const mexhost::call_result weighted = call(3, {data.get(), k.get(), maxiter.get(), ones.get()});
    EXPECT_EQ(weighted.printed, plain.printed);
    for (int s = 0; s < 3; ++s)
        EXPECT_TRUE(same_bits(mexhost::values(weighted.outputs[s].get()),
                              mexhost::values(plain.outputs[s].get())));
}

TEST_F(Sparsecluster, CountsAreTruncatedTowardZero) {
    mexhost::array data = mexhost::make_sparse_from_dense(10, 80, random_dense(10, 80, 0.5, 6));
    auto run = [&](double k, double maxiter) {
        mexhost::array k_arg = mexhost::make_scalar(k);
        mexhost::array maxiter_arg = mexhost::make_scalar(maxiter);
        return call(2, {data.get(), k_arg.get(), maxiter_arg.get()});
    };
    const mexhost::call_result truncated = run(2.9, 3.7);
    const mexhost::call_result whole = run(2, 3);
    EXPECT_EQ(mxGetN(truncated.outputs[1].get()), 2u);
    EXPECT_EQ(truncated.printed, whole.printed);
    EXPECT_THAT(truncated.printed, HasSubstr("iter 2\n"));  // this data needs more than 3
    EXPECT_EQ(mexhost::values(truncated.outputs[0].get()), mexhost::values(whole.outputs[0].get()));
}

TEST_F(Sparsecluster, NoIterationsGiveTheInitialDrawsAndANaNLoss) {
    mexhost::array data = mexhost::make_sparse_from_dense(3, 4, random_dense(3, 4, 0.7, 1));
    mexhost::array k = mexhost::make_scalar(4);
    std::srand(0);
    std::vector<double> drawn;
    for (int i = 0; i < 4; ++i) drawn.push_back(std::rand() % 4 + 1.0);
    for (double maxiter : {0.0, -2.0}) {
        mexhost::array maxiter_arg = mexhost::make_scalar(maxiter);
        const mexhost::call_result r = call(3, {data.get(), k.get(), maxiter_arg.get()});
        EXPECT_EQ(r.printed, "");
        EXPECT_EQ(mexhost::values(r.outputs[0].get()), drawn);
        EXPECT_TRUE(std::isnan(mexhost::values(r.outputs[2].get())[0]));
    }
}

TEST_F(Sparsecluster, InvalidArgumentsRaiseErrorsBeforeAnythingIsCreated) {
    using mexhost::make_scalar;
    mexhost::array data = mexhost::make_sparse_from_dense(2, 3, {1, 0, 0, 2, 3, 3});
    mexhost::array empty_columns = mexhost::make_sparse(2, 0, {0}, {}, {});
    mexhost::array k = make_scalar(2);
    mexhost::array maxiter = make_scalar(5);
    mexhost::array weight = mexhost::make_full(3, 1, {1, 1, 1});

    mexhost::array full = mexhost::make_full(2, 3, {1, 0, 0, 2, 3, 3});
    mexhost::array logical = mexhost::make_sparse_logical(2, 3, {1, 0, 0, 1, 1, 1});
    mexhost::array complex_data =
        mexhost::make_complex(2, 3, {1, 0, 0, 2, 3, 3}, {0, 0, 0, 1, 0, 0}, true);
    mexhost::array single = mexhost::make_single(1, 1, {2.0f});
    mexhost::array text = mexhost::make_char("2");
    mexhost::array empty = mexhost::make_empty();
    mexhost::array complex_k = mexhost::make_complex(1, 1, {2}, {1});
    mexhost::array zero = make_scalar(0), four = make_scalar(4), half = make_scalar(0.5),
                   minus = make_scalar(-1), not_a_number = make_scalar(nan),
                   infinite = make_scalar(inf), huge = make_scalar(3e9),
                   minus_huge = make_scalar(-3e9);
    // Sizes beyond the 32-bit counts, cheap to make as sparse matrices with
    // few columns: 2^31 rows, and 2^30 rows whose centers for k = 2 would
    // hold 2^31 elements.
    mexhost::array too_many_rows = mexhost::make_sparse(size_t{1} << 31, 3, {0, 1, 1, 1}, {5}, {1});
    mexhost::array tall = mexhost::make_sparse(size_t{1} << 30, 3, {0, 1, 1, 1}, {5}, {1});
    mexhost::array short_weight = mexhost::make_full(2, 1, {1, 1});
    mexhost::array sparse_weight = mexhost::make_sparse_from_dense(3, 1, {1, 1, 1});
    mexhost::array single_weight = mexhost::make_single(3, 1, {1, 1, 1});
    mexhost::array complex_weight = mexhost::make_complex(3, 1, {1, 1, 1}, {0, 1, 0});
    // Values the clustering cannot use, in the data or the first n weights.
    mexhost::array nan_data = mexhost::make_sparse_from_dense(2, 3, {1, 0, 0, nan, 3, 3});
    mexhost::array inf_data = mexhost::make_sparse_from_dense(2, 3, {1, 0, 0, 2, inf, 3});
    mexhost::array minus_inf_data = mexhost::make_sparse_from_dense(2, 3, {-inf, 0, 0, 2, 3, 3});
    // Six stored values, the one infinity the last: past the check's blocks of four.
    mexhost::array last_inf_data = mexhost::make_sparse_from_dense(2, 3, {1, 2, 3, 4, 5, inf});
    mexhost::array nan_weight = mexhost::make_full(3, 1, {1, nan, 1});
    mexhost::array inf_weight = mexhost::make_full(3, 1, {1, 1, inf});
    mexhost::array minus_inf_weight = mexhost::make_full(3, 1, {-inf, 1, 1});
    mexhost::array negative_weight = mexhost::make_full(3, 1, {1, -1, 1});
    mexhost::array zero_weight = mexhost::make_full(4, 1, {0, 0, 0, 5});  // the 4th is not read
    // A count is one number: no vector, even one whose first element is fine.
    mexhost::array k_vector = mexhost::make_full(1, 2, {2, 2});
    mexhost::array sparse_k_vector = mexhost::make_sparse_from_dense(1, 2, {0, 2});

    struct bad_call {
        std::vector<const mxArray*> args;
        const char* id;
    };
    const bad_call cases[] = {
        {{full.get(), k.get(), maxiter.get()}, "sparsecluster:badData"},
        {{logical.get(), k.get(), maxiter.get()}, "sparsecluster:badData"},
        {{complex_data.get(), k.get(), maxiter.get()}, "sparsecluster:badData"},
        {{text.get(), k.get(), maxiter.get()}, "sparsecluster:badData"},
        {{data.get(), zero.get(), maxiter.get()}, "sparsecluster:badK"},
        {{data.get(), half.get(), maxiter.get()}, "sparsecluster:badK"},
        {{data.get(), four.get(), maxiter.get()}, "sparsecluster:badK"},
        {{data.get(), minus.get(), maxiter.get()}, "sparsecluster:badK"},
        {{data.get(), not_a_number.get(), maxiter.get()}, "sparsecluster:badK"},
        {{data.get(), infinite.get(), maxiter.get()}, "sparsecluster:badK"},
        {{data.get(), huge.get(), maxiter.get()}, "sparsecluster:badK"},
        {{data.get(), text.get(), maxiter.get()}, "sparsecluster:badK"},
        {{data.get(), empty.get(), maxiter.get()}, "sparsecluster:badK"},
        {{data.get(), complex_k.get(), maxiter.get()}, "sparsecluster:badK"},
        {{empty_columns.get(), k.get(), maxiter.get()}, "sparsecluster:badK"},
        {{too_many_rows.get(), k.get(), maxiter.get()}, "sparsecluster:tooLarge"},
        {{tall.get(), k.get(), maxiter.get()}, "sparsecluster:tooLarge"},
        {{data.get(), k.get(), not_a_number.get()}, "sparsecluster:badMaxiter"},
        {{data.get(), k.get(), infinite.get()}, "sparsecluster:badMaxiter"},
        {{data.get(), k.get(), huge.get()}, "sparsecluster:badMaxiter"},
        {{data.get(), k.get(), minus_huge.get()}, "sparsecluster:badMaxiter"},
        {{data.get(), k.get(), text.get()}, "sparsecluster:badMaxiter"},
        {{data.get(), k.get(), maxiter.get(), short_weight.get()}, "sparsecluster:badWeight"},
        {{data.get(), k.get(), maxiter.get(), sparse_weight.get()}, "sparsecluster:badWeight"},
        {{data.get(), k.get(), maxiter.get(), single_weight.get()}, "sparsecluster:badWeight"},
        {{data.get(), k.get(), maxiter.get(), complex_weight.get()}, "sparsecluster:badWeight"},
        {{data.get(), k.get(), maxiter.get(), text.get()}, "sparsecluster:badWeight"},
        {{nan_data.get(), k.get(), maxiter.get()}, "sparsecluster:badData"},
        {{inf_data.get(), k.get(), maxiter.get()}, "sparsecluster:badData"},
        {{minus_inf_data.get(), k.get(), maxiter.get()}, "sparsecluster:badData"},
        {{last_inf_data.get(), k.get(), maxiter.get()}, "sparsecluster:badData"},
        {{data.get(), k.get(), maxiter.get(), nan_weight.get()}, "sparsecluster:badWeight"},
        {{data.get(), k.get(), maxiter.get(), inf_weight.get()}, "sparsecluster:badWeight"},
        {{data.get(), k.get(), maxiter.get(), minus_inf_weight.get()}, "sparsecluster:badWeight"},
        {{data.get(), k.get(), maxiter.get(), negative_weight.get()}, "sparsecluster:badWeight"},
        {{data.get(), k.get(), maxiter.get(), zero_weight.get()}, "sparsecluster:badWeight"},
        {{data.get(), k_vector.get(), maxiter.get()}, "sparsecluster:badK"},
        {{data.get(), sparse_k_vector.get(), maxiter.get()}, "sparsecluster:badK"},
        {{data.get(), k.get(), k_vector.get()}, "sparsecluster:badMaxiter"},
    };
    for (size_t c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
        SCOPED_TRACE("case " + std::to_string(c));
        EXPECT_EQ(error_id(cases[c].args), cases[c].id);
    }

    // Accepted: a single-precision or int32 count, a longer weight array.
    mexhost::array int_k = mexhost::make_int32(1, 1, {2});
    mexhost::array long_weight = mexhost::make_full(1, 5, {1, 2, 3, 4, 5});
    EXPECT_EQ(error_id({data.get(), single.get(), maxiter.get()}), "");
    EXPECT_EQ(error_id({data.get(), int_k.get(), maxiter.get(), long_weight.get()}), "");
    EXPECT_EQ(error_id({data.get(), k.get(), minus.get(), weight.get()}), "");
    // Past the n-th, weights are not read: a bad value there is no error.
    mexhost::array tail_weight = mexhost::make_full(5, 1, {1, 0, 2, nan, -1});
    EXPECT_EQ(error_id({data.get(), k.get(), maxiter.get(), tail_weight.get()}), "");

    // More outputs than there are: refused before any work, also when the
    // call is otherwise right.
    EXPECT_EQ(error_id({data.get(), k.get(), maxiter.get()}, 4), "sparsecluster:tooManyOutputs");
    EXPECT_EQ(error_id({full.get(), k.get(), maxiter.get()}, 5), "sparsecluster:tooManyOutputs");
}

// A count given as a 1-by-1 sparse matrix is its element: its stored value,
// or 0 when it stores none.
TEST_F(Sparsecluster, CountsMayBeSparseScalars) {
    mexhost::array data = mexhost::make_sparse_from_dense(10, 80, random_dense(10, 80, 0.5, 6));
    mexhost::array k = mexhost::make_scalar(3), maxiter = mexhost::make_scalar(7);
    mexhost::array sparse_k = mexhost::make_sparse_from_dense(1, 1, {3});
    mexhost::array sparse_maxiter = mexhost::make_sparse_from_dense(1, 1, {7});
    const mexhost::call_result full = call(3, {data.get(), k.get(), maxiter.get()});
    const mexhost::call_result sparse = call(3, {data.get(), sparse_k.get(), sparse_maxiter.get()});
    EXPECT_EQ(sparse.printed, full.printed);
    for (int s = 0; s < 3; ++s)
        EXPECT_EQ(bits_of(mexhost::values(sparse.outputs[s].get())),
                  bits_of(mexhost::values(full.outputs[s].get())));

    mexhost::array sparse_zero = mexhost::make_sparse(1, 1, {0, 0}, {}, {});
    try {
        call(1, {data.get(), sparse_zero.get(), maxiter.get()});
        ADD_FAILURE() << "no error raised";
    } catch (const mexhost::mex_error& e) {
        EXPECT_EQ(e.message, "K must be from 1 to the number of columns of DATA (80); got 0.");
    }
}

TEST_F(Sparsecluster, ErrorMessagesNameTheArgumentAndTheOffendingValue) {
    mexhost::array data = mexhost::make_sparse_from_dense(2, 3, {1, 0, 0, 2, 3, 3});
    mexhost::array k = mexhost::make_scalar(2), seven = mexhost::make_scalar(7);
    mexhost::array maxiter = mexhost::make_scalar(5);
    mexhost::array k_vector = mexhost::make_full(2, 1, {2, 2});
    // Column 2 holds the first non-finite value, column 3 one more.
    mexhost::array nan_data = mexhost::make_sparse_from_dense(2, 3, {1, 0, 0, nan, inf, 3});
    mexhost::array inf_data = mexhost::make_sparse_from_dense(2, 3, {1, 0, -inf, 2, inf, 3});
    mexhost::array weights = mexhost::make_full(1, 3, {1, -0.5, nan});
    mexhost::array nan_weights = mexhost::make_full(1, 3, {1, 2, nan});
    mexhost::array zero_weights = mexhost::make_full(1, 3, {0, 0, 0});
    struct row {
        std::vector<const mxArray*> args;
        int nlhs;
        const char* message;
    };
    const row rows[] = {
        {{data.get(), seven.get(), maxiter.get()},
         1,
         "K must be from 1 to the number of columns of DATA (3); got 7."},
        {{data.get(), k_vector.get(), maxiter.get()}, 1, "K must be a real numeric scalar."},
        {{data.get(), k.get(), k_vector.get()}, 1, "MAXITER must be a real numeric scalar."},
        {{nan_data.get(), k.get(), maxiter.get()},
         1,
         "DATA must hold finite values; column 2 holds NaN."},
        {{inf_data.get(), k.get(), maxiter.get()},
         1,
         "DATA must hold finite values; column 2 holds -Inf."},
        {{data.get(), k.get(), maxiter.get(), weights.get()},
         1,
         "WEIGHT must hold finite nonnegative values; weight 2 is -0.5."},
        {{data.get(), k.get(), maxiter.get(), nan_weights.get()},
         1,
         "WEIGHT must hold finite nonnegative values; weight 3 is nan."},
        {{data.get(), k.get(), maxiter.get(), zero_weights.get()},
         1,
         "WEIGHT must not add up to zero; its first N = 3 values are all zero."},
        {{data.get(), k.get(), maxiter.get()}, 4, "at most 3 outputs can be asked for; 4 were."},
    };
    for (const row& r : rows) {
        try {
            call(r.nlhs, r.args);
            ADD_FAILURE() << "no error raised: " << r.message;
        } catch (const mexhost::mex_error& e) {
            EXPECT_EQ(e.message, r.message);
        }
    }
}

// Every allocation of the call, made to fail in turn, ends it with the
// out-of-memory error and no scratch left behind (call() checks that).
TEST_F(Sparsecluster, OutOfMemoryReleasesScratchAndRaisesAnError) {
    if (!mexhost::allocation_tracking_works()) GTEST_SKIP() << "operator new is replaced";
    mexhost::array data = mexhost::make_sparse_from_dense(6, 20, random_dense(6, 20, 0.5, 9));
    mexhost::array k = mexhost::make_scalar(3);
    mexhost::array maxiter = mexhost::make_scalar(10);
    mexhost::array weight = mexhost::make_full(20, 1, std::vector<double>(20, 2.0));
    const std::vector<const mxArray*> args = {data.get(), k.get(), maxiter.get(), weight.get()};
    const int allocations = call(3, args).allocations;
    ASSERT_GE(allocations, 2);  // the gateway's scratch and the kernel's
    for (int n = 1; n <= allocations; ++n) {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        try {
            call(3, args, mexhost::call_options{n});
            FAIL() << "no error raised";
        } catch (const mexhost::mex_error& e) {
            EXPECT_EQ(e.id, "sparsecluster:outOfMemory");
            EXPECT_EQ(e.message, "not enough memory to cluster 20 points into 3 clusters.");
        }
    }
}

// Any other exception from the job is a host error too, with the scratch
// released (call() checks that); an error the host raises while the kernel
// prints passes through unchanged.
TEST_F(Sparsecluster, NoExceptionLeavesTheModule) {
    if (!mexhost::allocation_tracking_works()) GTEST_SKIP() << "operator new is replaced";
    mexhost::array data = mexhost::make_sparse_from_dense(6, 20, random_dense(6, 20, 0.5, 9));
    mexhost::array k = mexhost::make_scalar(3);
    mexhost::array maxiter = mexhost::make_scalar(10);
    const std::vector<const mxArray*> args = {data.get(), k.get(), maxiter.get()};
    const int allocations = call(3, args).allocations;
    struct row {
        mexhost::failure_kind kind;
        const char* message;
    };
    for (const row& r :
         {row{mexhost::failure_kind::runtime_error, "internal error: injected failure"},
          row{mexhost::failure_kind::unknown_type,
              "internal error: an exception of unknown type"}}) {
        for (int n = 1; n <= allocations; ++n) {
            SCOPED_TRACE("failing allocation " + std::to_string(n));
            mexhost::call_options options;
            options.fail_allocation = n;
            options.failure = r.kind;
            try {
                call(3, args, options);
                ADD_FAILURE() << "no error raised";
            } catch (const mexhost::mex_error& e) {
                EXPECT_EQ(e.id, "sparsecluster:internalError");
                EXPECT_EQ(e.message, r.message);
            }
        }
    }
    for (int print : {1, 2}) {
        SCOPED_TRACE("interrupted print " + std::to_string(print));
        mexhost::call_options options;
        options.fail_print = print;
        try {
            call(3, args, options);
            ADD_FAILURE() << "no error raised";
        } catch (const mexhost::mex_error& e) {
            EXPECT_EQ(e.id, "host:interrupted");
        }
    }
}

// An interrupt made pending at a chosen poll (the kernel asks the host before
// every iteration): the call raises sparsecluster:interrupted at that poll,
// not one poll later, with the lines of the iterations before it printed, and
// leaves no array or scratch behind (TearDown counts the arrays, call() the
// scratch); the next call gives the bits of a call never interrupted.
TEST_F(Sparsecluster, AnInterruptAtAChosenPollEndsTheCallAndTheNextCallIsUnchanged) {
    mexhost::array data = mexhost::make_sparse_from_dense(20, 60, random_dense(20, 60, 0.3, 8));
    mexhost::array k = mexhost::make_scalar(4);
    mexhost::array maxiter = mexhost::make_scalar(30);
    mexhost::array weight = mexhost::make_full(60, 1, std::vector<double>(60, 0.5));
    for (bool weighted : {false, true}) {
        SCOPED_TRACE(weighted ? "weighted" : "unweighted");
        std::vector<const mxArray*> args = {data.get(), k.get(), maxiter.get()};
        if (weighted) args.push_back(weight.get());
        mexhost::clear_interrupt();
        const mexhost::call_result whole = call(3, args);
        const int64_t polls = mexhost::interrupt_queries();
        ASSERT_GE(polls, 3) << "too few iterations to choose a poll";
        for (int64_t quiet : {int64_t{0}, int64_t{1}, polls - 1}) {
            SCOPED_TRACE("interrupt after " + std::to_string(quiet) + " quiet polls");
            mexhost::interrupt_after(quiet);
            try {
                call(3, args);
                ADD_FAILURE() << "the call was not interrupted";
            } catch (const mexhost::mex_error& e) {
                EXPECT_EQ(e.id, "sparsecluster:interrupted");
                EXPECT_EQ(e.message, "interrupted; no output was assigned.");
                EXPECT_TRUE(e.faults.empty()) << e.faults.front();
                // The first `quiet` iterations ran and printed their lines.
                std::string lines;
                for (size_t at = 0, it = 0; it < static_cast<size_t>(quiet); ++it) {
                    at = whole.printed.find('\n', whole.printed.find('\n', at) + 1) + 1;
                    lines = whole.printed.substr(0, at);
                }
                EXPECT_EQ(e.printed, lines);
            }
            EXPECT_EQ(mexhost::interrupt_queries(), quiet + 1);
            mexhost::clear_interrupt();
            const mexhost::call_result next = call(3, args);
            EXPECT_EQ(next.printed, whole.printed);
            for (int s = 0; s < 3; ++s)
                EXPECT_TRUE(same_bits(mexhost::values(next.outputs[s].get()),
                                      mexhost::values(whole.outputs[s].get())));
        }
    }
}

// The fixture of the Octave tests, built with the same arithmetic: element e
// (1-based, column-major) is mod(e*7919 + seed*104729, 1000)/100 - 5, kept
// only where mod(e*31 + seed, 4) is 0.
std::vector<double> octave_fixture(size_t d, size_t n, long seed) {
    std::vector<double> v(d * n);
    for (size_t e = 1; e <= d * n; ++e) {
        const long i = static_cast<long>(e);
        v[e - 1] = (i * 31 + seed) % 4 != 0
                       ? 0.0
                       : static_cast<double>((i * 7919 + seed * 104729) % 1000) / 100.0 - 5.0;
    }
    return v;
}

// The numbers sparsecluster_octave_test.m expects from Octave.
TEST_F(Sparsecluster, BothHostsGiveTheSameNumbers) {
    mexhost::array data = mexhost::make_sparse_from_dense(20, 60, octave_fixture(20, 60, 1));
    std::vector<double> w;
    for (int i = 1; i <= 60; ++i) w.push_back(static_cast<double>(i * 37 % 11) / 4.0);
    mexhost::array weight = mexhost::make_full(60, 1, w);
    mexhost::array k = mexhost::make_scalar(4);
    mexhost::array maxiter = mexhost::make_scalar(30);
    const mexhost::call_result r = call(3, {data.get(), k.get(), maxiter.get(), weight.get()});
    EXPECT_EQ(mexhost::values(r.outputs[0].get()),
              (std::vector<double>{2, 3, 1, 4, 3, 1, 4, 3, 2, 3, 1, 4, 3, 1, 4, 1, 2, 3, 1, 4,
                                   3, 1, 3, 1, 2, 3, 1, 4, 3, 2, 3, 1, 4, 3, 1, 4, 1, 2, 3, 1,
                                   4, 3, 1, 3, 1, 2, 3, 1, 4, 3, 2, 3, 1, 4, 3, 1, 4, 3, 2, 3}));
    EXPECT_EQ(bits_of(mexhost::values(r.outputs[2].get())[0]), 0x40792f79ad0f9931u);
    const std::vector<double> centers = mexhost::values(r.outputs[1].get());
    const std::vector<uint64_t> expected = {0xbfd49fb2aea7c07du, 0xbff506d3a06d3a07u,
                                            0xbf7f3526859b8d11u, 0x4010147ae147ae15u,
                                            0x3fe8f5c28f5c28f4u};
    const size_t elements[] = {1, 25, 49, 73, 77};  // 1-based, as in Octave
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(bits_of(centers[elements[i] - 1]), expected[i]) << "element " << elements[i];
}

}  // namespace
