// Every value the loaders read is exactly what strtod gives for its token,
// bit for bit: the forms their own digit readers take (with the points and
// exponents anywhere, near midpoints between doubles, every digit layout)
// and the forms left to fast_float and strtod, in both files, with reads of
// several sizes so that tokens are cut at every place.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bits.h"
#include "loaders.h"
#include "scratch_dir.h"

namespace {

// Loads `tokens` as a model file and as the values of a one-point test data
// file, with reads of several sizes (so that tokens are cut at every place),
// and checks every value against strtod, bit for bit.
void expect_strtod_values(const std::vector<std::string>& tokens, const char* separator = " ") {
    std::string model, data = "1 " + std::to_string(tokens.size()) + "\n-1";
    for (const std::string& t : tokens) {
        model += t + separator;
        data += separator + t;
    }
    data += "\n";
    std::vector<double> expected;
    for (const std::string& t : tokens) {
        char* end = nullptr;
        expected.push_back(std::strtod(t.c_str(), &end));
        ASSERT_EQ(*end, '\0') << "not a whole number for strtod: " << t;
    }
    const scratch_dir dir("densebench_values");
    const std::string model_file = dir.write("model.txt", model);
    const std::string data_file = dir.write("data.txt", data);
    const int32_t d = static_cast<int32_t>(tokens.size());
    for (size_t chunk : {size_t{1}, size_t{5}, size_t{64}, size_t{4099}, default_read_chunk}) {
        SCOPED_TRACE("read chunk " + std::to_string(chunk));
        const std::unique_ptr<double[]> w = load_model_weights(model_file.c_str(), d, chunk);
        const dense_test_set set = load_test_data(data_file.c_str(), chunk);
        ASSERT_EQ(set.n, 1);
        ASSERT_EQ(set.d, d);
        ASSERT_EQ(set.labels[0], -1);
        for (int32_t j = 0; j < d; ++j) {
            ASSERT_EQ(bits_of(w[j]), bits_of(expected[j])) << "model token \"" << tokens[j] << "\"";
            ASSERT_EQ(bits_of(set.points[j]), bits_of(expected[j]))
                << "data token \"" << tokens[j] << "\"";
        }
    }
}

// Many tokens at once: all of them, each followed by `separator`, as one
// model file at the default read size, every weight against strtod.
void expect_model_file_values(const std::vector<std::string>& tokens, const char* separator) {
    std::string model;
    for (const std::string& t : tokens) model += t + separator;
    const scratch_dir dir("densebench_values");
    const std::unique_ptr<double[]> w = load_model_weights(dir.write("model.txt", model).c_str(),
                                                           static_cast<int32_t>(tokens.size()));
    for (size_t j = 0; j < tokens.size(); ++j)
        ASSERT_EQ(bits_of(w[j]), bits_of(std::strtod(tokens[j].c_str(), nullptr))) << tokens[j];
}

TEST(LoaderValues, HardTokensGiveStrtodsValue) {
    expect_strtod_values(
        {// double midpoints and their neighbours: ties go to even
         "9007199254740993", "9007199254740995", "9007199254740992", "9007199254740994",
         "9007199254740993.0000000001", "4503599627370496.5", "4503599627370497.5", "0.1", "0.2",
         "0.3", "1e23", "8.988465674311579e307", "123456789012345678",
         // the largest significand the digit readers take, and one past; the
         // ends of the one-division range (2^53, 10^22) and of the powers of
         // ten fast_float's product covers (10^-342 .. 10^308), and past them
         "18446744073709551615", "18446744073709551616", "99999999999999999999", "1e-27", "1e-28",
         "1e27", "1e28", "123456789012345678e-27", "9.999999999999999e-28",
         "1844674407370955161.5e-27", "7450580596923828125e-27", "7450580596923828125e27",
         "9007199254740992e22", "9007199254740993e22", "9007199254740992e-22", "1e22", "1e-22",
         "1e23", "1e-23", "1e-342", "1e-343", "18446744073709551615e-342",
         "18446744073709551615e-343", "2.4703282292062327e-324", "1e308", "1e309",
         "17976931348623158e292", "17976931348623157e292", "-18446744073709551615e308",
         // zeros, signs and the forms strtod takes besides plain numerals
         "0", "-0", "+0", "-0.0", "+0.000", "0e999999", "-0e-5", ".5", "5.", "-.5", "+.5", "+1.5",
         "-1.5e+3", "1E5", "1e-0", "000000000000000000000000000012.5",
         "0.000000000000000000000000000001", "1000000000000000000000000000000",
         "1.7976931348623157e308", "1.7976931348623159e308", "2.2250738585072014e-308", "4.9e-324",
         "2e-324", "1e400", "-1e400", "nan", "-nan", "NaN(123)", "inf", "-Infinity", "0x1p-3",
         "-0X1.8p1", "1e+000000000007", "0.30000000000000004", "2.4703282292062328e-324", "0.1e1",
         "0.1e-1"});
}

TEST(LoaderValues, SeparatorsAndLineEnds) {
    expect_strtod_values({"1.5", "-2.25", "3", "4e2"}, "\t\r\n");
    expect_strtod_values({"1.5", "-2.25", "3", "4e2"}, "\n\n\n   ");
}

// Numerals as printf writes them, and random digit strings with the point
// and the exponent anywhere, which reach every branch of the fast path and
// the boundaries of its ranges.
TEST(LoaderValues, RandomNumeralsGiveStrtodsValue) {
    std::mt19937_64 rng(2024);
    const char* formats[] = {"%.17g", "%.6f", "%.3e", "%g", "%.15g", "%.20f", "%.1f", "%.25g"};
    std::vector<std::string> tokens;
    char buf[128];
    for (int k = 0; k < 60000; ++k) {
        const int kind = static_cast<int>(rng() % 10);
        if (kind < 6) {
            // A random double of any magnitude from 1e-40 to 1e40.
            double v = std::ldexp(static_cast<double>(rng() >> 11), -53) *
                       std::pow(10.0, static_cast<int>(rng() % 81) - 40);
            if (rng() & 1) v = -v;
            std::snprintf(buf, sizeof buf, formats[rng() % 8], v);
            tokens.emplace_back(buf);
        } else {
            // Up to 22 random digits, a point at a random place, maybe an
            // exponent, maybe a sign.
            std::string t;
            if (rng() % 3 == 0) t += (rng() & 1) ? '-' : '+';
            const int digits = 1 + static_cast<int>(rng() % 22);
            const int point = static_cast<int>(rng() % (digits + 2)) - 1;
            for (int i = 0; i < digits; ++i) {
                if (i == point) t += '.';
                t += static_cast<char>('0' + rng() % 10);
            }
            if (point == digits) t += '.';
            if (rng() % 2) t += "e" + std::to_string(static_cast<int>(rng() % 70) - 35);
            tokens.push_back(t);
        }
    }
    // One file at the default read size, and the first tokens again with a
    // read size that cuts them everywhere (expect_strtod_values does both).
    expect_strtod_values(std::vector<std::string>(tokens.begin(), tokens.begin() + 3000));
    expect_model_file_values(tokens, "\n");
}

// Short numerals are converted by where their point and digits lie: every
// split of 0 to 10 digits before the point and 0 to 26 after it (with and
// without the point, a sign, leading and trailing zeros, the largest digits)
// crosses the places where the conversion changes (16 and 24 digits in all,
// 8 before the point, 19 significant digits).
TEST(LoaderValues, EveryDigitLayoutGivesStrtodsValue) {
    std::mt19937_64 rng(5);
    std::vector<std::string> tokens;
    const auto digits = [&rng](int n, char fill) {
        std::string t;
        for (int k = 0; k < n; ++k) t += fill ? fill : static_cast<char>('0' + rng() % 10);
        return t;
    };
    for (int before = 0; before <= 10; ++before)
        for (int after = 0; after <= 26; ++after)
            for (const char* sign : {"", "-", "+"})
                for (char fill : {'\0', '9', '0', '\1'}) {
                    std::string integer = digits(before, fill == '\1' ? 0 : fill);
                    std::string fraction = digits(after, fill == '\1' ? 0 : fill);
                    if (fill == '\1' && after > 0) fraction.replace(0, after / 2, after / 2, '0');
                    if (before + after == 0) continue;
                    tokens.push_back(sign + integer + "." + fraction);
                    if (after == 0) tokens.push_back(sign + integer);
                }
    expect_strtod_values(tokens);
}

// Significands beyond 2^53 with the point 1 to 27 places from the end are
// scaled down by a 128-bit product, which has to hand the numerals on or
// next to a midpoint between two doubles over to the exact division. The
// midpoints between doubles from 2^49 to 2^53 are exact in at most 19
// digits (4503599627370496.5, 2251799813685248.25, ...): those, with their
// last digit one up and one down; then midpoints of random neighbouring
// doubles of any size, written with 19 and 17 significant digits (the long
// double holds them exactly), likewise; and %.17g numerals.
TEST(LoaderValues, NumeralsNearMidpointsGiveStrtodsValue) {
    std::mt19937_64 rng(77);
    std::vector<std::string> tokens;
    char buf[64];
    const auto with_neighbours = [&tokens](const std::string& t, size_t last) {
        tokens.push_back(t);
        for (int step : {1, -1}) {
            std::string near = t;
            if ((step > 0 && near[last] == '9') || (step < 0 && near[last] == '0')) continue;
            near[last] = static_cast<char>(near[last] + step);
            tokens.push_back(near);
        }
    };
    for (int e = 49; e <= 52; ++e)
        for (int k = 0; k < 500; ++k) {
            const double v = std::ldexp(1.0 + std::ldexp(static_cast<double>(rng() >> 11), -53), e);
            const long double mid =
                (static_cast<long double>(v) + std::nextafter(v, HUGE_VAL)) / 2.0L;
            std::snprintf(buf, sizeof buf, "%s%.*Lf", k % 2 ? "-" : "", 53 - e, mid);
            with_neighbours(buf, std::strlen(buf) - 1);
        }
    for (int k = 0; k < 4000; ++k) {
        const double v = std::ldexp(1.0 + std::ldexp(static_cast<double>(rng() >> 11), -53),
                                    static_cast<int>(rng() % 90) - 60);
        const long double mid = (static_cast<long double>(v) + std::nextafter(v, HUGE_VAL)) / 2.0L;
        for (const char* format : {"%.18Le", "%.16Le"}) {
            std::snprintf(buf, sizeof buf, format, mid);
            with_neighbours(buf, std::string(buf).find('e') - 1);
        }
        std::snprintf(buf, sizeof buf, "%.17g", -v);
        tokens.emplace_back(buf);
    }
    expect_model_file_values(tokens, " ");
    expect_strtod_values(std::vector<std::string>(tokens.begin(), tokens.begin() + 500));
}

TEST(LoaderValues, EveryFormStrtodTakesGivesStrtodsValue) {
    const scratch_dir dir("densebench_values");
    // Forms that take the fast path and forms that need strtod itself.
    std::vector<std::string> tokens = {
        "0",
        "-0",
        "+0",
        "1",
        "-1",
        "+1.5",
        "1.",
        ".5",
        "-.5",
        "+.5",
        "1e5",
        "1E-5",
        "1e+5",
        "0012.50",
        "3.14159265358979323846264338327950288",
        "0.1000000000000000055511151231257827021181583404541015625",
        "2.2250738585072011e-308",
        "2.2250738585072014e-308",
        "4.9e-324",
        "2.4703282292062328e-324",
        "2.4703282292062327e-324",
        "1.7976931348623157e308",
        "1.7976931348623159e308",
        "1e400",
        "-1e400",
        "+1e400",
        "1e-400",
        "-1e-400",
        "1e0000000000000000000000001",
        "0x1p-3",
        "-0x1.8p1",
        "+0x10",
        "0X1.FFFFFFFFFFFFFP1023",
        "0x1p-1074",
        "inf",
        "-inf",
        "+inf",
        "INF",
        "infinity",
        "-Infinity",
        "nan",
        "-nan",
        "+nan",
        "NaN",
        "nan(123)",
        "nan(0x7ff)",
        "-nan(abc_1)",
        "nan()",
        std::string(400, '9') + "e-400",
        "0." + std::string(500, '0') + "1e500",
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
        std::snprintf(s, sizeof s, "%llue%d",
                      static_cast<unsigned long long>(rng() >> (rng() % 64)),
                      static_cast<int>(rng() % 700) - 350);
        tokens.push_back(s);
    }
    // Numerals of up to 20 digits with small exponents, the range where a
    // fast conversion works in integer arithmetic, and odd integers above
    // 2^54 that sit at or near halfway between two doubles.
    for (int k = 0; k < 20000; ++k) {
        std::string digits;
        for (int i = 1 + static_cast<int>(rng() % 20); i > 0; --i)
            digits += static_cast<char>('0' + rng() % 10);
        const std::string exponent = std::to_string(static_cast<int>(rng() % 61) - 30);
        const size_t point = rng() % (digits.size() + 1);
        const std::string with_point = digits.substr(0, point) + "." + digits.substr(point);
        switch (k % 4) {
            case 0: tokens.push_back(digits + "e" + exponent); break;
            case 1: tokens.push_back(with_point); break;
            case 2: tokens.push_back("-" + with_point + "E" + exponent); break;
            default:
                std::snprintf(s, sizeof s, "%llue%s",
                              static_cast<unsigned long long>((rng() >> 9) | (uint64_t{1} << 54) |
                                                              1),
                              exponent.c_str());
                tokens.push_back(s);
        }
    }
    std::string content;
    for (size_t k = 0; k < tokens.size(); ++k) content += tokens[k] + (k % 3 ? " " : "\n");
    const std::string path = dir.write("values.txt", content);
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
        dir.write("point.txt", "1 " + std::to_string(tokens.size()) + "\n-1\n" + content);
    for (size_t chunk : {size_t{5}, default_read_chunk}) {
        const dense_test_set set = load_test_data(data.c_str(), chunk);
        for (size_t k = 0; k < tokens.size(); ++k) {
            const double expected = std::strtod(tokens[k].c_str(), nullptr);
            ASSERT_EQ(bits_of(set.points[k]), bits_of(expected)) << "token " << tokens[k];
        }
    }
}

// Forms strtod does not take as a whole stay errors, with the line of the
// token, also where the digit readers read the tokens before it and meet it
// first, and also when a read of one byte cuts it everywhere.
TEST(LoaderValues, MalformedNumeralsStayErrors) {
    const scratch_dir dir("densebench_values");
    for (const char* token :
         {"abc",    "1.5e", "1e",    "1e+",    "1,5",  "--1",   "+-1",  "++1",
          "-+1",    "+",    "-",     ".",      "e5",   "0x",    "nan(", "nan(1",
          "1.5abc", "1.5x", "1e5.0", "12e3.5", "1..5", "1.5.5", "infx", "\x7f"}) {
        SCOPED_TRACE(token);
        const std::string path =
            dir.write("model.txt", std::string("1.5 2.5\n3.5 ") + token + " 4.5\n");
        const std::string expected =
            "model file \"" + path + "\", line 2: weight 4 of 5 is not a number: \"";
        for (size_t chunk : {size_t{1}, default_read_chunk}) {
            try {
                load_model_weights(path.c_str(), 5, chunk);
                ADD_FAILURE() << "loaded";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what();
            }
        }
    }
}

}  // namespace
