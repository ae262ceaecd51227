#include "loaders.h"

#include <emmintrin.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

namespace {

// The white space of the C locale, which is what the formatted-input
// conversions skip between tokens.
inline bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The exact fast path for plain decimal numerals, which is what files
// written with printf's %f, %e or %g hold: an optional sign, digits with an
// optional point, an optional exponent, digits that make a number below
// 2^64 (any 19 do) and a decimal exponent within +-27 once the point is
// moved behind the last digit. The result is the correctly rounded value, so it equals strtod's
// (which rounds correctly, to nearest). Every other form returns nullptr
// and is left to parse_value.

// 10^0 .. 10^22, each exactly a double.
constexpr double exact_powers_of_ten[] = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// 5^0 .. 5^27, the largest powers of five below 2^64.
constexpr uint64_t powers_of_five[] = {
    1ull, 5ull, 25ull, 125ull, 625ull, 3125ull, 15625ull, 78125ull, 390625ull, 1953125ull,
    9765625ull, 48828125ull, 244140625ull, 1220703125ull, 6103515625ull, 30517578125ull,
    152587890625ull, 762939453125ull, 3814697265625ull, 19073486328125ull, 95367431640625ull,
    476837158203125ull, 2384185791015625ull, 11920928955078125ull, 59604644775390625ull,
    298023223876953125ull, 1490116119384765625ull, 7450580596923828125ull};

constexpr int max_fast_scale = 27;   // 5^27 < 2^64

typedef unsigned __int128 uint128;

inline int bit_length(uint128 v) {
    const uint64_t hi = static_cast<uint64_t>(v >> 64);
    const uint64_t lo = static_cast<uint64_t>(v);
    return hi ? 128 - __builtin_clzll(hi) : (lo ? 64 - __builtin_clzll(lo) : 0);
}

// The double nearest to (m + f) * 2^e2, ties to even, where m > 0 and f is a
// fraction in [0, 1) that is nonzero exactly when `inexact`. False when the
// result would not be a normal double (never for the ranges used here).
inline bool round_to_double(uint128 m, bool inexact, int e2, double& out) {
    const int length = bit_length(m);
    uint64_t top;
    if (length <= 53) {
        top = static_cast<uint64_t>(m) << (53 - length);  // exact (inexact is false here)
        e2 -= 53 - length;
    } else {
        const int drop = length - 53;
        top = static_cast<uint64_t>(m >> drop);
        const uint128 rest = m & ((uint128{1} << drop) - 1);
        const uint128 half = uint128{1} << (drop - 1);
        // Without branches: which way a value rounds is a coin toss per token.
        top += (rest > half) | ((rest == half) & (inexact | (top & 1)));
        const int carry = static_cast<int>(top >> 53);  // rounded up to 2^53
        top >>= carry;
        e2 += drop + carry;
    }
    const int biased = e2 + 52 + 1023;  // top is in [2^52, 2^53)
    if (biased <= 0 || biased >= 2047) return false;
    const uint64_t bits = (static_cast<uint64_t>(biased) << 52) | (top & ((uint64_t{1} << 52) - 1));
    std::memcpy(&out, &bits, sizeof out);
    return true;
}

// n / d and its remainder, for a quotient below 2^64.
inline uint64_t divide(uint128 n, uint64_t d, uint64_t& remainder) {
#if defined(__x86_64__)
    uint64_t quotient;
    __asm__("divq %[d]"
            : "=a"(quotient), "=d"(remainder)
            : [d] "r"(d), "a"(static_cast<uint64_t>(n)), "d"(static_cast<uint64_t>(n >> 64)));
    return quotient;
#else
    const uint64_t quotient = static_cast<uint64_t>(n / d);
    remainder = static_cast<uint64_t>(n - uint128{quotient} * d);
    return quotient;
#endif
}

// For k = 1 .. 27: 5^-k as a 128-bit fraction, floor(2^(127 + b) / 5^k)
// with b the bit length of 5^k, which lies in [2^127, 2^128). Found by long
// division when the program is compiled.
struct reciprocal_of_five_power {
    uint128 q;
    int shift;  // 127 + b: 5^-k = (q + f) * 2^-shift, f in (0, 1)
};

struct reciprocal_table {
    reciprocal_of_five_power at[max_fast_scale + 1];
};

constexpr reciprocal_table make_reciprocals() {
    reciprocal_table t{};
    for (int k = 1; k <= max_fast_scale; ++k) {
        const uint64_t divisor = powers_of_five[k];
        int bits = 0;
        while (bits < 64 && (divisor >> bits) != 0) ++bits;
        const int shift = 127 + bits;
        // 2^shift / divisor, one bit of the numerator at a time.
        uint128 q = 0;
        uint64_t r = 0;
        for (int i = shift; i >= 0; --i) {
            r = 2 * r + (i == shift ? 1 : 0);
            q <<= 1;
            if (r >= divisor) {
                r -= divisor;
                q |= 1;
            }
        }
        t.at[k] = reciprocal_of_five_power{q, shift};
    }
    return t;
}

constexpr reciprocal_table reciprocals = make_reciprocals();

// sig * 10^-k for 0 < sig < 2^64 and 1 <= k <= 27, correctly rounded,
// without a division: with w = sig * 2^lz (its top bit set),
//   sig * 10^-k = w * (q + f) * 2^-(shift + lz + k),
// and the 192-bit product P = w * q falls short of w * (q + f) by less than
// w < 2^64. In units of 2^64 the value therefore lies strictly between H
// and H + 2, H being the top 128 bits of P, and it rounds as H plus a little
// does unless H + 1 is a point where the rounding changes (a multiple of
// half a unit in the last place); then false, and the division decides.
inline bool scale_down_by_product(uint64_t sig, int k, double& out) {
    const reciprocal_of_five_power& r = reciprocals.at[k];
    const int lz = __builtin_clzll(sig);
    const uint64_t w = sig << lz;
    const uint128 low = uint128{w} * static_cast<uint64_t>(r.q);
    const uint128 high = uint128{w} * static_cast<uint64_t>(r.q >> 64);
    const uint128 h = high + (low >> 64);  // at least 2^126
    const int drop = bit_length(h) - 53;
    const uint128 below_half = (uint128{1} << (drop - 1)) - 1;
    if (((h + 1) & below_half) == 0) return false;
    return round_to_double(h, true, 64 - r.shift - lz - k, out);
}

// The common case of scale_down_by_product with the top half of the
// reciprocal only: one 64 x 64-bit product. Here P = w * q_hi falls short of
// w * (q + f) / 2^64 by more than 0 and less than 2^64, so below the rounding
// bit only the low 64 bits of P and that shortfall are unknown, and they can
// carry into the bits above them at most once. Unless the bits between the
// rounding bit and bit 64 are all ones, the rounding bit decides: the value
// lies strictly above a midpoint when it is set (the shortfall is never 0)
// and strictly below one when it is clear. About one numeral in 500 is left
// to the full product.
inline bool scale_down_by_top_half(uint64_t sig, int k, double& out) {
    const reciprocal_of_five_power& r = reciprocals.at[k];
    const int lz = __builtin_clzll(sig);
    const uint64_t w = sig << lz;
    const uint64_t u = static_cast<uint64_t>((uint128{w} * static_cast<uint64_t>(r.q >> 64)) >> 64);
    // P is at least 2^126: its top bit is bit 127 or bit 126 of the product,
    // bit 63 or 62 of u, and 53 bits from there leave 10 or 9 bits of u
    // below the rounding bit.
    const int below = 9 + static_cast<int>(u >> 63);
    const uint64_t below_mask = (uint64_t{1} << below) - 1;
    if ((u & below_mask) == below_mask) return false;
    uint64_t top = (u >> (below + 1)) + ((u >> below) & 1);
    const int carry = static_cast<int>(top >> 53);  // rounded up to 2^53
    top >>= carry;
    const int biased = 64 - r.shift - lz - k + 64 + below + 1 + carry + 52 + 1023;
    if (biased <= 0 || biased >= 2047) return false;
    const uint64_t bits = (static_cast<uint64_t>(biased) << 52) | (top & ((uint64_t{1} << 52) - 1));
    std::memcpy(&out, &bits, sizeof out);
    return true;
}

// sig * 10^scale, correctly rounded, for 0 < sig < 2^64 and |scale| <= 27.
// 10^scale = 5^scale * 2^scale, and the power of two only moves the exponent:
// a product is exact in 128 bits; a quotient by 5^k is taken to at least 54
// bits with its remainder telling whether anything was cut off.
inline bool scale_exactly(uint64_t sig, int scale, double& out) {
    if (scale >= 0) return round_to_double(uint128{sig} * powers_of_five[scale], false, scale, out);
    const int k = -scale;
    if (scale_down_by_top_half(sig, k, out) || scale_down_by_product(sig, k, out)) return true;
    const uint64_t divisor = powers_of_five[k];
    int shift = 55 + bit_length(divisor) - bit_length(sig);
    if (shift < 0) shift = 0;
    const uint128 numerator = uint128{sig} << shift;  // below 2^119
    uint64_t remainder;
    const uint64_t quotient = divide(numerator, divisor, remainder);
    const bool inexact = remainder != 0;
    return round_to_double(quotient, inexact, -shift - k, out);
}

// 10^0 .. 10^16.
constexpr uint64_t small_powers_of_ten[] = {
    1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull, 10000000ull,
    100000000ull, 1000000000ull, 10000000000ull, 100000000000ull, 1000000000000ull,
    10000000000000ull, 100000000000000ull, 1000000000000000ull, 10000000000000000ull};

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
            (((x >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >> 32;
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

// (-1)^negative * sig * 10^scale, correctly rounded; false when the fast
// path cannot tell (|scale| beyond 27, or a value that is not a normal
// double).
inline __attribute__((always_inline)) bool decimal_to_double(uint64_t sig, int scale,
                                                             bool negative, double& out) {
    double v;
    if (sig == 0) {
        v = 0.0;
    } else if (scale < -max_fast_scale || scale > max_fast_scale) {
        return false;
    } else if (sig <= (uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
        // Both operands exact, so one correctly rounded operation.
        v = static_cast<double>(sig);
        v = scale < 0 ? v / exact_powers_of_ten[-scale] : v * exact_powers_of_ten[scale];
    } else if (!scale_exactly(sig, scale, v)) {
        return false;
    }
    store_with_sign(v, negative, out);
    return true;
}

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

// parse_plain_decimal out of line, for the tokens parse_short_decimal does
// not take (exponents, long numerals), so that it does not crowd the
// registers of the loop over tokens.
__attribute__((noinline)) const char* parse_other_decimal(const char* p, double& out) {
    return parse_plain_decimal(p, out);
}

// A token as a message shows it: quoted, at most 40 bytes, anything that is
// not printable ASCII escaped, so a binary file cannot garble the terminal.
std::string quote_token(const char* p, size_t len) {
    constexpr size_t max_shown = 40;
    const size_t shown = len > max_shown ? max_shown : len;
    std::string s = "\"";
    for (size_t i = 0; i < shown; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            s += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            s += hex;
        }
    }
    if (len > shown) s += "...";
    s += '"';
    return s;
}

// Zero bytes kept after the buffered data: a NUL that ends every scan, and
// room for the number parser to load eight bytes and the token scan 32 bytes
// at a time without reading past the buffer or into stale bytes.
constexpr size_t buffer_padding = 64;

// Bytes kept before the buffered data, so that the number parser can load
// the 16 bytes that end at any token's last byte.
constexpr size_t front_padding = 32;

// The longest token the loaders take.
constexpr size_t max_token_bytes = size_t{1} << 20;

// One input file read token by token through one buffer. Lines are counted
// while white space is skipped, so the line of every token and of the end of
// the file is known without a second pass. Tokens are parsed only when asked
// for; bytes buffered past the last one asked for are never looked at.
struct token_stream {
    const char* path;
    const char* kind;  // "test data file" or "model file", for messages
    int fd = -1;
    size_t chunk;
    std::unique_ptr<char[]> buf;  // front_padding, then cap + buffer_padding bytes: the data, then zeros
    size_t cap = 0;
    size_t pos = 0;  // next byte to look at
    size_t end = 0;  // bytes in the buffer
    bool eof = false;
    int64_t line = 1;
    bool ends_with_newline = false;
    const char* tok = nullptr;  // the current token, not NUL-terminated but
    size_t tok_len = 0;         // always followed by white space or the NUL

    token_stream(const char* path_, const char* kind_, size_t chunk_)
        : path(path_), kind(kind_), chunk(chunk_ == 0 ? 1 : chunk_) {}
    char* data() const { return buf.get() + front_padding; }
    ~token_stream() {
        if (fd >= 0) close(fd);
    }
    token_stream(const token_stream&) = delete;
    token_stream& operator=(const token_stream&) = delete;
};

[[noreturn]] void fail_at(const token_stream& ts, int64_t line, const std::string& what) {
    throw std::runtime_error(std::string(ts.kind) + " \"" + ts.path + "\", line " +
                             std::to_string(line) + ": " + what);
}

// A fault in the current token.
[[noreturn]] void fail_token(const token_stream& ts, const std::string& what) {
    fail_at(ts, ts.line, what + ": " + quote_token(ts.tok, ts.tok_len));
}

// The file ended where a token was still expected. The line reported is the
// last line of the file.
[[noreturn]] void fail_end(const token_stream& ts, const std::string& missing,
                           int64_t expected, int64_t found) {
    const int64_t last_line = ts.ends_with_newline && ts.line > 1 ? ts.line - 1 : ts.line;
    fail_at(ts, last_line,
            "file ends before " + missing + " (" + std::to_string(expected) +
                " tokens expected, " + std::to_string(found) + " found)");
}

void open_stream(token_stream& ts) {
    do {
        ts.fd = open(ts.path, O_RDONLY | O_CLOEXEC);
    } while (ts.fd < 0 && errno == EINTR);
    if (ts.fd < 0) {
        throw std::runtime_error(std::string("cannot open ") + ts.kind + " \"" + ts.path +
                                 "\": " + std::strerror(errno));
    }
    ts.cap = ts.chunk;
    ts.buf.reset(new char[front_padding + ts.cap + buffer_padding]);
    std::memset(ts.buf.get(), 0, front_padding + buffer_padding);
}

// Keeps the bytes from `keep` on (a token cut by the end of the buffer),
// moving them to the front, and reads up to one chunk after them. Returns
// false at the end of the file.
bool refill(token_stream& ts, size_t keep) {
    const size_t kept = ts.end - keep;
    if (kept > 0 && keep > 0) std::memmove(ts.data(), ts.data() + keep, kept);
    ts.pos -= keep;
    ts.end = kept;
    if (ts.end == ts.cap) {
        // A token longer than the buffer: double the buffer.
        const size_t grown = ts.cap * 2;
        std::unique_ptr<char[]> bigger(new char[front_padding + grown + buffer_padding]);
        std::memset(bigger.get(), 0, front_padding);
        std::memcpy(bigger.get() + front_padding, ts.data(), ts.end);
        ts.buf = std::move(bigger);
        ts.cap = grown;
    }
    const size_t room = ts.cap - ts.end;
    const size_t want = room < ts.chunk ? room : ts.chunk;
    ssize_t got;
    do {
        got = read(ts.fd, ts.data() + ts.end, want);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        throw std::runtime_error(std::string("cannot read ") + ts.kind + " \"" + ts.path +
                                 "\": " + std::strerror(errno));
    }
    if (got == 0) ts.eof = true;
    ts.end += static_cast<size_t>(got);
    std::memset(ts.data() + ts.end, 0, buffer_padding);
    return got > 0;
}

// Moves to the next token. Returns false when the file has no more.
bool next_token(token_stream& ts) {
    for (;;) {
        char* const b = ts.data();
        while (ts.pos < ts.end && is_space(b[ts.pos])) {
            ts.ends_with_newline = b[ts.pos] == '\n';
            if (ts.ends_with_newline) ++ts.line;
            ++ts.pos;
        }
        if (ts.pos < ts.end) break;
        if (ts.eof || !refill(ts, ts.end)) return false;
    }
    ts.ends_with_newline = false;
    size_t scan = ts.pos;
    for (;;) {
        const char* const b = ts.data();
        while (scan < ts.end && !is_space(b[scan])) ++scan;
        if (scan < ts.end || ts.eof) break;
        // No number is written this long; without a bound, a file with no
        // white space (a device, a binary file) would be buffered whole.
        if (scan - ts.pos >= max_token_bytes) {
            fail_at(ts, ts.line,
                    "a token of more than " + std::to_string(max_token_bytes) +
                        " bytes, not a number: " + quote_token(b + ts.pos, scan - ts.pos));
        }
        const size_t offset = scan - ts.pos;
        refill(ts, ts.pos);  // the token now starts at ts.pos == 0
        scan = ts.pos + offset;
    }
    ts.tok = ts.data() + ts.pos;
    ts.tok_len = scan - ts.pos;
    ts.pos = scan;
    return true;
}

// Bit k of each mask tells what p[k] is, for the 32 bytes at p. SSE2 only,
// so it runs on any x86-64.
struct byte_classes {
    uint32_t space;  // white space
    uint32_t digit;  // '0' .. '9'
    uint32_t point;  // '.'
};

inline __m128i in_byte_range(__m128i v, char base, char width) {
    // v lies in [base, base + width] when v - base, unsigned, is at most width.
    const __m128i above = _mm_sub_epi8(v, _mm_set1_epi8(base));
    return _mm_cmpeq_epi8(_mm_min_epu8(above, _mm_set1_epi8(width)), above);
}

// The classes of the 16 bytes at p, in the low half of each mask.
inline byte_classes classify_16_bytes(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    byte_classes c;
    // '\t' .. '\r' are the bytes that lie at most four above '\t'.
    c.space = static_cast<uint32_t>(_mm_movemask_epi8(
        _mm_or_si128(in_byte_range(v, '\t', '\r' - '\t'), _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')))));
    c.digit = static_cast<uint32_t>(_mm_movemask_epi8(in_byte_range(v, '0', 9)));
    c.point = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('.'))));
    return c;
}

// The classes of the 32 bytes at p; the second 16 are looked at only when
// the first hold no white space, which ends every token.
inline byte_classes classify_bytes(const char* p) {
    byte_classes c = classify_16_bytes(p);
    if (c.space == 0) {
        const byte_classes high = classify_16_bytes(p + 16);
        c.space = high.space << 16;
        c.digit |= high.digit << 16;
        c.point |= high.point << 16;
    }
    return c;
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
    const __m128i eights = _mm_madd_epi16(
        _mm_packs_epi32(fours, fours), _mm_setr_epi16(10000, 1, 10000, 1, 10000, 1, 10000, 1));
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
                                                               uint32_t point_bits,
                                                               double& out) {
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
    const __m128i joined = _mm_or_si128(_mm_and_si128(take_after, after),
                                        _mm_andnot_si128(take_after, before));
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
        const uint64_t high = digits_value(p + sign, lead_integer) *
                                  small_powers_of_ten[lead_fraction] +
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

// Reads up to `count` value tokens that are plain decimals into out, straight
// from the buffer, and returns how many it read. It stops before the first
// token that is of another form, that is faulty, or that may continue past
// the buffered bytes; next_token and parse_value take that one, with their
// refills and messages. Lines are counted as in next_token.
int64_t read_plain_values(token_stream& ts, double* out, int64_t count) {
    const char* const b = ts.data();
    const char* const end = b + ts.end;
    const char* p = b + ts.pos;
    int64_t line = ts.line;
    int64_t done = 0;
    const auto skip_space = [](const char* q, int64_t& newlines) {
        newlines = 0;
        while (is_space(*q)) {  // the NUL after the data ends this
            newlines += *q == '\n';
            ++q;
        }
        return q;
    };
    int64_t newlines;  // between p and the next token, q
    const char* q = skip_space(p, newlines);
    while (done < count) {
        if (q >= end) break;
        // The token ends at the next white space, found without parsing it,
        // so the next token's place is known before this one's value: the
        // conversions of successive tokens overlap. The padding after the
        // data is zeros, so white space found lies within the data; a token
        // with none in 32 bytes (too long, or cut by the end of the buffer)
        // is left to next_token.
        const byte_classes c = classify_bytes(q);
        if (c.space == 0) break;
        const int length = __builtin_ctz(c.space);
        const char* const stop = q + length;
        if (!parse_short_decimal(q, length, c.digit, c.point, out[done]) &&
            parse_other_decimal(q, out[done]) != stop)
            break;
        line += newlines;
        p = stop;
        ++done;
        // The next token: one separator is the common case. (stop[1] lies
        // within the data or is the NUL after it.)
        if (!is_space(stop[1])) {
            newlines = *stop == '\n';
            q = stop + 1;
        } else {
            q = skip_space(stop, newlines);
        }
    }
    if (done > 0) {
        ts.pos = static_cast<size_t>(p - b);
        ts.line = line;
        ts.ends_with_newline = false;
    }
    return done;
}

// A floating-point token, converted exactly as strtod converts it. Plain
// decimal numerals go through parse_plain_decimal; longer or larger ones
// through std::from_chars, which rounds the same way (correctly, to nearest)
// and is much faster than strtod; every form it does not take as a whole (a
// leading '+', hex floats, inf and nan with their payloads, out-of-range
// values) goes to strtod itself.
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
        const std::from_chars_result r = std::from_chars(s, e, out, std::chars_format::general);
        if (r.ec == std::errc() && r.ptr == e) return true;
    }
    // The token is followed by white space or the buffer's NUL, either of
    // which ends strtod's scan.
    char* stop = nullptr;
    out = std::strtod(p, &stop);
    return stop == e;
}

enum class integer_status { ok, not_integer, too_large };

// A decimal integer with an optional sign, as sign and magnitude; magnitudes
// beyond `limit` report too_large. With `zero_fraction`, a fraction of zeros
// only ("1.0", "-1.", "7.000") is taken as part of the integer.
integer_status parse_integer(const char* p, size_t len, bool zero_fraction, uint64_t limit,
                             bool& negative, uint64_t& magnitude) {
    const char* s = p;
    const char* const e = p + len;
    negative = false;
    if (*s == '+' || *s == '-') {
        negative = *s == '-';
        ++s;
    }
    const char* const digits = s;
    uint64_t v = 0;
    bool over = false;
    for (; s < e && is_digit(*s); ++s) {
        if (!over) {
            v = v * 10 + static_cast<uint64_t>(*s - '0');
            over = v > limit;
        }
    }
    if (s == digits) return integer_status::not_integer;
    if (zero_fraction && s < e && *s == '.') {
        ++s;
        while (s < e && *s == '0') ++s;
    }
    if (s != e) return integer_status::not_integer;
    magnitude = v;
    return over ? integer_status::too_large : integer_status::ok;
}

// A count of the header: n (points) or d (features per point).
int64_t read_count(token_stream& ts, const char* name, int64_t limit, int64_t found) {
    if (!next_token(ts)) fail_end(ts, std::string("the ") + name, 2, found);
    bool negative;
    uint64_t magnitude;
    const integer_status st = parse_integer(ts.tok, ts.tok_len, false,
                                            static_cast<uint64_t>(limit), negative, magnitude);
    if (st == integer_status::not_integer) fail_token(ts, std::string("the ") + name + " is not an integer");
    if (negative && (st == integer_status::too_large || magnitude > 0)) {
        fail_token(ts, std::string("the ") + name + " is negative");
    }
    if (st == integer_status::too_large) {
        fail_token(ts, std::string("the ") + name + " is beyond the limit of " +
                           std::to_string(limit));
    }
    return static_cast<int64_t>(magnitude);
}

// Has the kernel map the pages of [from, to) in one call, ahead of the
// values being written there. The values are written once, front to back,
// and with every 4 KB page faulting in on its own first write those faults
// are a large part of the load time of a large file. The loader maps a
// window at a time just ahead of where it writes, so a file that ends early
// or holds a fault never has more of the array mapped than the values it
// held plus one window. Where the call is not known (older kernels), the
// pages fault in as usual. (Transparent huge pages are not asked for: on a
// virtual machine whose host backs guest memory lazily, the first writes to
// 400 MB of them took 0.6 to 1.1 s, against 0.22 s in 4 KB pages.)
constexpr size_t populate_window_bytes = size_t{8} << 20;

void populate_pages(const double* from, const double* to) {
    constexpr uintptr_t page = 4096;
    const uintptr_t first = reinterpret_cast<uintptr_t>(from) & ~(page - 1);
    const uintptr_t last = (reinterpret_cast<uintptr_t>(to) + page - 1) & ~(page - 1);
    constexpr int populate_write = 23;  // MADV_POPULATE_WRITE, Linux 5.14
    // The first page may be shared with the allocator's header, which is
    // mapped already; the last ends within the array's own mapping.
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, populate_write);
}

std::string point_name(int64_t i, int64_t n) {
    return "point " + std::to_string(i + 1) + " of " + std::to_string(n);
}

}  // namespace

dense_points points_of(const dense_test_set& set) {
    return dense_points{set.points.get(), static_cast<int32_t>(set.n), set.d};
}

dense_test_set load_test_data(const char* path, size_t read_chunk) {
    token_stream ts(path, "test data file", read_chunk);
    open_stream(ts);

    dense_test_set set;
    set.n = read_count(ts, "point count n", max_points, 0);
    set.d = static_cast<int32_t>(read_count(ts, "feature count d", INT32_MAX, 1));
    const int64_t n = set.n;
    const int64_t d = set.d;
    const int64_t values = n * d;  // both below 2^31, so no overflow
    if (values > max_feature_values) {
        fail_at(ts, ts.line,
                std::to_string(n) + " points of " + std::to_string(d) + " features are " +
                    std::to_string(values) + " feature values, beyond the limit of " +
                    std::to_string(max_feature_values));
    }

    set.labels.reset(new (std::nothrow) int32_t[static_cast<size_t>(n)]);
    set.points.reset(new (std::nothrow) double[static_cast<size_t>(values)]);
    if (!set.labels || !set.points) {
        const int64_t bytes = n * static_cast<int64_t>(sizeof(int32_t)) +
                              values * static_cast<int64_t>(sizeof(double));
        throw std::runtime_error("test data file \"" + std::string(path) +
                                 "\": cannot obtain memory for " + std::to_string(n) +
                                 " points of " + std::to_string(d) + " features (" +
                                 std::to_string(bytes) + " bytes)");
    }

    const int64_t expected = 2 + n * (1 + d);
    int64_t found = 2;
    double* out = set.points.get();
    double* const points_end = out + values;
    double* populated = out;  // pages below this one are mapped
    for (int64_t i = 0; i < n; ++i) {
        if (out + d > populated && populated < points_end) {
            const size_t left = static_cast<size_t>(points_end - populated);
            const size_t window = populate_window_bytes / sizeof(double);
            double* const next = populated + (left < window ? left : window);
            populate_pages(populated, next);
            populated = next;
        }
        if (!next_token(ts)) fail_end(ts, "the label of " + point_name(i, n), expected, found);
        ++found;
        bool negative;
        uint64_t magnitude;
        const uint64_t limit = uint64_t{1} << 31;
        const integer_status st =
            parse_integer(ts.tok, ts.tok_len, true, limit, negative, magnitude);
        if (st == integer_status::not_integer) {
            fail_token(ts, "the label of " + point_name(i, n) + " is not an integer");
        }
        if (st == integer_status::too_large || (!negative && magnitude == limit)) {
            fail_token(ts, "the label of " + point_name(i, n) + " is out of range");
        }
        set.labels[i] = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                                 : static_cast<int32_t>(magnitude);

        for (int64_t j = 0; j < d; ++j) {
            const int64_t plain = read_plain_values(ts, out, d - j);
            out += plain;
            found += plain;
            j += plain;
            if (j == d) break;
            if (!next_token(ts)) {
                fail_end(ts,
                         "feature value " + std::to_string(j + 1) + " of " +
                             point_name(i, n),
                         expected, found);
            }
            ++found;
            if (!parse_value(ts.tok, ts.tok_len, *out)) {
                fail_token(ts, "feature value " + std::to_string(j + 1) + " of " +
                                   point_name(i, n) + " is not a number");
            }
            ++out;
        }
    }
    return set;
}

std::unique_ptr<double[]> load_model_weights(const char* path, int32_t d, size_t read_chunk) {
    token_stream ts(path, "model file", read_chunk);
    if (d < 0) {
        throw std::runtime_error("model file \"" + std::string(path) +
                                 "\": negative feature count " + std::to_string(d));
    }
    open_stream(ts);
    std::unique_ptr<double[]> weights(new (std::nothrow) double[static_cast<size_t>(d)]);
    if (!weights) {
        throw std::runtime_error("model file \"" + std::string(path) +
                                 "\": cannot obtain memory for " + std::to_string(d) +
                                 " weights");
    }
    const auto name = [d](int32_t j) {
        return "weight " + std::to_string(j + 1) + " of " + std::to_string(d);
    };
    for (int32_t j = 0; j < d; ++j) {
        j += static_cast<int32_t>(read_plain_values(ts, weights.get() + j, d - j));
        if (j == d) break;
        if (!next_token(ts)) fail_end(ts, name(j), d, j);
        if (!parse_value(ts.tok, ts.tok_len, weights[j])) fail_token(ts, name(j) + " is not a number");
    }
    return weights;
}
