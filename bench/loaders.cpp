#include "loaders.h"

#include <fcntl.h>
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

// One input file read token by token through one buffer. Lines are counted
// while white space is skipped, so the line of every token and of the end of
// the file is known without a second pass. Tokens are parsed only when asked
// for; bytes buffered past the last one asked for are never looked at.
struct token_stream {
    const char* path;
    const char* kind;  // "test data file" or "model file", for messages
    int fd = -1;
    size_t chunk;
    std::unique_ptr<char[]> buf;  // cap + 1 bytes: the data, then a NUL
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
    ts.buf.reset(new char[ts.cap + 1]);
    ts.buf[0] = '\0';
}

// Keeps the bytes from `keep` on (a token cut by the end of the buffer),
// moving them to the front, and reads up to one chunk after them. Returns
// false at the end of the file.
bool refill(token_stream& ts, size_t keep) {
    const size_t kept = ts.end - keep;
    if (kept > 0 && keep > 0) std::memmove(ts.buf.get(), ts.buf.get() + keep, kept);
    ts.pos -= keep;
    ts.end = kept;
    if (ts.end == ts.cap) {
        // A token longer than the buffer: double the buffer.
        const size_t grown = ts.cap * 2;
        std::unique_ptr<char[]> bigger(new char[grown + 1]);
        std::memcpy(bigger.get(), ts.buf.get(), ts.end);
        ts.buf = std::move(bigger);
        ts.cap = grown;
    }
    const size_t room = ts.cap - ts.end;
    const size_t want = room < ts.chunk ? room : ts.chunk;
    ssize_t got;
    do {
        got = read(ts.fd, ts.buf.get() + ts.end, want);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        throw std::runtime_error(std::string("cannot read ") + ts.kind + " \"" + ts.path +
                                 "\": " + std::strerror(errno));
    }
    if (got == 0) ts.eof = true;
    ts.end += static_cast<size_t>(got);
    ts.buf[ts.end] = '\0';
    return got > 0;
}

// Moves to the next token. Returns false when the file has no more.
bool next_token(token_stream& ts) {
    for (;;) {
        char* const b = ts.buf.get();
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
        const char* const b = ts.buf.get();
        while (scan < ts.end && !is_space(b[scan])) ++scan;
        if (scan < ts.end || ts.eof) break;
        const size_t offset = scan - ts.pos;
        refill(ts, ts.pos);  // the token now starts at ts.pos == 0
        scan = ts.pos + offset;
    }
    ts.tok = ts.buf.get() + ts.pos;
    ts.tok_len = scan - ts.pos;
    ts.pos = scan;
    return true;
}

// A floating-point token, converted exactly as strtod converts it. Plain
// decimal numerals go through std::from_chars, which rounds the same way
// (correctly, to nearest) and is much faster; every form it does not take as
// a whole (a leading '+', hex floats, inf and nan with their payloads,
// out-of-range values) goes to strtod itself.
bool parse_value(const char* p, size_t len, double& out) {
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
    for (int64_t i = 0; i < n; ++i) {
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
        if (!next_token(ts)) fail_end(ts, name(j), d, j);
        if (!parse_value(ts.tok, ts.tok_len, weights[j])) fail_token(ts, name(j) + " is not a number");
    }
    return weights;
}
