// treeroute through the stand-in host: the real module file, loaded and
// called as the host calls it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "host_interrupt.h"
#include "mex_harness.h"
#include "reference_route.h"
#include "usage_texts.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

std::string mismatch_line(int rows, int want_rows, int columns, int want_columns) {
    return "dimension wrong dd: " + std::to_string(rows) + " d: " + std::to_string(want_rows) +
           ",,,,,   kk " + std::to_string(columns) + " ncluster-1 " + std::to_string(want_columns) +
           "!!\n";
}

void expect_empty(const mexhost::array& a) {
    ASSERT_TRUE(a);
    EXPECT_TRUE(mxIsDouble(a.get()) && !mxIsComplex(a.get()) && !mxIsSparse(a.get()));
    EXPECT_EQ(mxGetM(a.get()), 0u);
    EXPECT_EQ(mxGetN(a.get()), 0u);
}

class Treeroute : public ::testing::Test {
protected:
    void SetUp() override { baseline_ = mexhost::live_array_count(); }
    void TearDown() override { EXPECT_EQ(mexhost::live_array_count(), baseline_); }

    mexhost::call_result call(int nlhs, const std::vector<const mxArray*>& args,
                              mexhost::call_options options = {}) {
        return module_.call(nlhs, args, options);
    }

    mexhost::module module_{MEX_MODULE_PATH("treeroute")};
    size_t baseline_ = 0;
};

// The worked example: d = 2, k = 2; node 0 w = (1, 0) b = 0.5, node 1
// w = (0, 1) b = 0, node 2 w = 0 b = -1; the third point has no stored
// entries, the fourth one entry.
struct worked_example {
    mexhost::array data =
        mexhost::make_sparse(2, 4, {0, 2, 4, 4, 5}, {0, 1, 0, 1, 1}, {1, 2, -1, 3, -2});
    mexhost::array k = mexhost::make_scalar(2);
    mexhost::array H = mexhost::make_full(3, 3, {1, 0, 0.5, 0, 1, 0, 0, 0, -1});
};

TEST_F(Treeroute, WorkedExample) {
    worked_example w;
    const mexhost::call_result r = call(2, {w.data.get(), w.k.get(), w.H.get()});
    EXPECT_EQ(r.printed, "");
    ASSERT_EQ(mxGetM(r.outputs[0].get()), 4u);
    ASSERT_EQ(mxGetN(r.outputs[0].get()), 1u);
    EXPECT_THAT(mexhost::values(r.outputs[0].get()), ElementsAre(3, 2, 1, 1));
    ASSERT_EQ(mxGetM(r.outputs[1].get()), 2u);
    ASSERT_EQ(mxGetN(r.outputs[1].get()), 4u);
    EXPECT_THAT(mexhost::values(r.outputs[1].get()), ElementsAre(4, 0, 13, 5, 1, 1, 5, 9));
    EXPECT_EQ(r.reclaimed, 0);
}

// With fewer outputs requested, innerproducts is still created (the kernel
// writes it) and reclaimed by the host; call() fails on a slot written
// beyond those requested.
TEST_F(Treeroute, OneOutputFillsOnlyTheFirstSlot) {
    worked_example w;
    for (int nlhs : {0, 1}) {
        const mexhost::call_result r = call(nlhs, {w.data.get(), w.k.get(), w.H.get()});
        ASSERT_EQ(r.outputs.size(), 1u);
        EXPECT_THAT(mexhost::values(r.outputs[0].get()), ElementsAre(3, 2, 1, 1));
        EXPECT_EQ(r.reclaimed, 1);
    }
}

TEST_F(Treeroute, WrongArgumentCountPrintsUsageAndGivesEmptyOutputs) {
    worked_example w;
    const std::vector<std::vector<const mxArray*>> arg_lists = {{},
                                                                {w.data.get()},
                                                                {w.data.get(), w.k.get()},
                                                                {w.data.get(), w.k.get(), w.H.get(),
                                                                 w.k.get()}};
    for (const auto& args : arg_lists) {
        for (int nlhs : {0, 1, 2}) {
            SCOPED_TRACE(std::to_string(args.size()) + " arguments, " + std::to_string(nlhs) +
                         " outputs");
            const mexhost::call_result r = call(nlhs, args);
            EXPECT_EQ(r.printed, usage_text::treeroute);
            expect_empty(r.outputs[0]);
            if (nlhs == 2) expect_empty(r.outputs[1]);
        }
    }
}

// The shape check, every k outside 0..30 included, answers with the line,
// the usage text and empty outputs, never an error.
TEST_F(Treeroute, ShapeMismatchPrintsTheDimensionsAndUsage) {
    struct shape_case {
        size_t d, n;
        double k;
        size_t rows, columns;
        int want_columns;  // E as printed
    };
    const shape_case cases[] = {
        {5, 10, 2, 5, 3, 3},    // one row short
        {5, 10, 2, 6, 4, 3},    // one column too many
        {5, 10, 2.9, 6, 7, 3},  // k = 2.9 is 2
        {3, 4, -1, 4, 0, -1},   // negative k, even with a matching-looking H
        {3, 4, -0.5, 4, 1, 0},  // k = -0.5 is 0: no columns
        {3, 4, nan, 4, 0, -1},        {3, 4, inf, 4, 0, -1},
        {3, 4, -inf, 4, 0, -1},       {3, 4, 3e9, 4, 0, -1},  // beyond the 32-bit range
        {3, 4, 31, 4, 1, 2147483647},                         // 2^31 - 1 columns expected
        {3, 4, 40, 4, 1, 2147483647},
    };
    for (const shape_case& c : cases) {
        SCOPED_TRACE("k = " + std::to_string(c.k) + ", H " + std::to_string(c.rows) + " by " +
                     std::to_string(c.columns));
        mexhost::array data =
            mexhost::make_sparse_from_dense(c.d, c.n, std::vector<double>(c.d * c.n, 1.0));
        mexhost::array k = mexhost::make_scalar(c.k);
        mexhost::array H =
            mexhost::make_full(c.rows, c.columns, std::vector<double>(c.rows * c.columns, 0.5));
        for (int nlhs : {1, 2}) {
            const mexhost::call_result r = call(nlhs, {data.get(), k.get(), H.get()});
            EXPECT_EQ(r.printed, mismatch_line(static_cast<int>(c.rows), static_cast<int>(c.d) + 1,
                                               static_cast<int>(c.columns), c.want_columns) +
                                     usage_text::treeroute);
            expect_empty(r.outputs[0]);
            if (nlhs == 2) expect_empty(r.outputs[1]);
        }
    }
}

TEST_F(Treeroute, DepthIsTruncatedTowardZero) {
    worked_example w;
    mexhost::array k = mexhost::make_scalar(2.9);
    const mexhost::call_result r = call(2, {w.data.get(), k.get(), w.H.get()});
    EXPECT_THAT(mexhost::values(r.outputs[0].get()), ElementsAre(3, 2, 1, 1));
    mexhost::array int_k = mexhost::make_int32(1, 1, {2});
    const mexhost::call_result r2 = call(2, {w.data.get(), int_k.get(), w.H.get()});
    EXPECT_THAT(mexhost::values(r2.outputs[1].get()), ElementsAre(4, 0, 13, 5, 1, 1, 5, 9));
}

TEST_F(Treeroute, EmptyTreeAndNoPoints) {
    mexhost::array data = mexhost::make_sparse_from_dense(2, 3, {1, 0, 0, 2, 3, 3});
    mexhost::array no_points = mexhost::make_sparse(2, 0, {0}, {}, {});
    mexhost::array tree0 = mexhost::make_full(3, 0, {});
    mexhost::array tree2 = mexhost::make_full(3, 3, {1, 0, 0.5, 0, 1, 0, 0, 0, -1});
    for (double k_value : {0.0, -0.5}) {
        mexhost::array k = mexhost::make_scalar(k_value);
        const mexhost::call_result r = call(2, {data.get(), k.get(), tree0.get()});
        EXPECT_EQ(r.printed, "");
        EXPECT_THAT(mexhost::values(r.outputs[0].get()), ElementsAre(1, 1, 1));
        EXPECT_EQ(mxGetM(r.outputs[1].get()), 0u);
        EXPECT_EQ(mxGetN(r.outputs[1].get()), 3u);
    }
    mexhost::array k2 = mexhost::make_scalar(2);
    const mexhost::call_result r = call(2, {no_points.get(), k2.get(), tree2.get()});
    EXPECT_EQ(r.printed, "");
    EXPECT_EQ(mxGetM(r.outputs[0].get()), 0u);
    EXPECT_EQ(mxGetN(r.outputs[0].get()), 1u);
    EXPECT_EQ(mxGetM(r.outputs[1].get()), 2u);
    EXPECT_EQ(mxGetN(r.outputs[1].get()), 0u);
}

// The gateway hands over the kernel's results unchanged: idx is the leaf
// plus 1 and innerproducts the level values, bit for bit those of the
// reference transcription, on random trees with zero-norm nodes and NaNs.
TEST_F(Treeroute, GivesTheReferenceResultsBitForBit) {
    struct run_case {
        size_t d, n;
        int k;
        unsigned seed;
    };
    for (const run_case& c : {run_case{1, 30, 1, 1}, run_case{12, 200, 5, 2},
                              run_case{300, 150, 8, 3}, run_case{0, 7, 3, 4}}) {
        SCOPED_TRACE("seed " + std::to_string(c.seed));
        std::mt19937 gen(c.seed);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::normal_distribution<double> value(0.0, 1.0);
        std::vector<mwIndex> jc{0}, ir;
        std::vector<double> pr;
        for (size_t i = 0; i < c.n; ++i) {
            for (size_t r = 0; r < c.d; ++r)
                if (unit(gen) < 0.3) {
                    ir.push_back(r);
                    pr.push_back(unit(gen) < 0.01 ? nan : value(gen));
                }
            jc.push_back(ir.size());
        }
        const size_t m = (size_t{1} << c.k) - 1;
        std::vector<double> H((c.d + 1) * m);
        for (size_t v = 0; v < m; ++v) {
            const bool zero = unit(gen) < 0.15;
            for (size_t r = 0; r <= c.d; ++r)
                H[v * (c.d + 1) + r] = zero && r < c.d ? 0.0 : value(gen);
        }
        std::vector<int> leaf(c.n);
        std::vector<double> levels(c.k * c.n);
        reference_route(static_cast<int>(c.n), static_cast<int>(c.d), ir.data(), jc.data(),
                        pr.data(), c.k, leaf.data(), H.data(), levels.data());

        mexhost::array data = mexhost::make_sparse(c.d, c.n, jc, ir, pr);
        mexhost::array k = mexhost::make_scalar(c.k);
        mexhost::array tree = mexhost::make_full(c.d + 1, m, H);
        const mexhost::call_result r = call(2, {data.get(), k.get(), tree.get()});
        const std::vector<double> idx = mexhost::values(r.outputs[0].get());
        ASSERT_EQ(idx.size(), c.n);
        for (size_t i = 0; i < c.n; ++i) EXPECT_EQ(idx[i], leaf[i] + 1.0) << "point " << i;
        const std::vector<double> got = mexhost::values(r.outputs[1].get());
        ASSERT_EQ(got.size(), levels.size());
        EXPECT_EQ(std::memcmp(got.data(), levels.data(), got.size() * sizeof(double)), 0);
    }
}

// Arguments of the wrong class raise treeroute:type before anything is
// printed or created; a full DATA never reaches mxGetIr.
TEST_F(Treeroute, WrongClassesRaiseTypeErrors) {
    worked_example w;
    mexhost::array full = mexhost::make_full(2, 4, {1, 2, -1, 3, 0, 0, 0, -2});
    mexhost::array logical = mexhost::make_sparse_logical(2, 4, {1, 1, 1, 1, 0, 0, 0, 1});
    mexhost::array complex_data =
        mexhost::make_complex(2, 4, {1, 2, -1, 3, 0, 0, 0, -2}, {0, 1, 0, 0, 0, 0, 0, 0}, true);
    mexhost::array text = mexhost::make_char("2");
    mexhost::array empty = mexhost::make_empty();
    mexhost::array two = mexhost::make_full(1, 2, {2, 2});
    mexhost::array complex_k = mexhost::make_complex(1, 1, {2}, {1});
    mexhost::array logical_k = mexhost::make_logical(1, 1, {true});
    mexhost::array sparse_H = mexhost::make_sparse_from_dense(3, 3, {1, 0, 0.5, 0, 1, 0, 0, 0, -1});
    mexhost::array single_H = mexhost::make_single(3, 3, {1, 0, 0.5, 0, 1, 0, 0, 0, -1});
    mexhost::array complex_H =
        mexhost::make_complex(3, 3, {1, 0, 0.5, 0, 1, 0, 0, 0, -1}, std::vector<double>(9, 1.0));
    mexhost::array int_H = mexhost::make_int32(3, 3, {1, 0, 0, 0, 1, 0, 0, 0, -1});
    struct bad_call {
        std::vector<const mxArray*> args;
        const char* named;
    };
    const bad_call cases[] = {
        {{full.get(), w.k.get(), w.H.get()}, "DATA"},
        {{logical.get(), w.k.get(), w.H.get()}, "DATA"},
        {{complex_data.get(), w.k.get(), w.H.get()}, "DATA"},
        {{w.H.get(), w.k.get(), w.H.get()}, "DATA"},
        {{w.data.get(), text.get(), w.H.get()}, "K"},
        {{w.data.get(), empty.get(), w.H.get()}, "K"},
        {{w.data.get(), two.get(), w.H.get()}, "K"},
        {{w.data.get(), complex_k.get(), w.H.get()}, "K"},
        {{w.data.get(), logical_k.get(), w.H.get()}, "K"},
        {{w.data.get(), w.k.get(), sparse_H.get()}, "HYPERPLANES"},
        {{w.data.get(), w.k.get(), single_H.get()}, "HYPERPLANES"},
        {{w.data.get(), w.k.get(), complex_H.get()}, "HYPERPLANES"},
        {{w.data.get(), w.k.get(), int_H.get()}, "HYPERPLANES"},
    };
    for (size_t c = 0; c < std::size(cases); ++c) {
        SCOPED_TRACE("case " + std::to_string(c));
        try {
            call(2, cases[c].args);
            ADD_FAILURE() << "no error raised";
        } catch (const mexhost::mex_error& e) {
            EXPECT_EQ(e.id, "treeroute:type");
            EXPECT_THAT(e.message, HasSubstr(cases[c].named));
            EXPECT_EQ(e.printed, "");
            EXPECT_EQ(e.arrays_created, 0);
        }
    }
}

// Row counts that 32-bit positions cannot hold raise treeroute:size instead
// of being narrowed: 2^32 + 2 rows would pass for 2.
TEST_F(Treeroute, DataBeyondThirtyTwoBitsRaisesSizeError) {
    mexhost::array k = mexhost::make_scalar(1);
    mexhost::array H = mexhost::make_full(3, 1, {1, 1, 0});
    for (size_t rows : {size_t{2147483647}, (size_t{1} << 32) + 2}) {
        mexhost::array data = mexhost::make_sparse(rows, 1, {0, 1}, {1}, {1.0});
        try {
            call(2, {data.get(), k.get(), H.get()});
            ADD_FAILURE() << "no error for " << rows << " rows";
        } catch (const mexhost::mex_error& e) {
            EXPECT_EQ(e.id, "treeroute:size");
            EXPECT_THAT(e.message, HasSubstr("DATA"));
            EXPECT_EQ(e.arrays_created, 0);
        }
    }
}

// Every allocation of the call, made to fail in turn, ends it with the
// out-of-memory error and no scratch left behind (call() checks that).
TEST_F(Treeroute, OutOfMemoryReleasesScratchAndRaisesAnError) {
    worked_example w;
    const std::vector<const mxArray*> args = {w.data.get(), w.k.get(), w.H.get()};
    const int allocations = call(2, args).allocations;
    ASSERT_GE(allocations, 2);  // the gateway's leaf array and the kernel's norms
    for (int n = 1; n <= allocations; ++n) {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        try {
            call(2, args, mexhost::call_options{n});
            ADD_FAILURE() << "no error raised";
        } catch (const mexhost::mex_error& e) {
            EXPECT_EQ(e.id, "treeroute:outOfMemory");
            EXPECT_EQ(e.message, "not enough memory to route 4 points down a tree of depth 2.");
        }
        // Any other exception is a host error as well.
        mexhost::call_options options;
        options.fail_allocation = n;
        options.failure = mexhost::failure_kind::runtime_error;
        try {
            call(2, args, options);
            ADD_FAILURE() << "no error raised";
        } catch (const mexhost::mex_error& e) {
            EXPECT_EQ(e.id, "treeroute:internalError");
            EXPECT_EQ(e.message, "internal error: injected failure");
        }
    }
}

// The module asks the host's interrupt query between chunks of work (here
// one chunk of nodes and one of points, and once at the end). An interrupt
// pending at any of those polls ends the call with treeroute:interrupted:
// no output assigned, nothing left behind, and the next call gives the same
// bits; pending only after the last poll, it is not seen.
TEST_F(Treeroute, InterruptAtAChosenPollRaisesAndTheNextCallIsTheSame) {
    worked_example w;
    const std::vector<const mxArray*> args = {w.data.get(), w.k.get(), w.H.get()};
    mexhost::clear_interrupt();
    const mexhost::call_result want = call(2, args);
    const int64_t polls = mexhost::interrupt_queries();
    ASSERT_EQ(polls, 3);
    const std::vector<double> want_idx = mexhost::values(want.outputs[0].get());
    const std::vector<double> want_levels = mexhost::values(want.outputs[1].get());
    for (int64_t quiet = 0; quiet < polls; ++quiet) {
        SCOPED_TRACE("interrupt after " + std::to_string(quiet) + " quiet polls");
        const size_t arrays_before = mexhost::live_array_count();
        mexhost::interrupt_after(quiet);
        try {
            call(2, args);
            ADD_FAILURE() << "the call was not interrupted";
        } catch (const mexhost::mex_error& e) {
            EXPECT_EQ(e.id, "treeroute:interrupted");
            EXPECT_EQ(e.message, "interrupted; no output was assigned.");
            EXPECT_EQ(e.printed, "");
            EXPECT_TRUE(e.faults.empty()) << e.faults.front();
        }
        EXPECT_EQ(mexhost::interrupt_queries(), quiet + 1) << "asked again after the stop";
        EXPECT_EQ(mexhost::live_array_count(), arrays_before);
        mexhost::clear_interrupt();
        const mexhost::call_result again = call(2, args);
        EXPECT_EQ(mexhost::values(again.outputs[0].get()), want_idx);
        const std::vector<double> levels = mexhost::values(again.outputs[1].get());
        ASSERT_EQ(levels.size(), want_levels.size());
        EXPECT_EQ(std::memcmp(levels.data(), want_levels.data(), levels.size() * sizeof(double)),
                  0);
    }
    mexhost::interrupt_after(polls);
    const mexhost::call_result late = call(2, args);
    EXPECT_EQ(mexhost::values(late.outputs[0].get()), want_idx);
    mexhost::clear_interrupt();
}

TEST_F(Treeroute, MoreThanTwoOutputsAreRefusedBeforeAnyWork) {
    worked_example w;
    for (int nlhs : {3, 4}) {
        try {
            call(nlhs, {w.data.get(), w.k.get(), w.H.get()});
            ADD_FAILURE() << "no error raised";
        } catch (const mexhost::mex_error& e) {
            EXPECT_EQ(e.id, "treeroute:tooManyOutputs");
            EXPECT_EQ(e.message,
                      "at most 2 outputs can be asked for; " + std::to_string(nlhs) + " were.");
            EXPECT_EQ(e.printed, "");
            EXPECT_EQ(e.arrays_created, 0);
        }
    }
}

}  // namespace
