// The two file loaders and the experiment-count argument of densebench: the
// formats, and every fault a file can hold with the message that names it
// (the one table of loader faults; the program's tests check one row per
// way the program ends).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "arguments.h"
#include "bits.h"
#include "loaders.h"
#include "scratch_dir.h"
#include "threads.h"
#include "token_stream.h"

namespace {

bool is_space_char(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Read chunks that put token boundaries at every offset of a read, down to
// one byte per read (every token then outgrows the buffer), and the default.
const size_t chunk_sizes[] = {1, 2, 3, 7, 64, default_read_chunk};

class LoaderTest : public ::testing::Test {
protected:
    std::string write(const std::string& name, const std::string& content) {
        return scratch_.write(name, content);
    }
    std::string path_of(const std::string& name) const { return dir_ + "/" + name; }
    scratch_dir scratch_{"densebench_loaders"};
    std::string dir_ = scratch_.path();
};

bool write_all(int fd, const std::string& text) {
    return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::string load_error(const std::string& path, size_t chunk, int64_t piece_bytes) {
    try {
        load_test_data(path.c_str(), chunk, piece_bytes);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(loaded)";
}

// Thread counts for the loader's pieces, more than a small file has bytes
// included; with pieces of at least one byte, a file of a few dozen bytes
// is cut at most places between its tokens by one count or another.
const int32_t piece_thread_counts[] = {2, 3, 7, 16, 200};

// A thread count forced for one scope.
struct forced_threads {
    explicit forced_threads(int32_t count) { force_thread_count(count); }
    ~forced_threads() { clear_forced_thread_count(); }
};

// The message of the file's first fault as one thread reads it in chunks
// (the default pieces keep a small file on one thread); with the default
// chunk, the file is also read whole in pieces at every thread count of
// the table, which must give the same message.
std::string test_data_error(const std::string& path, size_t chunk = default_read_chunk) {
    const std::string message = load_error(path, chunk, default_piece_bytes);
    if (chunk == default_read_chunk) {
        for (int32_t threads : piece_thread_counts) {
            forced_threads scope(threads);
            EXPECT_EQ(load_error(path, chunk, 1), message) << threads << " threads";
        }
    }
    return message;
}

std::string model_error(const std::string& path, int32_t d, size_t chunk = default_read_chunk) {
    try {
        load_model_weights(path.c_str(), d, chunk);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(loaded)";
}

TEST_F(LoaderTest, LayoutOfTheWorkedExample) {
    // The same tokens on three lines, on one line, one per line, and mixed
    // with tabs, CR LF, vertical tabs and form feeds.
    const std::string layouts[] = {
        "2 2\n1 1.0 2.0\n-1 3.0 -4.0\n",
        "2 2 1 1.0 2.0 -1 3.0 -4.0",
        "2\n2\n1\n1.0\n2.0\n-1\n3.0\n-4.0\n",
        "  \t2\r\n2\v\f1\t\t1.0   2.0\r\n\r\n-1 3.0\n-4.0",
    };
    for (const std::string& layout : layouts) {
        const std::string path = write("layout.txt", layout);
        for (size_t chunk : chunk_sizes) {
            const dense_test_set set = load_test_data(path.c_str(), chunk);
            ASSERT_EQ(set.n, 2);
            ASSERT_EQ(set.d, 2);
            EXPECT_EQ(set.labels[0], 1);
            EXPECT_EQ(set.labels[1], -1);
            const double expected[] = {1.0, 2.0, 3.0, -4.0};
            for (int k = 0; k < 4; ++k) EXPECT_EQ(set.points[k], expected[k]) << k;
            const dense_points p = points_of(set);
            EXPECT_EQ(p.values, set.points.get());
            EXPECT_EQ(p.n, 2);
            EXPECT_EQ(p.d, 2);
        }
    }
}

TEST_F(LoaderTest, TokensAfterTheLastExpectedOneAreNeverRead) {
    // Whatever follows, even what would not convert, is left alone.
    const std::string data = write("data.txt", "1 2\n-1 0.5 0.25\nnot a point 1.5.5\n\x01\x02");
    const std::string model = write("model.txt", "3 4 5 abc\n");
    for (size_t chunk : chunk_sizes) {
        const dense_test_set set = load_test_data(data.c_str(), chunk);
        EXPECT_EQ(set.labels[0], -1);
        EXPECT_EQ(set.points[1], 0.25);
        const std::unique_ptr<double[]> w = load_model_weights(model.c_str(), 2, chunk);
        EXPECT_EQ(w[0], 3.0);
        EXPECT_EQ(w[1], 4.0);
    }
}

TEST_F(LoaderTest, EmptyPointsAndNoPoints) {
    // d = 0: each point is its label alone; the model file is opened, and
    // nothing in it is read.
    const dense_test_set labels_only = load_test_data(write("d0.txt", "3 0 1 -1 7").c_str());
    EXPECT_EQ(labels_only.n, 3);
    EXPECT_EQ(labels_only.d, 0);
    EXPECT_EQ(labels_only.labels[2], 7);
    EXPECT_NE(load_model_weights(write("junk.txt", "junk").c_str(), 0), nullptr);
    EXPECT_NE(model_error(dir_ + "/missing.txt", 0).find("cannot open model file"),
              std::string::npos);

    // n = 0: only the two counts are read.
    const dense_test_set none = load_test_data(write("n0.txt", "0 5 junk").c_str());
    EXPECT_EQ(none.n, 0);
    EXPECT_EQ(none.d, 5);
}

TEST_F(LoaderTest, LabelsAreIntegersOrIntegersWithAZeroFraction) {
    const struct {
        const char* token;
        int32_t label;
    } rows[] = {
        {"1", 1},
        {"+1", 1},
        {"-1", -1},
        {"1.0", 1},
        {"-1.000", -1},
        {"1.", 1},
        {"+1.00", 1},
        {"0", 0},
        {"-0", 0},
        {"2", 2},
        {"007", 7},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
    };
    for (const auto& r : rows) {
        // The next token must stay the first feature value: no shift.
        const std::string path = write("label.txt", std::string("1 1\n") + r.token + " 0.5\n");
        const dense_test_set set = load_test_data(path.c_str());
        EXPECT_EQ(set.labels[0], r.label) << r.token;
        EXPECT_EQ(set.points[0], 0.5) << r.token;
    }
}

TEST_F(LoaderTest, FaultsInTheTestDataFileNameFileLineAndToken) {
    const struct {
        std::string content;
        const char* message;  // after: test data file "<path>",
    } rows[] = {
        {"", " line 1: file ends before the point count n (2 tokens expected, 0 found)"},
        {" \n\t\n", " line 2: file ends before the point count n (2 tokens expected, 0 found)"},
        {"\n\n2\n", " line 3: file ends before the feature count d (2 tokens expected, 1 found)"},
        {"5", " line 1: file ends before the feature count d (2 tokens expected, 1 found)"},
        {"x 2", " line 1: the point count n is not an integer: \"x\""},
        {"2.0 2", " line 1: the point count n is not an integer: \"2.0\""},
        {"-2 2", " line 1: the point count n is negative: \"-2\""},
        {"-99999999999999999999999 2",
         " line 1: the point count n is negative: \"-99999999999999999999999\""},
        {"2\n-1", " line 2: the feature count d is negative: \"-1\""},
        {"2147483648 1",
         " line 1: the point count n is beyond the limit of 2147483647: \"2147483648\""},
        {"99999999999999999999999 1",
         " line 1: the point count n is beyond the limit of 2147483647: \"99999999999999999999999\""},
        {"1 2147483648",
         " line 1: the feature count d is beyond the limit of 2147483647: \"2147483648\""},
        {"65536\n32769",
         " line 2: 65536 points of 32769 features are 2147549184 feature values, beyond the limit of 2147483648"},
        {"2 2\n1 1.0 2.0\n-1 3.0",
         " line 3: file ends before feature value 2 of point 2 of 2 (8 tokens expected, 7 found)"},
        {"2 2\n1 1.0 2.0\n",
         " line 2: file ends before the label of point 2 of 2 (8 tokens expected, 5 found)"},
        {"2 2\n1 1.0 2.0\n-", " line 3: the label of point 2 of 2 is not an integer: \"-\""},
        {"2 2\n1 1.0 2.0\n-1 3.0 -4e",
         " line 3: feature value 2 of point 2 of 2 is not a number: \"-4e\""},
        {"2 2\n1.5 1.0 2.0\n", " line 2: the label of point 1 of 2 is not an integer: \"1.5\""},
        {"2 2\n1 1.0 2.0\nabc 3 4",
         " line 3: the label of point 2 of 2 is not an integer: \"abc\""},
        {"1 1\n1e0 1", " line 2: the label of point 1 of 1 is not an integer: \"1e0\""},
        {"1 1\n2147483648 1", " line 2: the label of point 1 of 1 is out of range: \"2147483648\""},
        {"1 1\n-2147483649 1",
         " line 2: the label of point 1 of 1 is out of range: \"-2147483649\""},
        {"2 2\n1 1.0\n2.0x\n",
         " line 3: feature value 2 of point 1 of 2 is not a number: \"2.0x\""},
        {"1 1\n1 \"quoted\\\"\x1b[31m",
         " line 2: feature value 1 of point 1 of 1 is not a number: \"\\x22quoted\\x5c\\x22\\x1b[31m\""},
        {"1 1\n1 12345678901234567890123456789012345678901234567890x",
         " line 2: feature value 1 of point 1 of 1 is not a number: \"1234567890123456789012345678901234567890...\""},
        {std::string("\x7f"
                     "ELF\x02\x01\x01\0\0\0",
                     10),
         " line 1: the point count n is not an integer: \"\\x7fELF\\x02\\x01\\x01\\x00\\x00\\x00\""},
    };
    for (const auto& r : rows) {
        const std::string path = write("data.txt", r.content);
        const std::string expected = "test data file \"" + path + "\"," + r.message;
        for (size_t chunk : {size_t{1}, size_t{4}, default_read_chunk}) {
            EXPECT_EQ(test_data_error(path, chunk), expected) << "chunk " << chunk;
        }
    }
    // Without its x the long numeral above is a valid number.
    const std::string ok =
        write("ok.txt", "1 1\n1 12345678901234567890123456789012345678901234567890\n");
    EXPECT_EQ(load_test_data(ok.c_str()).points[0],
              12345678901234567890123456789012345678901234567890.0);
}

// A file with no white space in it (a binary file, a device) is refused at
// the token bound instead of being buffered whole; a long numeral within the
// bound still reads as strtod reads it.
TEST_F(LoaderTest, TokensAreBoundedInLength) {
    const std::string endless = write("endless.txt", "1 1\n1 " + std::string(3u << 20, '7'));
    const std::string message = test_data_error(endless);
    EXPECT_EQ(message.substr(0, message.find(": \"")),
              "test data file \"" + endless +
                  "\", line 2: a token of more than 1048576 bytes, not a number");
    const std::string endless_model = write("endless_model.txt", std::string(3u << 20, '7'));
    EXPECT_EQ(model_error(endless_model, 1)
                  .find("model file \"" + endless_model + "\", line 1: a token of more than"),
              0u);

    // The bound itself: a token of exactly 1 MiB reads, one byte more is
    // refused, whether white space or the end of the file follows it and
    // wherever the reads cut it.
    const size_t limit = size_t{1} << 20;
    const std::string at_limit = "0." + std::string(limit - 4, '0') + "15";
    ASSERT_EQ(at_limit.size(), limit);
    const std::string past_limit = "0" + at_limit;
    for (const char* after : {"", "\n"}) {
        const std::string ok = write("at_limit.txt", "1 1\n1 " + at_limit + after);
        const std::string bad = write("past_limit.txt", "1 1\n1 " + past_limit + after);
        for (size_t chunk : {size_t{4096}, size_t{1000003}, default_read_chunk}) {
            SCOPED_TRACE(chunk);
            EXPECT_EQ(bits_of(load_test_data(ok.c_str(), chunk).points[0]),
                      bits_of(std::strtod(at_limit.c_str(), nullptr)));
            EXPECT_EQ(test_data_error(bad, chunk), "test data file \"" + bad +
                                                       "\", line 2: a token of more than 1048576 "
                                                       "bytes, not a number: \"" +
                                                       past_limit.substr(0, 40) + "...\"");
        }
    }

    const std::string digits = "0." + std::string(100000, '0') + "15";
    const std::string long_ok = write("long.txt", "1 1\n1 " + digits + "\n");
    for (size_t chunk : {size_t{4096}, default_read_chunk}) {
        EXPECT_EQ(bits_of(load_test_data(long_ok.c_str(), chunk).points[0]),
                  bits_of(std::strtod(digits.c_str(), nullptr)));
    }
}

// A line ends at LF, at CR (old Mac files) and at CR LF (counted once), in
// the line of a faulty token and in the last line of a file that ends
// early, wherever the reads cut a CR LF pair.
TEST_F(LoaderTest, LineEndsOfEveryKindAreCounted) {
    const struct {
        const char* content;
        const char* message;  // after: test data file "<path>",
    } rows[] = {
        {"2 2\r1 1.0 2.0\r-1 3.0 x\r",
         " line 3: feature value 2 of point 2 of 2 is not a number: \"x\""},
        {"2 2\r\n1 1.0 2.0\r\n-1 3.0 x\r\n",
         " line 3: feature value 2 of point 2 of 2 is not a number: \"x\""},
        {"2 2\n1 1.0 2.0\n-1 3.0 x\n",
         " line 3: feature value 2 of point 2 of 2 is not a number: \"x\""},
        {"2 2\r\r\n1 1.0\n\r2.0 -1 3.0 x",
         " line 5: feature value 2 of point 2 of 2 is not a number: \"x\""},
        {"2\r\r2 1 x", " line 3: feature value 1 of point 1 of 2 is not a number: \"x\""},
        {"2 2\r1 1.0 2.0\r",
         " line 2: file ends before the label of point 2 of 2 (8 tokens expected, 5 found)"},
        {"2 2\r\n1 1.0 2.0\r\n\r\n",
         " line 3: file ends before the label of point 2 of 2 (8 tokens expected, 5 found)"},
        {"2 2\r1 1.0 2.0\r\r-1",
         " line 4: file ends before feature value 1 of point 2 of 2 (8 tokens expected, 6 found)"},
    };
    for (const auto& r : rows) {
        const std::string path = write("data.txt", r.content);
        for (size_t chunk : chunk_sizes) {
            EXPECT_EQ(test_data_error(path, chunk), "test data file \"" + path + "\"," + r.message)
                << "chunk " << chunk;
        }
    }
    // In the model file the values between line ends are read in one sweep.
    const struct {
        const char* content;
        const char* message;  // after: model file "<path>",
    } model_rows[] = {
        {"0.5\r0.25\r\n\r", " line 3: file ends before weight 3 of 3 (3 tokens expected, 2 found)"},
        {"0.5\r\n0.25\r\n x", " line 3: weight 3 of 3 is not a number: \"x\""},
        {"0.5 \r\r\n\n0.25\rx", " line 5: weight 3 of 3 is not a number: \"x\""},
    };
    for (const auto& r : model_rows) {
        const std::string model = write("model.txt", r.content);
        for (size_t chunk : chunk_sizes) {
            EXPECT_EQ(model_error(model, 3, chunk), "model file \"" + model + "\"," + r.message)
                << "chunk " << chunk;
        }
    }
}

TEST_F(LoaderTest, FaultsInTheModelFile) {
    const struct {
        const char* content;
        int32_t d;
        const char* message;  // after: model file "<path>",
    } rows[] = {
        {"", 2, " line 1: file ends before weight 1 of 2 (2 tokens expected, 0 found)"},
        {"0.5\n\n", 2, " line 2: file ends before weight 2 of 2 (2 tokens expected, 1 found)"},
        {"0.5 minus\n", 2, " line 1: weight 2 of 2 is not a number: \"minus\""},
        {"0.5 -1.0e+", 2, " line 1: weight 2 of 2 is not a number: \"-1.0e+\""},
        {"0.5\n\n\n", 4, " line 3: file ends before weight 2 of 4 (4 tokens expected, 1 found)"},
    };
    for (const auto& r : rows) {
        const std::string path = write("model.txt", r.content);
        for (size_t chunk : {size_t{1}, size_t{4}, default_read_chunk}) {
            EXPECT_EQ(model_error(path, r.d, chunk), "model file \"" + path + "\"," + r.message)
                << "chunk " << chunk;
        }
    }
    EXPECT_EQ(model_error(path_of("none.txt"), 2),
              "cannot open model file \"" + path_of("none.txt") + "\": No such file or directory");
    EXPECT_EQ(model_error(dir_, 2), "cannot read model file \"" + dir_ + "\": Is a directory");
    EXPECT_EQ(model_error(write("m.txt", "1"), -1),
              "model file \"" + path_of("m.txt") + "\": negative feature count -1");
}

TEST_F(LoaderTest, FilesThatCannotBeOpenedOrRead) {
    EXPECT_EQ(test_data_error(dir_ + "/none.txt"),
              "cannot open test data file \"" + dir_ + "/none.txt\": No such file or directory");
    EXPECT_EQ(test_data_error(dir_), "cannot read test data file \"" + dir_ + "\": Is a directory");
}

// A file without read permission; root reads it anyway, so the test needs
// an ordinary user.
TEST_F(LoaderTest, UnreadableFile) {
    if (geteuid() == 0) GTEST_SKIP() << "root may read any file";
    const std::string locked = write("locked.txt", "2 2\n1 1.0 2.0\n-1 3.0 -4.0\n");
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    EXPECT_EQ(test_data_error(locked),
              "cannot open test data file \"" + locked + "\": Permission denied");
}

// A message is one line whatever the file's name holds: control characters,
// quotes and backslashes are escaped as in the tokens shown; other bytes
// (UTF-8 letters) stay as they are.
TEST_F(LoaderTest, FileNamesAreEscapedInMessages) {
    const std::string name = "two\nlines \"q\" \\ \x1b[31m \xc3\xa9.txt";
    const std::string shown = dir_ + "/two\\x0alines \\x22q\\x22 \\x5c \\x1b[31m \xc3\xa9.txt";
    const std::string path = write(name, "1 1\n1 x\n");
    EXPECT_EQ(test_data_error(path),
              "test data file \"" + shown +
                  "\", line 2: feature value 1 of point 1 of 1 is not a number: \"x\"");
    EXPECT_EQ(model_error(path, 4),
              "model file \"" + shown + "\", line 2: weight 4 of 4 is not a number: \"x\"");
    EXPECT_EQ(test_data_error(path + "-none"),
              "cannot open test data file \"" + shown + "-none\": No such file or directory");
}

// The read buffer is obtained when the file is opened; one that cannot be
// obtained is a fault of that file.
TEST_F(LoaderTest, AReadBufferThatCannotBeObtainedNamesTheFile) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP()
        << "the sanitizer ends the process at an impossible allocation instead of failing it";
#endif
    const std::string path = write("data.txt", "1 1\n1 0.5\n");
    const size_t huge = size_t{1} << 62;
    EXPECT_EQ(test_data_error(path, huge), "test data file \"" + path +
                                               "\": cannot obtain memory for a read buffer of " +
                                               std::to_string(huge) + " bytes");
    EXPECT_EQ(model_error(path, 1, huge), "model file \"" + path +
                                              "\": cannot obtain memory for a read buffer of " +
                                              std::to_string(huge) + " bytes");
}

// "-" reads standard input, here a pipe, through reads of every size.
TEST_F(LoaderTest, DashReadsStandardInput) {
    const std::string data = "2 2\n1 1.0 2.0\n-1 3.0 -4e-1\n";
    for (size_t chunk : {size_t{1}, default_read_chunk}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_EQ(write_all(fds[1], data), true);
        close(fds[1]);
        const int saved = dup(STDIN_FILENO);
        dup2(fds[0], STDIN_FILENO);
        close(fds[0]);
        const dense_test_set set = load_test_data("-", chunk);
        dup2(saved, STDIN_FILENO);
        close(saved);
        ASSERT_EQ(set.n, 2);
        EXPECT_EQ(set.labels[1], -1);
        EXPECT_EQ(bits_of(set.points[3]), bits_of(-4e-1));
    }
    // A file named "-" is reached by another path to it.
    const std::string dash = write("-", "7");
    EXPECT_EQ(load_model_weights(dash.c_str(), 1)[0], 7.0);
}

// Loads `path` at every thread count of the table in pieces of at least one
// byte and expects the values of one thread, bit for bit.
void expect_same_load_in_pieces(const std::string& path) {
    const dense_test_set want = load_test_data(path.c_str());
    for (int32_t threads : piece_thread_counts) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        forced_threads scope(threads);
        const dense_test_set got = load_test_data(path.c_str(), default_read_chunk, 1);
        ASSERT_EQ(got.n, want.n);
        ASSERT_EQ(got.d, want.d);
        for (int64_t i = 0; i < want.n; ++i) ASSERT_EQ(got.labels[i], want.labels[i]) << i;
        for (int64_t k = 0; k < want.n * want.d; ++k)
            ASSERT_EQ(bits_of(got.points[k]), bits_of(want.points[k])) << k;
    }
}

// Every token form and separator, read whole in pieces, gives the values of
// one thread; tokens past the last expected one stay unread.
TEST_F(LoaderTest, PiecesOnEveryThreadCountGiveTheValuesOfOneThread) {
    std::mt19937 gen(5);
    const char* forms[] = {"%.17g", "%.3f", "%g", "%a", "%.0f", "%+.20e", "%.1f"};
    const char* separators[] = {" ", "\n", "\t", "\r\n", "  ", "\r", " \v\f "};
    std::string text = "60 7\n";
    std::normal_distribution<double> value(0.0, 1000.0);
    for (int i = 0; i < 60; ++i) {
        text += (i % 3 == 0 ? "-1" : i % 3 == 1 ? "+1.00" : "2");
        for (int j = 0; j < 7; ++j) {
            text += separators[gen() % 7];
            char token[64];
            const double v = gen() % 40 == 0 ? (gen() % 2 ? INFINITY : NAN) : value(gen);
            std::snprintf(token, sizeof token, forms[gen() % 7], v);
            text += token;
        }
        text += separators[gen() % 7];
    }
    expect_same_load_in_pieces(write("mixed.txt", text));
    expect_same_load_in_pieces(write("trailing.txt", "2 1 1 0.5 -1 0.25 x y\n\x01"));
    expect_same_load_in_pieces(write("labels.txt", "5 0\n1 -1\r\n7\t-2147483648 2147483647"));
    // A long numeral, its digits beyond any piece of a small file.
    expect_same_load_in_pieces(
        write("long.txt", "2 1\n1 0." + std::string(5000, '0') + "15\n-1 2\n"));
}

// Every token of a file made faulty in turn, or the file cut after it: with
// many thread counts the pieces begin and end at most places around the
// fault, right at it included, and the first fault keeps its message and
// line.
TEST_F(LoaderTest, AFaultAnywhereAmongThePiecesHasTheMessageOfOneThread) {
    const std::string good = "3 2\n1 0.5 -2\r\n-1 1e3\n\n7.5\r\r+1 .25 3\n";
    std::vector<size_t> starts;  // of the tokens after the header
    for (size_t at = 4; at < good.size(); ++at)
        if (!is_space_char(good[at]) && is_space_char(good[at - 1])) starts.push_back(at);
    ASSERT_EQ(starts.size(), 9u);
    for (size_t t = 0; t < starts.size(); ++t) {
        for (const char* bad : {"x", "1.5."}) {
            std::string text = good;
            text.insert(starts[t], bad);  // neither a label nor a number then
            const std::string path = write("fault.txt", text);
            const std::string message = test_data_error(path);
            EXPECT_NE(message, "(loaded)") << text;
        }
        const std::string path = write("cut.txt", good.substr(0, starts[t]));
        EXPECT_NE(test_data_error(path).find("file ends before"), std::string::npos);
        // Two faults: the first one is reported.
        std::string two = good;
        two.insert(starts.back(), "y");
        two.insert(starts[t], "x");
        const std::string both = write("two.txt", two);
        EXPECT_NE(test_data_error(both).find("\"x"), std::string::npos) << two;
    }
}

// A file shortened by someone else while it is mapped whole: the pages it
// lost are not there to read (SIGBUS, which would end the program). The
// load fails instead with a message that says so, on every thread count
// and wherever the file is cut (within the header, the points, or in its
// last page, which leaves the other pages to fault), and a later load of
// the file as it now is works.
std::string shortened_to;  // the length the hook cuts the file to
size_t shortened_length = 0;
void shorten_file(const char* path) {
    ASSERT_EQ(truncate(path, static_cast<off_t>(shortened_length)), 0) << std::strerror(errno);
    shortened_to = path;
}

TEST_F(LoaderTest, AFileShortenedWhileItIsReadIsReportedNotACrash) {
    std::string text = "3000 4\n";
    for (int i = 0; i < 3000; ++i) text += "1 0.125 -2.5 3e-7 4096\n";  // about 72 KB
    for (size_t cut : {size_t{0}, size_t{3}, size_t{5000}, text.size() - 10000, text.size() - 1}) {
        for (int32_t threads : {2, 7}) {
            SCOPED_TRACE("cut to " + std::to_string(cut) + " bytes, " + std::to_string(threads) +
                         " threads");
            const std::string path = write("shrinking.txt", text);
            forced_threads scope(threads);
            shortened_length = cut;
            shortened_to.clear();
            whole_file_mapped_hook = shorten_file;
            const std::string message = load_error(path, default_read_chunk, 1);
            whole_file_mapped_hook = nullptr;
            ASSERT_EQ(shortened_to, path) << "the file was not read whole";
            if (cut + 4096 > text.size() && cut > 4096) {
                // Only the last page is cut short, and its lost bytes read
                // as zeros: a fault or an early end, no lost page.
                EXPECT_EQ(message.find("became shorter"), std::string::npos) << message;
                EXPECT_NE(message, "(loaded)");
            } else {
                EXPECT_NE(message.find("became shorter while it was read"), std::string::npos)
                    << message;
                EXPECT_NE(message.find("shrinking.txt"), std::string::npos) << message;
            }
            // The file as it is now, read again in pieces, gives its own
            // message (or none), with no trace of the earlier read.
            EXPECT_EQ(load_error(path, default_read_chunk, 1).find("became shorter"),
                      std::string::npos);
        }
    }
}

TEST(ParseExperimentCount, ReadsLikeAtoiWithoutWrapping) {
    const struct {
        const char* text;
        int32_t count;
    } rows[] = {
        {"5", 5},
        {"5x", 5},
        {"abc", 0},
        {"", 0},
        {"  \t3", 3},
        {"+2", 2},
        {"-3", -3},
        {"- 3", 0},
        {"3.9", 3},
        {"0x10", 0},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"2147483648", INT32_MAX},
        {"-2147483649", INT32_MIN},
        {"4294967297", INT32_MAX},
        {"99999999999999999999999999", INT32_MAX},
        {"-99999999999999999999999999", INT32_MIN},
    };
    for (const auto& r : rows) EXPECT_EQ(parse_experiment_count(r.text), r.count) << r.text;
}

}  // namespace
