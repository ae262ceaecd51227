// densebench end to end: the built program is run on small files and its
// printed lines, standard error and exit status are checked. Times are
// checked by their format, every other line exactly. The loaders' faults
// have their table in loaders_test.cpp; here each way the program can end
// has one row.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "dispatch.h"
#include "fastpredict_version.h"
#include "kernel_paths.h"
#include "line_match.h"
#include "lines.h"
#include "run_program.h"
#include "scratch_dir.h"
#include "threads.h"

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
        return result_of(run_program(DENSEBENCH_PATH, args, dir_, address_space));
    }

    // Runs densebench with `args` through the shell, `redirect` (e.g.
    // ">/dev/full", "<file") applied to it; standard error is still caught.
    run_result run_redirected(const std::string& redirect, const std::vector<std::string>& args) {
        std::vector<std::string> sh_args{"-c", "exec \"$0\" \"$@\" " + redirect, DENSEBENCH_PATH};
        sh_args.insert(sh_args.end(), args.begin(), args.end());
        return result_of(run_program("/bin/sh", sh_args, dir_));
    }

    static run_result result_of(const program_run& p) {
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
        if (!match_line("Prediction Time: %t mili seconds, exp: " + std::to_string(e), r.out[1 + e],
                        &times)) {
            ADD_FAILURE() << "line " << 2 + e << ": " << r.out[1 + e];
        }
    }
    EXPECT_EQ(r.out[experiments + 1], accuracy_line);
    EXPECT_TRUE(match_line(closing_pattern, r.out[experiments + 2])) << r.out[experiments + 2];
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
    // "--version" counts only as the one argument.
    for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                                 {dir_ + "/none.txt"},
                                                 {dir_ + "/none.txt", dir_ + "/none.txt"},
                                                 {"--version", "1"},
                                                 {"--Version"},
                                                 {"-"}}) {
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
                                   "1 -1.0\n"    // -1 -> +1, correct
                                   "-1 2.0\n"    // +2 -> -1, correct
                                   "-1 0.0\n"    // zero -> -1, correct
                                   "-1 nan\n"    // NaN -> -1, correct
                                   "1 -0.0\n"    // negative zero is not below 0 -> -1, wrong
                                   "0 5.0\n"     // label 0 never matches
                                   "2 -5.0\n");  // label 2 never matches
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
    EXPECT_TRUE(match_line("Prediction Accuracy is: %n percent", r.out[2])) << r.out[2];
}

TEST_F(DensebenchTest, BundledSampleData) {
    const std::string dir = SAMPLE_DIR;
    expect_run(run({dir + "/test.txt", dir + "/model.txt", "5"}), 5,
               "Prediction Accuracy is: 84.000000 percent", closing_with_times);
}

// Each way a run can fail, one row each: a fault in the test data file
// (nothing printed), in the model file ("Data file loaded" printed first),
// a file that cannot be opened, a file with old Mac line ends (the line is
// still right), a file name that would break the line, both files on
// standard input, and standard output that cannot be written. Every one is
// one line on standard error and exit status 1.
TEST_F(DensebenchTest, EachWayToFailIsOneLineOnStandardErrorAndStatus1) {
    const std::string bad_label = write("bad_label.txt", "2 2\n1 1.0 2.0\n1.5 3.0 -4.0\n");
    const std::string cr_only = write("cr_only.txt", "2 2\r1 1.0 2.0\r1.5 3.0 -4.0\r");
    const std::string short_model = write("short_model.txt", "0.5\n");
    const std::string odd_name = write("two\nlines.txt", "1 1\n1.5 0.5\n");
    const struct {
        const char* name;
        std::string redirect;  // applied through the shell, when not empty
        std::vector<std::string> args;
        bool data_loaded;  // "Data file loaded" printed before the fault
        std::string message;
    } rows[] = {
        {"data file fault",
         "",
         {bad_label, model_, "1"},
         false,
         "densebench: test data file \"" + bad_label +
             "\", line 3: the label of point 2 of 2 is not an integer: \"1.5\"\n"},
        {"CR-only line ends",
         "",
         {cr_only, model_, "1"},
         false,
         "densebench: test data file \"" + cr_only +
             "\", line 3: the label of point 2 of 2 is not an integer: \"1.5\"\n"},
        {"newline in a file name",
         "",
         {odd_name, model_, "1"},
         false,
         "densebench: test data file \"" + dir_ +
             "/two\\x0alines.txt\", line 2: the label of point 1 of 1 is not an integer: \"1.5\"\n"},
        {"data file missing",
         "",
         {dir_ + "/none.txt", model_, "1"},
         false,
         "densebench: cannot open test data file \"" + dir_ +
             "/none.txt\": No such file or directory\n"},
        {"model file missing",
         "",
         {example_, dir_ + "/none.txt", "1"},
         true,
         "densebench: cannot open model file \"" + dir_ +
             "/none.txt\": No such file or directory\n"},
        {"model file fault",
         "",
         {example_, short_model, "1"},
         true,
         "densebench: model file \"" + short_model +
             "\", line 1: file ends before weight 2 of 2 (2 tokens expected, 1 found)\n"},
        {"both files on standard input",
         "<" + example_,
         {"-", "-", "1"},
         false,
         "densebench: the test data file and the model file cannot both be standard input (\"-\")\n"},
        {"standard output full",
         ">/dev/full",
         {example_, model_, "2"},
         false,
         "densebench: cannot write standard output\n"},
        {"standard output closed",
         ">&-",
         {example_, model_, "2"},
         false,
         "densebench: cannot write standard output\n"},
        {"usage text to a full standard output",
         ">/dev/full",
         {},
         false,
         "densebench: cannot write standard output\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const run_result r =
            row.redirect.empty() ? run(row.args) : run_redirected(row.redirect, row.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, row.message);
        EXPECT_EQ(r.out, row.data_loaded ? std::vector<std::string>{"Data file loaded"}
                                         : std::vector<std::string>{});
    }
}

// "-" reads either file from standard input, here a pipe; the run is the
// same as with the files named.
TEST_F(DensebenchTest, EitherFileFromStandardInput) {
    const std::string accuracy = "Prediction Accuracy is: 100.000000 percent";
    const std::string pipe_in = "cat \"$1\" | exec \"$0\" ";
    const struct {
        const char* name;
        std::string script;  // after pipe_in; $1 is the file piped in
        std::string piped;
    } rows[] = {
        {"test data", pipe_in + "- \"$2\" 2", example_},
        {"model", pipe_in + "\"$2\" - 2", model_},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string other = row.piped == example_ ? model_ : example_;
        const run_result r = result_of(
            run_program("/bin/sh", {"-c", row.script, DENSEBENCH_PATH, row.piped, other}, dir_));
        expect_run(r, 2, accuracy, closing_with_times);
    }
}

// Standard output goes out a line at a time even into a pipe: "Data file
// loaded" can be read while densebench still waits for its model on
// standard input.
TEST_F(DensebenchTest, EachLineLeavesThroughAPipeAsItIsPrinted) {
    int to_child[2], from_child[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(from_child), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        close(to_child[0]);
        close(to_child[1]);
        close(from_child[0]);
        close(from_child[1]);
        execl(DENSEBENCH_PATH, DENSEBENCH_PATH, example_.c_str(), "-", "1",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    // The model is not written yet: the first line must come now.
    std::string first;
    pollfd p{from_child[0], POLLIN, 0};
    while (first.find('\n') == std::string::npos && poll(&p, 1, 10000) == 1) {
        char buf[256];
        const ssize_t got = read(from_child[0], buf, sizeof buf);
        if (got <= 0) break;
        first.append(buf, static_cast<size_t>(got));
    }
    EXPECT_EQ(first, "Data file loaded\n");
    const std::string model = "0.5 -1.0\n";
    EXPECT_EQ(::write(to_child[1], model.data(), model.size()), static_cast<ssize_t>(model.size()));
    close(to_child[1]);
    std::string rest;
    char buf[256];
    for (ssize_t got; (got = read(from_child[0], buf, sizeof buf)) > 0;)
        rest.append(buf, static_cast<size_t>(got));
    close(from_child[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
    run_result r;
    r.status = 0;
    r.out = split_lines(first + rest);
    expect_run(r, 1, "Prediction Accuracy is: 100.000000 percent", closing_with_times);
}

// Sets an environment variable for the programs run in its scope.
class scoped_env {
public:
    scoped_env(const char* name, const char* value) : name_(name) {
        if (const char* old = getenv(name)) {
            had_ = true;
            old_ = old;
        }
        setenv(name, value, 1);
    }
    ~scoped_env() {
        if (had_) {
            setenv(name_, old_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

// Exactly "--version": the version, the instruction-set level in use, the
// thread count and the path each kernel takes at that level, as the
// kernels report them in this process.
TEST_F(DensebenchTest, VersionPrintsTheVersionAndThePathOfEachKernel) {
    const run_result r = run({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    kernel_path_use uses[kernel_count];
    report_kernel_paths(uses);
    std::vector<std::string> expected{std::string("densebench ") + FASTPREDICT_VERSION,
                                      std::string("simd level: ") +
                                          simd_level_name(active_simd_level()) + " (detected: " +
                                          simd_level_name(detected_simd_level()) + ")",
                                      "threads: " + std::to_string(active_thread_count())};
    for (const kernel_path_use& u : uses)
        expected.push_back(std::string(u.kernel) + " path: " + u.path);
    EXPECT_EQ(r.out, expected);
}

// Points whose strict-order sums cancel (1e16 + 1 - 1e16 is 0 in that order
// and 1 in others), labelled with the sign of the strict-order score, so
// the accuracy is 100% only when every score has the bits of the plain
// loop. Several widths, and counts that leave every tail of the vector
// paths. (Summed in another order, 2 to 7 of the 203 points of each set
// change their sign.)
std::string order_sensitive_points(int32_t n, int32_t d, uint64_t seed) {
    const double values[] = {1e16, -1e16, 1.0, -1.0, 1e16, -1e16, 1.0, -1.0, 3.0, -3.0};
    std::mt19937_64 rng(seed);
    std::string text = std::to_string(n) + " " + std::to_string(d) + "\n";
    char buf[64];
    for (int32_t i = 0; i < n; ++i) {
        std::vector<double> x(static_cast<size_t>(d));
        double score = 0.0;
        for (int32_t j = 0; j < d; ++j) {
            x[j] = values[rng() % 10];
            score += x[j] * (j % 2 ? 2.0 : 1.0);  // the model below
        }
        text += score < 0.0 ? "1" : "-1";
        for (double v : x) {
            std::snprintf(buf, sizeof buf, " %.17g", v);
            text += buf;
        }
        text += "\n";
    }
    return text;
}

std::string alternating_model(int32_t d) {
    std::string text;
    for (int32_t j = 0; j < d; ++j) text += j % 2 ? "2 " : "1 ";
    return text + "\n";
}

class DensebenchSimdTest : public DensebenchTest,
                           public ::testing::WithParamInterface<const char*> {};

// FASTPREDICT_SIMD=<level> gives the run the same printed lines, times
// aside, as the default; --version shows that the level took effect.
TEST_P(DensebenchSimdTest, GivesTheSameOutputAsTheDefault) {
    simd_level level;
    ASSERT_TRUE(parse_simd_level(GetParam(), &level));
    if (static_cast<int>(level) > static_cast<int>(detected_simd_level()))
        GTEST_SKIP() << GetParam() << " is beyond this processor ("
                     << simd_level_name(detected_simd_level()) << ")";
    std::vector<std::vector<std::string>> runs;
    for (int32_t d : {5, 8, 13, 21}) {
        const std::string data =
            write("data" + std::to_string(d) + ".txt", order_sensitive_points(203, d, 7 + d));
        const std::string model = write("model" + std::to_string(d) + ".txt", alternating_model(d));
        runs.push_back({data, model, "2"});
    }
    runs.push_back(
        {std::string(SAMPLE_DIR) + "/test.txt", std::string(SAMPLE_DIR) + "/model.txt", "2"});
    const auto without_times = [](run_result r) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        std::vector<std::string> kept;
        for (const std::string& line : r.out)
            if (line.rfind("Prediction Time: ", 0) != 0 &&
                line.rfind("Mean Prediction Time", 0) != 0)
                kept.push_back(line);
        return kept;
    };
    std::vector<std::vector<std::string>> defaults;
    for (const auto& args : runs) defaults.push_back(without_times(run(args)));
    // The order-sensitive sets score as the plain loop does by default too.
    for (size_t k = 0; k + 1 < runs.size(); ++k)
        EXPECT_EQ(defaults[k].at(1), "Prediction Accuracy is: 100.000000 percent") << runs[k][0];

    const scoped_env env("FASTPREDICT_SIMD", GetParam());
    const run_result version = run({"--version"});
    ASSERT_GE(version.out.size(), 2u);
    EXPECT_EQ(version.out[1].rfind(std::string("simd level: ") + GetParam() + " ", 0), 0u)
        << version.out[1];
    for (size_t k = 0; k < runs.size(); ++k)
        EXPECT_EQ(without_times(run(runs[k])), defaults[k]) << runs[k][0];
}

INSTANTIATE_TEST_SUITE_P(Levels, DensebenchSimdTest,
                         ::testing::Values("plain", "sse2", "avx2", "avx512"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

// A value of FASTPREDICT_SIMD that names no level is said once, in one line
// on standard error, and ignored.
TEST_F(DensebenchTest, AnUnknownSimdLevelIsOneLineOnStandardErrorAndIgnored) {
    const std::vector<std::string> expected_err{
        "densebench: FASTPREDICT_SIMD=\"fast?\" is not one of plain, sse2, avx2, avx512; ignored"};
    const run_result default_version = run({"--version"});
    const scoped_env env("FASTPREDICT_SIMD", "fast\n");
    const run_result r = run({example_, model_, "1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(split_lines(r.err), expected_err);
    expect_run(run_result{0, r.out, ""}, 1, "Prediction Accuracy is: 100.000000 percent",
               closing_with_times);
    const run_result version = run({"--version"});
    EXPECT_EQ(split_lines(version.err), expected_err);
    EXPECT_EQ(version.out, default_version.out);
}

// FASTPREDICT_THREADS sets the loader's thread count, which --version shows;
// a file large enough to be read in pieces gives the same lines, times
// aside, on one thread and on several. A value that is not a positive
// integer is said once on standard error and ignored.
TEST_F(DensebenchTest, TheThreadCountChangesNothingButTheVersionLine) {
    std::string text = "120000 9\n";
    std::mt19937_64 rng(3);
    char buf[48];
    for (int i = 0; i < 120000; ++i) {
        text += i % 2 ? "1" : "-1";
        for (int j = 0; j < 9; ++j) {
            std::snprintf(buf, sizeof buf, j % 3 ? " %.17g" : "\t%.4f",
                          static_cast<double>(rng() % 2000001) / 1000.0 - 1000.0);
            text += buf;
        }
        text += i % 5 ? "\n" : "\r\n";
    }
    ASSERT_GT(text.size(), size_t{9} << 20);  // above two default pieces
    const std::string data = write("large.txt", text);
    const std::string model = write("large_model.txt", "1 -2 0.5 3 -1 0.25 2 -0.5 1\n");
    const auto without_times = [](const run_result& r) {
        std::vector<std::string> kept;
        for (const std::string& line : r.out)
            if (line.rfind("Prediction Time: ", 0) != 0 &&
                line.rfind("Mean Prediction Time", 0) != 0)
                kept.push_back(line);
        return kept;
    };
    std::vector<std::string> one_thread;
    {
        const scoped_env env("FASTPREDICT_THREADS", "1");
        EXPECT_EQ(run({"--version"}).out.at(2), "threads: 1");
        const run_result r = run({data, model, "1"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        one_thread = without_times(r);
    }
    for (const char* threads : {"4", "13"}) {
        const scoped_env env("FASTPREDICT_THREADS", threads);
        EXPECT_EQ(run({"--version"}).out.at(2), std::string("threads: ") + threads);
        const run_result r = run({data, model, "1"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(without_times(r), one_thread) << threads << " threads";
    }
    // A fault near the end of the file: the message of one thread.
    const std::string bad = write("large_bad.txt", text.substr(0, text.size() - 30) + "x\n");
    std::string one_thread_err;
    {
        const scoped_env env("FASTPREDICT_THREADS", "1");
        one_thread_err = run({bad, model, "1"}).err;
    }
    EXPECT_NE(one_thread_err.find("line 120001: "), std::string::npos) << one_thread_err;
    {
        const scoped_env env("FASTPREDICT_THREADS", "6");
        const run_result r = run({bad, model, "1"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, one_thread_err);
    }
    const scoped_env env("FASTPREDICT_THREADS", "many");
    const run_result r = run({"--version"});
    EXPECT_EQ(split_lines(r.err),
              std::vector<std::string>{
                  "densebench: FASTPREDICT_THREADS=\"many\" is not a positive integer; ignored"});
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
