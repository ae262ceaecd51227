#include "decimal.h"

#include <cstdlib>
#include <system_error>

namespace decimal {

namespace {

// Parses a plain decimal numeral at p. Returns the byte after it, or
// nullptr when the numeral is of another form (or not one at all).
inline __attribute__((always_inline)) const char* parse_plain_decimal(const char* p, double& out) {
    const char* s = p;
    const bool negative = *s == '-';
    s += (*s == '-') | (*s == '+');
    uint64_t sig = 0;
    int scale = 0;  // the value is sig * 10^scale
    const char* const integer_part = s;
    s = append_digits(s, sig);
    if (!s) return nullptr;
    bool any_digit = s != integer_part;
    if (*s == '.') {
        const char* const fraction = ++s;
        s = append_digits(s, sig);
        if (!s) return nullptr;
        if (s - fraction > 64) return nullptr;
        scale = -static_cast<int>(s - fraction);
        any_digit = any_digit || s != fraction;
    }
    if (!any_digit) return nullptr;
    if (*s == 'e' || *s == 'E') {
        const char* e = s + 1;
        const bool negative_exponent = *e == '-';
        e += (*e == '-') | (*e == '+');
        uint64_t exponent;
        const int n = leading_digits(e, exponent);
        if (n == 0 || n == 8) return nullptr;  // no exponent, or an outlandish one
        scale += negative_exponent ? -static_cast<int>(exponent) : static_cast<int>(exponent);
        s = e + n;
    }
    return decimal_to_double(sig, scale, negative, out) ? s : nullptr;
}

}  // namespace

__attribute__((noinline)) const char* parse_decimal(const char* p, double& out) {
    return parse_plain_decimal(p, out);
}

// Plain decimal numerals go through parse_plain_decimal; longer ones, and
// those near a midpoint that it leaves alone, through fast_float's
// from_chars, which rounds the same way (after a leading '+', which it does
// not take); every form from_chars does not take as a whole (hex floats, inf
// and nan with their payloads, a numeral cut short) goes to strtod itself.
bool parse_value(const char* p, size_t len, double& out) {
    if (parse_plain_decimal(p, out) == p + len) return true;
    const char* s = p;
    const char* const e = p + len;
    if (*s == '+') {
        ++s;
        // strtod takes one sign only.
        if (s == e || *s == '+' || *s == '-') return false;
    }
    const char first = *s == '-' && s + 1 < e ? s[1] : *s;
    if (is_digit(first) || first == '.') {
        const fast_float::from_chars_result r = fast_float::from_chars(s, e, out);
        if (r.ec == std::errc() && r.ptr == e) return true;
    }
    // The token is followed by white space or the buffer's NUL, either of
    // which ends strtod's scan.
    char* stop = nullptr;
    out = std::strtod(p, &stop);
    return stop == e;
}

}  // namespace decimal
