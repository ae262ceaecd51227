// densebench end to end: the built program is run on small files and its
// printed lines, standard error and exit status are checked. Times are
// checked by their format, every other line exactly.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <string>
#include <vector>

#include "line_match.h"
#include "run_program.h"
#include "scratch_dir.h"

#ifndef DENSEBENCH_PATH
#error "DENSEBENCH_PATH must name the built program"
#endif
#ifndef SAMPLE_DIR
#error "SAMPLE_DIR must name the bundled sample data"
#endif

namespace {

struct run_result {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::vector<std::string> out;
    std::string err;
};

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    if (start != text.size()) lines.push_back("(no newline) " + text.substr(start));
    return lines;
}

const char usage_text[] =
    "Invalid input \n"
    "First argument should be path to test data file, Data format should be as used by MOSA "
    "dense data format \n"
    "Second argument should be path to Model file. Model file should have w vector (row "
    "vector) values all in a line and separated by space \n"
    "Third argument should be number of validation iterations. If input for number of "
    "validation iteration is n, code will do prediction n times and return average time\n";

class DensebenchTest : public ::testing::Test {
protected:
    void SetUp() override {
        example_ = write("example.txt", "2 2\n1 1.0 2.0\n-1 3.0 -4.0\n");
        model_ = write("model.txt", "0.5 -1.0\n");
    }
    std::string write(const std::string& name, const std::string& content) {
        return scratch_.write(name, content);
    }

    // Runs densebench with `args`; `address_space` > 0 limits its memory.
    run_result run(const std::vector<std::string>& args, rlim_t address_space = 0) {
        const program_run p = run_program(DENSEBENCH_PATH, args, dir_, address_space);
        run_result r;
        r.status = p.status;
        r.out = split_lines(p.out);
        r.err = p.err;
        return r;
    }

    scratch_dir scratch_{"densebench_cli"};
    std::string dir_ = scratch_.path(), example_, model_;
};

// Checks a complete normal run: "Data file loaded", `experiments` time lines
// with indices in order, then the accuracy and closing lines. Returns the
// printed times, as printed.
std::vector<std::string> expect_run(const run_result& r, int experiments,
                                    const std::string& accuracy_line,
                                    const std::string& closing_pattern) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> times;
    if (r.out.size() != static_cast<size_t>(experiments) + 3) {
        ADD_FAILURE() << "expected " << experiments + 3 << " lines, got " << r.out.size();
        return times;
    }
    EXPECT_EQ(r.out[0], "Data file loaded");
    for (int e = 0; e < experiments; ++e) {
        if (!match_line("Prediction Time: %t mili seconds, exp: " + std::to_string(e),
                        r.out[1 + e], &times)) {
            ADD_FAILURE() << "line " << 2 + e << ": " << r.out[1 + e];
        }
    }
    EXPECT_EQ(r.out[experiments + 1], accuracy_line);
    EXPECT_TRUE(match_line(closing_pattern, r.out[experiments + 2]))
        << r.out[experiments + 2];
    return times;
}

const char closing_with_times[] = "Mean Prediction Time is: %t and std dev is: %t";

TEST_F(DensebenchTest, WorkedExampleWithOneExperiment) {
    const run_result r = run({example_, model_, "1"});
    const std::vector<std::string> times =
        expect_run(r, 1, "Prediction Accuracy is: 100.000000 percent", closing_with_times);
    ASSERT_EQ(times.size(), 1u);
    // One experiment: the mean is its time and the deviation exactly zero.
    EXPECT_EQ(r.out[3], "Mean Prediction Time is: " + times[0] + " and std dev is: 0.000000");
}

TEST_F(DensebenchTest, FewerThanThreeArgumentsPrintTheUsageText) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {dir_ + "/none.txt"}, {dir_ + "/none.txt", dir_ + "/none.txt"}}) {
        const run_result r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        std::string out;
        for (const std::string& line : r.out) out += line + "\n";
        EXPECT_EQ(out, usage_text);
    }
}

TEST_F(DensebenchTest, ArgumentsAfterTheThirdAreIgnored) {
    expect_run(run({example_, model_, "2", "extra", "more"}), 2,
               "Prediction Accuracy is: 100.000000 percent", closing_with_times);
}

TEST_F(DensebenchTest, ExperimentCountIsReadLikeAtoi) {
    const struct {
        const char* text;
        int experiments;
        const char* closing;
    } rows[] = {
        {"5x", 5, nullptr},
        {" +3", 3, nullptr},
        {"2.9", 2, nullptr},
        // No experiment: 0/0 for both, and 0/count (negative zero) below 0.
        {"abc", 0, "Mean Prediction Time is: %n and std dev is: %n"},
        {"0", 0, "Mean Prediction Time is: %n and std dev is: %n"},
        {"-3", 0, "Mean Prediction Time is: -0.000000 and std dev is: -0.000000"},
        {"-99999999999", 0, "Mean Prediction Time is: -0.000000 and std dev is: -0.000000"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // Without an experiment the scores are still computed once, so the
        // accuracy reflects the model.
        expect_run(run({example_, model_, row.text}), row.experiments,
                   "Prediction Accuracy is: 100.000000 percent",
                   row.closing ? row.closing : closing_with_times);
    }
}

TEST_F(DensebenchTest, AccuracyCountsOnlyLabelsMatchingThePrediction) {
    // Scores equal x (w = 1): a negative score predicts +1; zero, positive
    // and NaN scores predict -1; labels other than +1 and -1 never match.
    const std::string data = write("labels.txt",
                                   "7 1\n"
                                   "1 -1.0\n"     // -1 -> +1, correct
                                   "-1 2.0\n"     // +2 -> -1, correct
                                   "-1 0.0\n"     // zero -> -1, correct
                                   "-1 nan\n"     // NaN -> -1, correct
                                   "1 -0.0\n"     // negative zero is not below 0 -> -1, wrong
                                   "0 5.0\n"      // label 0 never matches
                                   "2 -5.0\n");   // label 2 never matches
    const std::string model = write("one.txt", "1\n");
    expect_run(run({data, model, "1"}), 1, "Prediction Accuracy is: 57.142857 percent",
               closing_with_times);
}

TEST_F(DensebenchTest, NoFeaturesAndNoPoints) {
    // d = 0: every score is 0.0, so every point is predicted -1.
    const std::string labels_only = write("d0.txt", "4 0\n1\n-1\n-1\n-1\n");
    const std::string empty_model = write("empty.txt", "");
    expect_run(run({labels_only, empty_model, "2"}), 2, "Prediction Accuracy is: 75.000000 percent",
               closing_with_times);

    // n = 0: the accuracy is 0 * 100.0 / 0.
    const std::string no_points = write("n0.txt", "0 2\n");
    const run_result r = run({no_points, model_, "1"});
    ASSERT_EQ(r.out.size(), 4u);
    EXPECT_TRUE(match_line("Prediction Accuracy is: %n percent", r.out[2]))
        << r.out[2];
}

TEST_F(DensebenchTest, BundledSampleData) {
    const std::string dir = SAMPLE_DIR;
    expect_run(run({dir + "/test.txt", dir + "/model.txt", "5"}), 5,
               "Prediction Accuracy is: 84.000000 percent", closing_with_times);
}

TEST_F(DensebenchTest, FaultyInputEndsWithOneLineOnStandardErrorAndStatus1) {
    const std::string bad_label = write("bad_label.txt", "2 2\n1 1.0 2.0\n1.5 3.0 -4.0\n");
    const std::string short_model = write("short_model.txt", "0.5\n");
    const struct {
        std::string data, model;
        bool data_loaded;  // "Data file loaded" printed before the fault
        std::string message;
    } rows[] = {
        {dir_ + "/none.txt", model_, false,
         "densebench: cannot open test data file \"" + dir_ + "/none.txt\": No such file or directory\n"},
        {bad_label, model_, false,
         "densebench: test data file \"" + bad_label +
             "\", line 3: the label of point 2 of 2 is not an integer: \"1.5\"\n"},
        {example_, dir_ + "/none.txt", true,
         "densebench: cannot open model file \"" + dir_ + "/none.txt\": No such file or directory\n"},
        {example_, short_model, true,
         "densebench: model file \"" + short_model +
             "\", line 1: file ends before weight 2 of 2 (2 tokens expected, 1 found)\n"},
    };
    for (const auto& row : rows) {
        const run_result r = run({row.data, row.model, "1"});
        EXPECT_EQ(r.status, 1) << row.message;
        EXPECT_EQ(r.err, row.message);
        EXPECT_EQ(r.out, row.data_loaded ? std::vector<std::string>{"Data file loaded"}
                                         : std::vector<std::string>{});
    }
}

#ifndef DENSEBENCH_SANITIZED
TEST_F(DensebenchTest, MemoryThatCannotBeObtained) {
    // 100 million points of 10 features need 8.4 GB; the program may use 256 MB.
    const std::string huge = write("huge.txt", "100000000 10\n");
    const run_result r = run({huge, model_, "1"}, rlim_t{256} << 20);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "densebench: test data file \"" + huge +
                         "\": cannot obtain memory for 100000000 points of 10 features "
                         "(8400000000 bytes)\n");
    EXPECT_TRUE(r.out.empty());
}
#endif

}  // namespace
