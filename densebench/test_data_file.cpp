// The test data file: n d, then for each point its integer label and its d
// feature values.
#include <sys/mman.h>

#include <cstdint>
#include <new>
#include <string>

#include "decimal.h"
#include "loaders.h"
#include "token_stream.h"

namespace {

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
    for (; s < e && decimal::is_digit(*s); ++s) {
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
        fail_memory(ts, std::to_string(n) + " points of " + std::to_string(d) + " features (" +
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
            if (!decimal::parse_value(ts.tok, ts.tok_len, *out)) {
                fail_token(ts, "feature value " + std::to_string(j + 1) + " of " +
                                   point_name(i, n) + " is not a number");
            }
            ++out;
        }
    }
    return set;
}
