// densebench run end to end on bad input files: every one is answered by
// exactly one line on standard error and exit status 1, with nothing on
// standard output but "Data file loaded" when the fault is in the model file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "run_program.h"
#include "scratch_dir.h"

#ifndef DENSEBENCH_PATH
#error "DENSEBENCH_PATH must name the built program"
#endif

namespace {

// Gives each test a scratch directory with an empty subfolder in it, which stands in for an input
// file where a path must name something that is not a regular file.
class BadFiles : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the rows that use the folder
    // do not fail for a misleading reason.
    void SetUp() override { ASSERT_EQ(mkdir((dir_ + "/folder").c_str(), 0700), 0); }
    // Returns the path of the file, ready to be passed to run or put into an expected message.
    std::string write(const std::string& name, const std::string& content) {
        return scratch_.write(name, content);
    }

    program_run run(const std::string& data, const std::string& model) {
        return run_program(DENSEBENCH_PATH, {data, model, "1"}, dir_);
    }

    // Must stay above dir_: members are initialised in the order of their declaration, and dir_
    // reads its path from scratch_.
    scratch_dir scratch_{"densebench_bad_files"};
    std::string dir_ = scratch_.path();
};

// Builds two paths per table row, fills them into the expected message and compares exit status
// and both output streams exactly.
TEST_F(BadFiles, EachIsOneLineOnStandardErrorAndStatus1) {
    // Two points of two features: the header's 2 tokens and 3 per point (a label and two values)
    // make the 8 tokens that the messages expect. The model needs one weight per feature, so 2
    // tokens.
    const std::string good_data = write("good.txt", "2 2\n1 1.0 2.0\n-1 3.0 -4.0\n");
    const std::string good_model = write("model.txt", "0.5 -1.0\n");
    const std::string folder = dir_ + "/folder";
    // What a row gives: the content of a bad test data file (with the good
    // model), the content of a bad model file (with the good data), or both
    // paths.
    enum given { data_text, model_text, paths };
    const struct {
        const char* name;
        given kind;
        // File contents or paths, depending on kind; the one that kind does not use stays empty
        // and is replaced by a good file in the loop.
        std::string data, model;
        std::string message;  // after "densebench: "; <data> and <model> stand for the paths
    } rows[] = {
        {"empty", data_text, "", "",
         "test data file \"<data>\", line 1: file ends before the point count n (2 tokens expected, 0 found)"},
        {"blank", data_text, " \n\t\n", "",
         "test data file \"<data>\", line 2: file ends before the point count n (2 tokens expected, 0 found)"},
        {"header cut", data_text, "5", "",
         "test data file \"<data>\", line 1: file ends before the feature count d (2 tokens expected, 1 found)"},
        {"cut before a label", data_text, "2 2\n1 1.0 2.0\n", "",
         "test data file \"<data>\", line 2: file ends before the label of point 2 of 2 (8 tokens expected, 5 found)"},
        {"cut before a value", data_text, "2 2\n1 1.0 2.0\n-1 3.0", "",
         "test data file \"<data>\", line 3: file ends before feature value 2 of point 2 of 2 (8 tokens expected, 7 found)"},
        {"cut inside a value", data_text, "2 2\n1 1.0 2.0\n-1 3.0 -4e", "",
         "test data file \"<data>\", line 3: feature value 2 of point 2 of 2 is not a number: \"-4e\""},
        {"cut inside a label", data_text, "2 2\n1 1.0 2.0\n-", "",
         "test data file \"<data>\", line 3: the label of point 2 of 2 is not an integer: \"-\""},
        {"words for counts", data_text, "two 2\n", "",
         "test data file \"<data>\", line 1: the point count n is not an integer: \"two\""},
        {"word for a value", data_text, "1 2\n1 0.5 half\n", "",
         "test data file \"<data>\", line 2: feature value 2 of point 1 of 1 is not a number: \"half\""},
        {"word for a label", data_text, "1 1\nyes 0.5\n", "",
         "test data file \"<data>\", line 2: the label of point 1 of 1 is not an integer: \"yes\""},
        {"negative n", data_text, "-2 2\n", "",
         "test data file \"<data>\", line 1: the point count n is negative: \"-2\""},
        {"negative d", data_text, "2 -2\n", "",
         "test data file \"<data>\", line 1: the feature count d is negative: \"-2\""},
        {"huge n", data_text, "99999999999 1\n", "",
         "test data file \"<data>\", line 1: the point count n is beyond the limit of 2147483647: \"99999999999\""},
        {"huge d", data_text, "1 4294967297\n", "",
         "test data file \"<data>\", line 1: the feature count d is beyond the limit of 2147483647: \"4294967297\""},
        {"n times d beyond 2^31", data_text, "2147483647 2\n", "",
         "test data file \"<data>\", line 1: 2147483647 points of 2 features are 4294967294 feature values, beyond the limit of 2147483648"},
        {"binary", data_text, std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10), "",
         "test data file \"<data>\", line 1: the point count n is not an integer: \"\\x7fELF\\x02\\x01\\x01\\x00\\x00\\x00\""},
        {"data file is a folder", paths, folder, good_model,
         "cannot read test data file \"<data>\": Is a directory"},
        {"model file empty", model_text, "", "",
         "model file \"<model>\", line 1: file ends before weight 1 of 2 (2 tokens expected, 0 found)"},
        {"model file with a word", model_text, "", "0.5 minus\n",
         "model file \"<model>\", line 1: weight 2 of 2 is not a number: \"minus\""},
        {"model file cut inside a value", model_text, "", "0.5 -1.0e+",
         "model file \"<model>\", line 1: weight 2 of 2 is not a number: \"-1.0e+\""},
        {"model file is a folder", paths, good_data, folder,
         "cannot read model file \"<model>\": Is a directory"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string data = row.data, model = row.model;
        // Rows of kind paths match neither branch and keep their two values as they are.
        if (row.kind == data_text) {
            data = write("data.txt", row.data);
            model = good_model;
        } else if (row.kind == model_text) {
            data = good_data;
            model = write("bad_model.txt", row.model);
        }
        std::string message = "densebench: " + row.message + "\n";
        // Each message names just one of the two files, so the search for the other key finds
        // nothing and is skipped. The first pair spells out its type, which lets the second be
        // written with braces alone.
        for (const auto& [key, path] : {std::pair<std::string, std::string>{"<data>", data}, {"<model>", model}}) {
            const size_t at = message.find(key);
            if (at != std::string::npos) message.replace(at, key.size(), path);
        }
        const program_run r = run(data, model);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, message);
        // Taken from the message because a row of kind paths does not say which file is at fault.
        // The data file is loaded before the model is read, so its notice is already printed when
        // the model fails.
        const bool model_fault = message.find("model file") != std::string::npos;
        EXPECT_EQ(r.out, model_fault ? "Data file loaded\n" : "");
    }
}

// A file without read permission; root reads it anyway, so the test needs
// an ordinary user.
TEST_F(BadFiles, UnreadableFile) {
    if (geteuid() == 0) GTEST_SKIP() << "root may read any file";
    const std::string good_model = write("model.txt", "0.5 -1.0\n");
    const std::string locked = write("locked.txt", "2 2\n1 1.0 2.0\n-1 3.0 -4.0\n");
    // Mode 0 takes the read permission from the owner too, and the owner is the user running the
    // test.
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    const program_run r = run(locked, good_model);
    EXPECT_EQ(r.status, 1);
    // Here the open itself fails, so the message says "cannot open"; a folder can be opened and
    // fails on the first read, which is why its rows say "cannot read".
    EXPECT_EQ(r.err, "densebench: cannot open test data file \"" + locked + "\": Permission denied\n");
    EXPECT_EQ(r.out, "");
}

}  // namespace
