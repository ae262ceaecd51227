// The two file loaders and the experiment-count argument of densebench.

#include <gtest/gtest.h>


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
#include "loaders.h"
#include "scratch_dir.h"

namespace {

// Read chunks that put token boundaries at every offset of a read, down to
// one byte per read (every token then outgrows the buffer), and the default.
const size_t chunk_sizes[] = {1, 2, 3, 7, 64, default_read_chunk};

class LoaderTest : public ::testing::Test {
protected:
    std::string write(const std::string& name, const std::string& content) {
        return scratch_.write(name, content);
    }
    scratch_dir scratch_{"densebench_loaders"};
    std::string dir_ = scratch_.path();
};

uint64_t bits_of(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

std::string test_data_error(const std::string& path, size_t chunk = default_read_chunk) {
    try {
        load_test_data(path.c_str(), chunk);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(loaded)";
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
        {"1", 1},          {"+1", 1},      {"-1", -1},   {"1.0", 1},
        {"-1.000", -1},    {"1.", 1},      {"+1.00", 1}, {"0", 0},
        {"-0", 0},         {"2", 2},       {"007", 7},   {"2147483647", INT32_MAX},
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

TEST_F(LoaderTest, ValuesAreExactlyWhatStrtodGives) {
    // Forms that take the fast path and forms that need strtod itself.
    std::vector<std::string> tokens = {
        "0", "-0", "+0", "1", "-1", "+1.5", "1.", ".5", "-.5", "+.5", "1e5", "1E-5",
        "1e+5", "0012.50", "3.14159265358979323846264338327950288",
        "0.1000000000000000055511151231257827021181583404541015625",
        "2.2250738585072011e-308", "2.2250738585072014e-308", "4.9e-324",
        "2.4703282292062328e-324", "2.4703282292062327e-324", "1.7976931348623157e308",
        "1.7976931348623159e308", "1e400", "-1e400", "+1e400", "1e-400", "-1e-400",
        "1e0000000000000000000000001", "0x1p-3", "-0x1.8p1", "+0x10", "0X1.FFFFFFFFFFFFFP1023",
        "0x1p-1074", "inf", "-inf", "+inf", "INF", "infinity", "-Infinity", "nan", "-nan",
        "+nan", "NaN", "nan(123)", "nan(0x7ff)", "-nan(abc_1)", "nan()",
        std::string(400, '9') + "e-400", "0." + std::string(500, '0') + "1e500",
    };
    // Random numerals of every common shape, many of them near ties.
    std::mt19937_64 rng(12345);
    char s[512];
    for (int k = 0; k < 20000; ++k) {
        uint64_t b = rng();
        double v;
        std::memcpy(&v, &b, sizeof v);
        if (!std::isfinite(v)) continue;
        const char* formats[] = {"%.17g", "%.16g", "%.6g", "%a", "%.20e", "%.3f"};
        std::snprintf(s, sizeof s, formats[k % 6], v);
        tokens.push_back(s);
        std::snprintf(s, sizeof s, "%llue%d", static_cast<unsigned long long>(rng() >> (rng() % 64)),
                      static_cast<int>(rng() % 700) - 350);
        tokens.push_back(s);
    }
    // Numerals of up to 20 digits with small exponents, the range where a
    // fast conversion works in integer arithmetic, and odd integers above
    // 2^54 that sit at or near halfway between two doubles.
    for (int k = 0; k < 20000; ++k) {
        std::string digits;
        for (int i = 1 + static_cast<int>(rng() % 20); i > 0; --i) digits += static_cast<char>('0' + rng() % 10);
        const std::string exponent = std::to_string(static_cast<int>(rng() % 61) - 30);
        const size_t point = rng() % (digits.size() + 1);
        const std::string with_point = digits.substr(0, point) + "." + digits.substr(point);
        switch (k % 4) {
            case 0: tokens.push_back(digits + "e" + exponent); break;
            case 1: tokens.push_back(with_point); break;
            case 2: tokens.push_back("-" + with_point + "E" + exponent); break;
            default:
                std::snprintf(s, sizeof s, "%llue%s",
                              static_cast<unsigned long long>((rng() >> 9) | (uint64_t{1} << 54) | 1),
                              exponent.c_str());
                tokens.push_back(s);
        }
    }
    std::string content;
    for (size_t k = 0; k < tokens.size(); ++k) content += tokens[k] + (k % 3 ? " " : "\n");
    const std::string path = write("values.txt", content);
    for (size_t chunk : {size_t{5}, default_read_chunk}) {
        const std::unique_ptr<double[]> w =
            load_model_weights(path.c_str(), static_cast<int32_t>(tokens.size()), chunk);
        for (size_t k = 0; k < tokens.size(); ++k) {
            const double expected = std::strtod(tokens[k].c_str(), nullptr);
            ASSERT_EQ(bits_of(w[k]), bits_of(expected)) << "token " << tokens[k];
        }
    }
    // The same tokens as the feature values of one point.
    const std::string data =
        write("point.txt", "1 " + std::to_string(tokens.size()) + "\n-1\n" + content);
    for (size_t chunk : {size_t{5}, default_read_chunk}) {
        const dense_test_set set = load_test_data(data.c_str(), chunk);
        for (size_t k = 0; k < tokens.size(); ++k) {
            const double expected = std::strtod(tokens[k].c_str(), nullptr);
            ASSERT_EQ(bits_of(set.points[k]), bits_of(expected)) << "token " << tokens[k];
        }
    }
}

TEST_F(LoaderTest, ATokenMustConvertAsAWhole) {
    for (const char* token : {"abc", "1.5e", "1,5", "--1", "+-1", "++1", "-+1", "+", "-", ".",
                              "e5", "0x", "nan(", "nan(1", "1.5abc", "1e5.0", "infx", "\x7f"}) {
        const std::string path = write("model.txt", std::string("0.5\n") + token + " 2\n");
        const std::string expected = std::string("model file \"") + path +
                                     "\", line 2: weight 2 of 3 is not a number: \"";
        for (size_t chunk : {size_t{1}, default_read_chunk}) {
            EXPECT_EQ(model_error(path, 3, chunk).rfind(expected, 0), 0u)
                << token << " -> " << model_error(path, 3, chunk);
        }
    }
}

TEST_F(LoaderTest, FaultsInTheTestDataFileNameFileLineAndToken) {
    const struct {
        const char* content;
        const char* message;  // after: test data file "<path>",
    } rows[] = {
        {"", " line 1: file ends before the point count n (2 tokens expected, 0 found)"},
        {"\n\n2\n", " line 3: file ends before the feature count d (2 tokens expected, 1 found)"},
        {"x 2", " line 1: the point count n is not an integer: \"x\""},
        {"2.0 2", " line 1: the point count n is not an integer: \"2.0\""},
        {"-2 2", " line 1: the point count n is negative: \"-2\""},
        {"-99999999999999999999999 2", " line 1: the point count n is negative: \"-99999999999999999999999\""},
        {"2\n-1", " line 2: the feature count d is negative: \"-1\""},
        {"2147483648 1", " line 1: the point count n is beyond the limit of 2147483647: \"2147483648\""},
        {"99999999999999999999999 1", " line 1: the point count n is beyond the limit of 2147483647: \"99999999999999999999999\""},
        {"1 2147483648", " line 1: the feature count d is beyond the limit of 2147483647: \"2147483648\""},
        {"65536\n32769", " line 2: 65536 points of 32769 features are 2147549184 feature values, beyond the limit of 2147483648"},
        {"2 2\n1 1.0 2.0\n-1 3.0", " line 3: file ends before feature value 2 of point 2 of 2 (8 tokens expected, 7 found)"},
        {"2 2\n1 1.0 2.0\n", " line 2: file ends before the label of point 2 of 2 (8 tokens expected, 5 found)"},
        {"2 2\n1.5 1.0 2.0\n", " line 2: the label of point 1 of 2 is not an integer: \"1.5\""},
        {"2 2\n1 1.0 2.0\nabc 3 4", " line 3: the label of point 2 of 2 is not an integer: \"abc\""},
        {"1 1\n1e0 1", " line 2: the label of point 1 of 1 is not an integer: \"1e0\""},
        {"1 1\n2147483648 1", " line 2: the label of point 1 of 1 is out of range: \"2147483648\""},
        {"1 1\n-2147483649 1", " line 2: the label of point 1 of 1 is out of range: \"-2147483649\""},
        {"2 2\n1 1.0\n2.0x\n", " line 3: feature value 2 of point 1 of 2 is not a number: \"2.0x\""},
        {"1 1\n1 \"quoted\\\"\x1b[31m", " line 2: feature value 1 of point 1 of 1 is not a number: \"\\x22quoted\\x5c\\x22\\x1b[31m\""},
        {"1 1\n1 12345678901234567890123456789012345678901234567890x", " line 2: feature value 1 of point 1 of 1 is not a number: \"1234567890123456789012345678901234567890...\""},
    };
    for (const auto& r : rows) {
        const std::string path = write("data.txt", r.content);
        const std::string expected = "test data file \"" + path + "\"," + r.message;
        for (size_t chunk : {size_t{1}, size_t{4}, default_read_chunk}) {
            EXPECT_EQ(test_data_error(path, chunk), expected) << "chunk " << chunk;
        }
    }
    // Without its x the long numeral above is a valid number.
    const std::string ok = write("ok.txt", "1 1\n1 12345678901234567890123456789012345678901234567890\n");
    EXPECT_EQ(load_test_data(ok.c_str()).points[0], 12345678901234567890123456789012345678901234567890.0);
}

// A file with no white space in it (a binary file, a device) is refused at
// the token bound instead of being buffered whole; a long numeral within the
// bound still reads as strtod reads it.
TEST_F(LoaderTest, TokensAreBoundedInLength) {
    const std::string endless = write("endless.txt", "1 1\n1 " + std::string(3u << 20, '7'));
    const std::string message = test_data_error(endless);
    EXPECT_EQ(message.substr(0, message.find(": \"")),
              "test data file \"" + endless + "\", line 2: a token of more than 1048576 bytes, not a number");
    const std::string endless_model = write("endless_model.txt", std::string(3u << 20, '7'));
    EXPECT_EQ(model_error(endless_model, 1)
                  .find("model file \"" + endless_model + "\", line 1: a token of more than"),
              0u);

    const std::string digits = "0." + std::string(100000, '0') + "15";
    const std::string long_ok = write("long.txt", "1 1\n1 " + digits + "\n");
    for (size_t chunk : {size_t{4096}, default_read_chunk}) {
        EXPECT_EQ(bits_of(load_test_data(long_ok.c_str(), chunk).points[0]),
                  bits_of(std::strtod(digits.c_str(), nullptr)));
    }
}

TEST_F(LoaderTest, FaultsInTheModelFile) {
    const std::string short_model = write("short.txt", "0.5\n\n");
    EXPECT_EQ(model_error(short_model, 2), "model file \"" + short_model +
                                               "\", line 2: file ends before weight 2 of 2 (2 tokens "
                                               "expected, 1 found)");
    EXPECT_EQ(model_error(dir_ + "/none.txt", 2),
              "cannot open model file \"" + dir_ + "/none.txt\": No such file or directory");
}

TEST_F(LoaderTest, FilesThatCannotBeOpenedOrRead) {
    EXPECT_EQ(test_data_error(dir_ + "/none.txt"),
              "cannot open test data file \"" + dir_ + "/none.txt\": No such file or directory");
    EXPECT_EQ(test_data_error(dir_), "cannot read test data file \"" + dir_ + "\": Is a directory");
}

TEST(ParseExperimentCount, ReadsLikeAtoiWithoutWrapping) {
    const struct {
        const char* text;
        int32_t count;
    } rows[] = {
        {"5", 5},           {"5x", 5},           {"abc", 0},          {"", 0},
        {"  \t3", 3},       {"+2", 2},           {"-3", -3},          {"- 3", 0},
        {"3.9", 3},         {"0x10", 0},         {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},              {"2147483648", INT32_MAX},
        {"-2147483649", INT32_MIN},              {"4294967297", INT32_MAX},
        {"99999999999999999999999999", INT32_MAX},
        {"-99999999999999999999999999", INT32_MIN},
    };
    for (const auto& r : rows) EXPECT_EQ(parse_experiment_count(r.text), r.count) << r.text;
}

}  // namespace
