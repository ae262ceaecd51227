// Prediction through the stand-in host: the printed lines (times by their
// format, the rest exactly), the returned mean, the experiment count read
// from numiter, the errors raised before anything is printed or created, and
// the host's interrupt between experiments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "bits.h"
#include "host_interrupt.h"
#include "host_state.h"
#include "lines.h"
#include "mex_harness.h"

namespace {

using ::testing::IsEmpty;

// A time as "%f" prints it: an optional minus, digits, a point, six digits.
bool is_time(const std::string& s) {
    size_t i = s.compare(0, 1, "-") == 0 ? 1 : 0;
    const size_t digits = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == digits || i + 7 != s.size() || s[i] != '.') return false;
    for (++i; i < s.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

std::string format_f(double v) {
    char s[64];
    std::snprintf(s, sizeof s, "%f", v);
    return s;
}

const std::string time_prefix = "Prediction Time: ";
const std::string time_infix = " mili seconds, exp: ";
const std::string closing_prefix = "Mean Prediction Time is: ";
const std::string closing_infix = " mili seconds and std dev is: ";

// What a call printed, taken apart and checked line by line.
struct printed_run {
    std::vector<std::string> times;  // as printed, one per experiment
    std::string mean, std_dev;       // as printed on the closing line
};

printed_run parse_printed(const std::string& printed, int experiments) {
    printed_run run;
    const std::vector<std::string> lines = split_lines(printed);
    EXPECT_EQ(lines.size(), static_cast<size_t>(experiments) + 1) << printed;
    if (lines.size() != static_cast<size_t>(experiments) + 1) return run;
    for (int e = 0; e < experiments; ++e) {
        const std::string& line = lines[e];
        const std::string suffix = time_infix + std::to_string(e);
        const bool framed = line.size() > time_prefix.size() + suffix.size() &&
                            line.compare(0, time_prefix.size(), time_prefix) == 0 &&
                            line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0;
        const std::string t = framed ? line.substr(time_prefix.size(),
                                                   line.size() - time_prefix.size() - suffix.size())
                                     : "";
        EXPECT_TRUE(framed && is_time(t)) << "line " << e + 1 << ": " << line;
        run.times.push_back(t);
    }
    const std::string& closing = lines.back();
    const size_t infix = closing.find(closing_infix);
    EXPECT_EQ(closing.compare(0, closing_prefix.size(), closing_prefix), 0) << closing;
    EXPECT_NE(infix, std::string::npos) << closing;
    if (infix != std::string::npos && infix >= closing_prefix.size()) {
        run.mean = closing.substr(closing_prefix.size(), infix - closing_prefix.size());
        run.std_dev = closing.substr(infix + closing_infix.size());
    }
    return run;
}

class PredictionTest : public ::testing::Test {
protected:
    void SetUp() override { baseline_ = mexhost::live_array_count(); }
    void TearDown() override { EXPECT_EQ(mexhost::live_array_count(), baseline_); }

    mexhost::module module_{MEX_MODULE_PATH("Prediction")};
    size_t baseline_ = 0;

    // The worked example: points (1, 2) and (3, -4), weights (0.5, -1).
    mexhost::array x_ = mexhost::make_full(2, 2, {1.0, 2.0, 3.0, -4.0});
    mexhost::array w_ = mexhost::make_full(1, 2, {0.5, -1.0});
};

TEST_F(PredictionTest, PrintsEachExperimentAndReturnsTheMean) {
    for (int nlhs : {0, 1, 2, 3}) {
        SCOPED_TRACE("nlhs " + std::to_string(nlhs));
        mexhost::array numiter = mexhost::make_scalar(4);
        const mexhost::call_result r = module_.call(nlhs, {x_.get(), w_.get(), numiter.get()});
        const printed_run run = parse_printed(r.printed, 4);

        // The mean goes to slot 1 however many outputs are asked for; the
        // score array, unless returned, is left to the host.
        ASSERT_NE(r.outputs[0], nullptr);
        EXPECT_EQ(r.reclaimed, nlhs < 3 ? 1 : 0);
        EXPECT_EQ(r.allocations, 0);
        EXPECT_THAT(r.warnings, IsEmpty());
        ASSERT_EQ(mxGetM(r.outputs[0].get()), 1u);
        ASSERT_EQ(mxGetN(r.outputs[0].get()), 1u);
        const double mean = mexhost::values(r.outputs[0].get())[0];

        // The returned mean is the printed one, and the mean of the printed
        // times to the printed precision.
        EXPECT_EQ(run.mean, format_f(mean));
        EXPECT_TRUE(is_time(run.std_dev)) << run.std_dev;
        double sum = 0.0;
        for (const std::string& t : run.times) sum += std::stod(t);
        EXPECT_NEAR(mean, sum / 4.0, 0.5e-6 + 1e-12);
        EXPECT_GE(std::stod(run.std_dev), 0.0);

        // times: one per experiment, 4 by 1, each the time its line prints,
        // and together exactly the returned mean.
        if (nlhs >= 2) {
            ASSERT_EQ(mxGetM(r.outputs[1].get()), 4u);
            ASSERT_EQ(mxGetN(r.outputs[1].get()), 1u);
            const std::vector<double> times = mexhost::values(r.outputs[1].get());
            double total = 0.0;
            for (size_t e = 0; e < 4; ++e) {
                EXPECT_EQ(format_f(times[e]), run.times[e]) << "experiment " << e;
                total += times[e];
            }
            EXPECT_EQ(bits_of(total / 4), bits_of(mean));
        }
        // scores: the last experiment's, n by 1: 0.5 - 2 and 1.5 + 4.
        if (nlhs >= 3) {
            ASSERT_EQ(mxGetM(r.outputs[2].get()), 2u);
            ASSERT_EQ(mxGetN(r.outputs[2].get()), 1u);
            EXPECT_EQ(mexhost::values(r.outputs[2].get()), (std::vector<double>{-1.5, 5.5}));
        }
    }
    // X and w are read in place and left as they were.
    EXPECT_EQ(mexhost::values(x_.get()), (std::vector<double>{1.0, 2.0, 3.0, -4.0}));
    EXPECT_EQ(mexhost::values(w_.get()), (std::vector<double>{0.5, -1.0}));
}

// With no experiment, times is 0 by 1 and the scores are zeros.
TEST_F(PredictionTest, NoExperimentGivesNoTimesAndZeroScores) {
    for (double count : {0.0, -3.0}) {
        mexhost::array numiter = mexhost::make_scalar(count);
        const mexhost::call_result r = module_.call(3, {x_.get(), w_.get(), numiter.get()});
        EXPECT_EQ(mxGetM(r.outputs[1].get()), 0u);
        EXPECT_EQ(mxGetN(r.outputs[1].get()), 1u);
        EXPECT_EQ(bits_of(mexhost::values(r.outputs[2].get())), bits_of({0.0, 0.0}));
    }
}

TEST_F(PredictionTest, ExperimentCountIsNumiterTruncatedTowardZero) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct row {
        double numiter;
        int experiments;
        const char* closing;  // nullptr: times
        double result;        // checked when closing is set
    };
    const std::string neg_zero =
        "Mean Prediction Time is: -0.000000 mili seconds and std dev is: -0.000000";
    const row rows[] = {
        {1.0, 1, nullptr, 0},
        {2.9, 2, nullptr, 0},
        {-0.9, 0, "nan", nan},
        {0.0, 0, "nan", nan},
        {-3.0, 0, neg_zero.c_str(), -0.0},
        {2147483647.5 - 2147483648.0 - 3.0, 0, neg_zero.c_str(), -0.0},  // -3.5
        // NaN and truncations outside the 32-bit range count as -2^31.
        {nan, 0, neg_zero.c_str(), -0.0},
        {inf, 0, neg_zero.c_str(), -0.0},
        {-inf, 0, neg_zero.c_str(), -0.0},
        {2147483648.0, 0, neg_zero.c_str(), -0.0},
        {1e10, 0, neg_zero.c_str(), -0.0},
        {-2147483649.0, 0, neg_zero.c_str(), -0.0},
    };
    for (const row& c : rows) {
        SCOPED_TRACE("numiter " + std::to_string(c.numiter));
        mexhost::array numiter = mexhost::make_scalar(c.numiter);
        const mexhost::call_result r = module_.call(1, {x_.get(), w_.get(), numiter.get()});
        const double result = mexhost::values(r.outputs[0].get())[0];
        if (!c.closing) {
            const printed_run run = parse_printed(r.printed, c.experiments);
            EXPECT_EQ(run.mean, format_f(result));
        } else if (std::string(c.closing) == "nan") {
            // 0/0 for the mean and the deviation.
            const printed_run run = parse_printed(r.printed, 0);
            EXPECT_THAT(run.mean, ::testing::MatchesRegex("-?nan"));
            EXPECT_THAT(run.std_dev, ::testing::MatchesRegex("-?nan"));
            EXPECT_TRUE(std::isnan(result));
        } else {
            EXPECT_EQ(r.printed, std::string(c.closing) + "\n");
            EXPECT_EQ(result, 0.0);
            EXPECT_TRUE(std::signbit(result));
        }
    }
}

TEST_F(PredictionTest, NumiterOfOtherNumericClasses) {
    std::vector<mexhost::array> counts;
    counts.push_back(mexhost::make_int32(1, 1, {3}));
    counts.push_back(mexhost::make_single(1, 1, {3.7f}));
    counts.push_back(mexhost::make_full(1, 2, {3.0, 9.0}));  // the first element counts
    for (const mexhost::array& numiter : counts) {
        const mexhost::call_result r = module_.call(1, {x_.get(), w_.get(), numiter.get()});
        parse_printed(r.printed, 3);
    }
}

TEST_F(PredictionTest, EmptyMatricesStillRunEveryExperiment) {
    // No rows (d = 0): every score is 0.0; w may then be empty.
    // No columns (n = 0): a 0-by-1 score array and empty passes.
    struct shape {
        size_t m, n;
    };
    for (const shape s : {shape{0, 3}, shape{2, 0}, shape{0, 0}}) {
        SCOPED_TRACE(std::to_string(s.m) + " by " + std::to_string(s.n));
        mexhost::array x = mexhost::make_full(s.m, s.n, {});
        mexhost::array w = mexhost::make_full(s.m, s.m ? 1 : 0, std::vector<double>(s.m, 1.0));
        mexhost::array numiter = mexhost::make_scalar(2);
        const mexhost::call_result r = module_.call(1, {x.get(), w.get(), numiter.get()});
        parse_printed(r.printed, 2);
        EXPECT_EQ(r.reclaimed, 1);
    }
}

TEST_F(PredictionTest, ArgumentsAfterTheThirdAreIgnoredAndWMayBeLonger) {
    mexhost::array long_w = mexhost::make_full(3, 1, {0.5, -1.0, 7.0});
    mexhost::array numiter = mexhost::make_scalar(2);
    mexhost::array extra = mexhost::make_char("ignored");
    const mexhost::call_result r =
        module_.call(1, {x_.get(), long_w.get(), numiter.get(), extra.get()});
    parse_printed(r.printed, 2);
}

TEST_F(PredictionTest, BadArgumentsRaiseBeforeAnythingIsPrintedOrCreated) {
    mexhost::array one = mexhost::make_scalar(1);
    mexhost::array single_x = mexhost::make_single(2, 2, {1, 2, 3, 4});
    mexhost::array int_x = mexhost::make_int32(2, 2, {1, 2, 3, 4});
    mexhost::array logical_x = mexhost::make_logical(2, 2, {true, false, true, true});
    mexhost::array char_x = mexhost::make_char("ab");
    mexhost::array sparse_x = mexhost::make_sparse_from_dense(2, 2, {1.0, 2.0, 3.0, -4.0});
    mexhost::array complex_x = mexhost::make_complex(2, 2, {1, 2, 3, 4}, {0, 0, 0, 1});
    // Sizes beyond the 32-bit counts, without data: the check comes first.
    mexhost::array tall_x = mexhost::make_full((size_t{1} << 32) + 2, 0, {});
    mexhost::array wide_x = mexhost::make_full(0, size_t{1} << 31, {});
    mexhost::array big_x = mexhost::make_empty();
    big_x->m = 65536;  // 65536 * 32769 elements: more than 2^31
    big_x->n = 32769;
    mexhost::array short_w = mexhost::make_scalar(0.5);
    mexhost::array empty_w = mexhost::make_empty();
    mexhost::array single_w = mexhost::make_single(1, 2, {0.5f, -1.0f});
    mexhost::array sparse_w = mexhost::make_sparse_from_dense(1, 2, {0.5, -1.0});
    mexhost::array complex_w = mexhost::make_complex(1, 2, {0.5, -1.0}, {0.0, 1.0});
    mexhost::array empty_numiter = mexhost::make_empty();
    mexhost::array char_numiter = mexhost::make_char("3");
    mexhost::array logical_numiter = mexhost::make_logical(1, 1, {true});

    const char* const x_type = "Expected a double matrix. (Arg. 1)";
    const char* const x_full = "Expected a full real double matrix. (Arg. 1)";
    const char* const w_type = "Expected a full real double vector of weights. (Arg. 2)";
    const char* const n_type = "Expected a numeric number of experiments. (Arg. 3)";
    struct row {
        std::vector<const mxArray*> args;
        const char* id;
        std::string message;
    };
    const row rows[] = {
        {{}, "VT:NumArgs", "Expected 3 arguments: Prediction(X, w, numiter). (Got 0)"},
        {{x_.get(), w_.get(), one.get()},
         "VT:NumOutputs",
         "Expected at most 3 outputs: [mean_ms, times, scores] = Prediction(X, w, numiter). (Got 4)"},
        {{x_.get()}, "VT:NumArgs", "Expected 3 arguments: Prediction(X, w, numiter). (Got 1)"},
        {{x_.get(), w_.get()},
         "VT:NumArgs",
         "Expected 3 arguments: Prediction(X, w, numiter). (Got 2)"},
        {{single_x.get(), w_.get(), one.get()}, "VT:Type", x_type},
        {{int_x.get(), w_.get(), one.get()}, "VT:Type", x_type},
        {{logical_x.get(), w_.get(), one.get()}, "VT:Type", x_type},
        {{char_x.get(), w_.get(), one.get()}, "VT:Type", x_type},
        {{sparse_x.get(), w_.get(), one.get()}, "VT:Type", x_full},
        {{complex_x.get(), w_.get(), one.get()}, "VT:Type", x_full},
        {{tall_x.get(), w_.get(), one.get()},
         "VT:Size",
         "Expected at most 2147483647 rows, 2147483647 columns and 2^31 elements, got 4294967298 by 0. (Arg. 1)"},
        {{wide_x.get(), w_.get(), one.get()},
         "VT:Size",
         "Expected at most 2147483647 rows, 2147483647 columns and 2^31 elements, got 0 by 2147483648. (Arg. 1)"},
        {{big_x.get(), w_.get(), one.get()},
         "VT:Size",
         "Expected at most 2147483647 rows, 2147483647 columns and 2^31 elements, got 65536 by 32769. (Arg. 1)"},
        {{x_.get(), short_w.get(), one.get()},
         "VT:Size",
         "Expected at least 2 weights, one per row of X, got 1. (Arg. 2)"},
        {{x_.get(), empty_w.get(), one.get()},
         "VT:Size",
         "Expected at least 2 weights, one per row of X, got 0. (Arg. 2)"},
        {{x_.get(), single_w.get(), one.get()}, "VT:Type", w_type},
        {{x_.get(), sparse_w.get(), one.get()}, "VT:Type", w_type},
        {{x_.get(), complex_w.get(), one.get()}, "VT:Type", w_type},
        {{x_.get(), w_.get(), empty_numiter.get()}, "VT:Type", n_type},
        {{x_.get(), w_.get(), char_numiter.get()}, "VT:Type", n_type},
        {{x_.get(), w_.get(), logical_numiter.get()}, "VT:Type", n_type},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.message);
        try {
            module_.call(std::string(c.id) == "VT:NumOutputs" ? 4 : 1, c.args);
            ADD_FAILURE() << "no error raised";
        } catch (const mexhost::mex_error& e) {
            EXPECT_EQ(e.id, c.id);
            EXPECT_EQ(e.message, c.message);
            EXPECT_EQ(e.printed, "");
            EXPECT_THAT(e.faults, IsEmpty());
            EXPECT_EQ(e.arrays_created, 0);
        }
    }
    big_x->m = 0;
    big_x->n = 0;
}

// The host is asked between experiments, once each experiment's line is
// printed: numiter - 1 times in a call that runs to its end.
// Memory that runs out during the experiments raises VT:outOfMemory, after
// what was printed, with both created arrays reclaimed (the fixture checks
// that none is left). The gateway is built with experiments that throw
// std::bad_alloc in the second one: the real ones allocate nothing.
TEST_F(PredictionTest, OutOfMemoryDuringTheExperimentsRaisesOutOfMemory) {
    mexhost::module short_of_memory(std::string(TEST_MODULE_DIR) +
                                    "/prediction_without_memory.mexa64");
    mexhost::array numiter = mexhost::make_scalar(3);
    for (int nlhs : {0, 3}) {
        SCOPED_TRACE("nlhs " + std::to_string(nlhs));
        try {
            short_of_memory.call(nlhs, {x_.get(), w_.get(), numiter.get()});
            FAIL() << "no error raised";
        } catch (const mexhost::mex_error& e) {
            EXPECT_EQ(e.id, "VT:outOfMemory");
            EXPECT_EQ(e.message, "not enough memory to score 2 points.");
            EXPECT_EQ(e.printed, "Prediction Time: 1.000000 mili seconds, exp: 0\n");
            EXPECT_EQ(e.arrays_created, nlhs == 3 ? 2 : 1);
        }
    }
}

TEST_F(PredictionTest, AsksTheHostForAnInterruptBetweenExperiments) {
    for (int count : {1, 2, 6}) {
        mexhost::clear_interrupt();
        mexhost::array numiter = mexhost::make_scalar(count);
        const mexhost::call_result r = module_.call(1, {x_.get(), w_.get(), numiter.get()});
        parse_printed(r.printed, count);
        EXPECT_EQ(mexhost::interrupt_queries(), count - 1) << "numiter " << count;
    }
}

// An interrupt pending at a chosen poll ends the call there with
// VT:interrupted: the experiments so far printed, no closing line, no output
// assigned, every array reclaimed and no scratch left (the fixture and the
// harness check both); the next call gives the same scores and lines.
TEST_F(PredictionTest, AnInterruptStopsTheCallAtThePollAndTheNextCallWorks) {
    struct interrupt_guard {
        ~interrupt_guard() { mexhost::clear_interrupt(); }
    } guard;
    mexhost::array three = mexhost::make_scalar(3);
    for (int nlhs : {0, 1, 3}) {
        for (int quiet : {0, 1, 5}) {
            SCOPED_TRACE("nlhs " + std::to_string(nlhs) + ", interrupt after " +
                         std::to_string(quiet) + " quiet polls");
            mexhost::interrupt_after(quiet);
            // With times asked for, 2^31 - 1 of them would not fit: fewer.
            mexhost::array numiter = mexhost::make_scalar(nlhs > 1 ? 1000.0 : 2147483647.0);
            try {
                module_.call_unchecked(nlhs, {x_.get(), w_.get(), numiter.get()});
                ADD_FAILURE() << "the call was not interrupted";
            } catch (const mexhost::mex_error& e) {
                EXPECT_EQ(e.id, "VT:interrupted");
                EXPECT_EQ(e.message, "interrupted; no output was assigned.");
                EXPECT_THAT(e.faults, IsEmpty());
                EXPECT_THAT(e.warnings, IsEmpty());
                EXPECT_EQ(e.arrays_created, nlhs > 1 ? 2 : 1);
                // The lines of the experiments run, and nothing after them.
                const std::vector<std::string> lines = split_lines(e.printed);
                ASSERT_EQ(lines.size(), static_cast<size_t>(quiet) + 1) << e.printed;
                for (int i = 0; i <= quiet; ++i)
                    EXPECT_EQ(lines[i].compare(0, time_prefix.size(), time_prefix), 0) << lines[i];
                const std::string last = time_infix + std::to_string(quiet);
                EXPECT_TRUE(
                    lines.back().size() > last.size() &&
                    lines.back().compare(lines.back().size() - last.size(), last.size(), last) == 0)
                    << lines.back();
            }
            EXPECT_EQ(mexhost::interrupt_queries(), quiet + 1);

            mexhost::clear_interrupt();
            const mexhost::call_result r = module_.call(3, {x_.get(), w_.get(), three.get()});
            parse_printed(r.printed, 3);
            EXPECT_EQ(mexhost::values(r.outputs[1].get()).size(), 3u);
            EXPECT_EQ(bits_of(mexhost::values(r.outputs[2].get())), bits_of({-1.5, 5.5}));
        }
    }
}

}  // namespace
