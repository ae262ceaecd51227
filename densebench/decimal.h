// Decimal numerals to doubles, exactly as strtod converts them (correctly
// rounded, to nearest, ties to even), for the loaders' token loop.
//
// The digits are gathered here, eight or sixteen at a time without a branch
// per byte, into an integer significand and a power of ten; fast_float's
// Eisel-Lemire step turns those into the double. Where a significand and its
// power of ten are both exact doubles, one division or multiplication is the
// correctly rounded result already. Tokens of any other form (a leading '+',
// hex floats, inf and nan, very long numerals) go to parse_value.
//
// Buffer contract of the inline readers: at least 17 readable bytes before
// the end of a token and 8 after any digit (the token stream's padding).
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <fast_float/fast_float.h>

namespace decimal {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// 10^0 .. 10^22, each exactly a double.
inline constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                 1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// 10^0 .. 10^16.
inline constexpr uint64_t small_powers_of_ten[] = {1ull,
                                                   10ull,
                                                   100ull,
                                                   1000ull,
                                                   10000ull,
                                                   100000ull,
                                                   1000000ull,
                                                   10000000ull,
                                                   100000000ull,
                                                   1000000000ull,
                                                   10000000000ull,
                                                   100000000000ull,
                                                   1000000000000ull,
                                                   10000000000000ull,
                                                   100000000000000ull,
                                                   1000000000000000ull,
                                                   10000000000000000ull};

// The value of the n <= 8 digits at p, 0 for n = 0; the bytes are not
// checked. Eight bytes at p are read.
inline uint64_t digits_value(const char* p, int n) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    // The n digits to the top bytes, zeros below: the same number written
    // with leading zeros, which the eight-digit combination reads (the shift
    // goes in two steps, so that n = 0 shifts everything out). A borrow out
    // of a byte only reaches the bytes after the digits.
    const int shift = 32 - 4 * n;
    uint64_t x = ((v - 0x3030303030303030ull) << shift) << shift;
    x = x * 10 + (x >> 8);  // pairs of digits
    return (((x & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
            (((x >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
           32;
}

// The number of ASCII digits that start the eight bytes at p (0 to 8), and
// their value, without a branch per byte: a branch that depends on the
// length of each numeral is mispredicted at almost every token.
inline int leading_digits(const char* p, uint64_t& value) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);  // little-endian: p[0] is the lowest byte
    // A byte is a digit when its high nibble is 3, also after adding 6. A
    // carry out of a byte only reaches bytes after the first non-digit.
    const uint64_t high_nibbles = 0xF0F0F0F0F0F0F0F0ull;
    const uint64_t threes = 0x3030303030303030ull;
    const uint64_t not_digit =
        ((v & high_nibbles) ^ threes) | (((v + 0x0606060606060606ull) & high_nibbles) ^ threes);
    const int n = not_digit ? __builtin_ctzll(not_digit) >> 3 : 8;
    value = digits_value(p, n);
    return n;
}

// Appends the digits at s to sig; returns the first byte after them, or
// nullptr when sig would pass 2^64 - 1. At least eight readable bytes follow
// every digit (the buffer's padding).
inline const char* append_digits(const char* s, uint64_t& sig) {
    for (;;) {
        uint64_t value;
        const int n = leading_digits(s, value);
        uint64_t shifted;
        if (__builtin_mul_overflow(sig, small_powers_of_ten[n], &shifted) ||
            __builtin_add_overflow(shifted, value, &sig))
            return nullptr;
        s += n;
        if (n < 8) return s;
    }
}

// out = -v when negative, else v, by the sign bit: a branch on the sign
// would be mispredicted at every other token of random data.
inline void store_with_sign(double v, bool negative, double& out) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    bits ^= static_cast<uint64_t>(negative) << 63;
    std::memcpy(&out, &bits, sizeof out);
}

// (-1)^negative * sig * 10^scale, correctly rounded. False in the rare case
// where the significand lies too close to a midpoint between two doubles for
// the 128-bit product to tell; the caller then hands the whole token to
// parse_value, whose full conversion compares the digits.
inline __attribute__((always_inline)) bool decimal_to_double(uint64_t sig, int scale, bool negative,
                                                             double& out) {
    if (sig <= (uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
        // Both operands exact (zero included), so one correctly rounded
        // operation.
        double v = static_cast<double>(sig);
        v = scale < 0 ? v / exact_powers_of_ten[-scale] : v * exact_powers_of_ten[scale];
        store_with_sign(v, negative, out);
        return true;
    }
    const fast_float::adjusted_mantissa m =
        fast_float::compute_float<fast_float::binary_format<double>>(scale, sig);
    if (m.power2 < 0) return false;
    fast_float::to_float(negative, m, out);
    return true;
}

// 16 zero bytes, then 16 bytes of ones: the 16 bytes from byte k on have
// ones in their last k bytes (k <= 16).
alignas(64) constexpr unsigned char last_bytes_mask[32] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

inline __m128i last_bytes(int k) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(last_bytes_mask + k));
}

// The value of 16 digits, one per byte (0 .. 9, the most significant
// first), by multiply-adds of neighbours: pairs, fours, eights.
inline uint64_t sixteen_digits_value(__m128i d) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i pairs = _mm_packs_epi32(
        _mm_madd_epi16(_mm_unpacklo_epi8(d, zero), _mm_setr_epi16(10, 1, 10, 1, 10, 1, 10, 1)),
        _mm_madd_epi16(_mm_unpackhi_epi8(d, zero), _mm_setr_epi16(10, 1, 10, 1, 10, 1, 10, 1)));
    const __m128i fours =
        _mm_madd_epi16(pairs, _mm_setr_epi16(100, 1, 100, 1, 100, 1, 100, 1));  // below 10^4
    const __m128i eights = _mm_madd_epi16(_mm_packs_epi32(fours, fours),
                                          _mm_setr_epi16(10000, 1, 10000, 1, 10000, 1, 10000, 1));
    const uint64_t both = static_cast<uint64_t>(_mm_cvtsi128_si64(eights));
    return (both & 0xFFFFFFFFull) * 100000000ull + (both >> 32);
}

// The token of `length` bytes at p, from the masks of its digits and points
// (bit 0 for p[0]), when it is what %f and %g write short of an exponent: an
// optional sign, then digits with at most one point among them, 1 to 24
// digits in all. The last 16 digits are picked out of two loads that end at
// the token's end, one a byte before the other, so that one holds the
// digits after the point and the other those before it, and converted at
// once; the digits before those (up to 8) go eight at a time. No branch
// depends on where the point is. False for any other token and where
// decimal_to_double cannot tell.
inline __attribute__((always_inline)) bool parse_short_decimal(const char* p, int length,
                                                               uint32_t digit_bits,
                                                               uint32_t point_bits, double& out) {
    const uint32_t token = (uint32_t{1} << length) - 1;  // length < 32
    const bool negative = *p == '-';
    const int sign = negative | (*p == '+');
    const uint32_t body = token & ~static_cast<uint32_t>(sign);
    const uint32_t point = point_bits & body;
    const uint32_t digits = digit_bits & body;
    if (digits != (body & ~point) || (point & (point - 1)) != 0) return false;
    const int count = length - sign - (point != 0);  // digits in all
    if (count == 0 || count > 24) return false;
    const int point_at = point ? __builtin_ctz(point) : length;
    const int fraction = point ? length - point_at - 1 : 0;  // digits after the point
    const char* const end = p + length;
    // after: the 16 bytes that end the token; before: the 16 bytes before
    // its last byte, which end at the digit before the point when the
    // fraction has fewer than 16 digits. At least front_padding bytes lie
    // before the data.
    const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
    const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 17));
    const __m128i take_after = last_bytes(point ? (fraction < 16 ? fraction : 16) : 16);
    const __m128i joined =
        _mm_or_si128(_mm_and_si128(take_after, after), _mm_andnot_si128(take_after, before));
    const __m128i last16 = _mm_and_si128(_mm_sub_epi8(joined, _mm_set1_epi8('0')),
                                         last_bytes(count < 16 ? count : 16));
    uint64_t sig = sixteen_digits_value(last16);
    if (count > 16) {
        // The first count - 16 digits: those before the point, then those
        // after it, each a run of at most 8.
        const int lead = count - 16;
        const int integer = point_at - sign;
        const int lead_integer = lead < integer ? lead : integer;
        const int lead_fraction = lead - lead_integer;
        const uint64_t high =
            digits_value(p + sign, lead_integer) * small_powers_of_ten[lead_fraction] +
            digits_value(p + point_at + 1, lead_fraction);
        uint64_t scaled;
        if (__builtin_mul_overflow(high, small_powers_of_ten[16], &scaled) ||
            __builtin_add_overflow(scaled, sig, &sig))
            return false;
    }
    if (sig <= (uint64_t{1} << 53) && fraction <= 22) {
        // What %f writes: one correctly rounded division of exact operands.
        store_with_sign(static_cast<double>(sig) / exact_powers_of_ten[fraction], negative, out);
        return true;
    }
    return decimal_to_double(sig, -fraction, negative, out);
}

// A plain decimal numeral at p (an optional sign, digits with an optional
// point, an optional exponent), as parse_short_decimal's fallback for the
// tokens it does not take. Returns the byte after it, or nullptr when the
// numeral is of another form, is not one at all, or lies on the rare
// midpoint that decimal_to_double leaves to parse_value. Out of line, so
// that it does not crowd the registers of the loop over tokens.
const char* parse_decimal(const char* p, double& out);

// The token of `len` bytes at p, converted exactly as strtod converts it;
// false when strtod would not take the token as a whole. The token must be
// followed by white space or a NUL.
bool parse_value(const char* p, size_t len, double& out);

}  // namespace decimal
