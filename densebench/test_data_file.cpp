// The test data file: n d, then for each point its integer label and its d
// feature values.
#include <sys/mman.h>

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "decimal.h"
#include "loaders.h"
#include "threads.h"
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
    const integer_status st =
        parse_integer(ts.tok, ts.tok_len, false, static_cast<uint64_t>(limit), negative, magnitude);
    if (st == integer_status::not_integer)
        fail_token(ts, std::string("the ") + name + " is not an integer");
    if (negative && (st == integer_status::too_large || magnitude > 0)) {
        fail_token(ts, std::string("the ") + name + " is negative");
    }
    if (st == integer_status::too_large) {
        fail_token(ts,
                   std::string("the ") + name + " is beyond the limit of " + std::to_string(limit));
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

// A label: an integer, or one with a fraction of zeros only, within the
// 32-bit range. `fail` gets " is not an integer" or " is out of range" and
// does not return normally when the label is faulty.
template <class Fail>
int32_t read_label(const char* tok, size_t len, Fail&& fail) {
    bool negative;
    uint64_t magnitude = 0;
    const uint64_t limit = uint64_t{1} << 31;
    const integer_status st = parse_integer(tok, len, true, limit, negative, magnitude);
    if (st == integer_status::not_integer) {
        fail(" is not an integer");
        return 0;
    }
    if (st == integer_status::too_large || (!negative && magnitude == limit)) {
        fail(" is out of range");
        return 0;
    }
    return negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                    : static_cast<int32_t>(magnitude);
}

// Reads the point tokens from number `first` on (0-based, counting from
// the first label; `first` starts a point or lies within one), one after
// the other, with the messages of every fault. The stream stands just
// before that token.
void read_points(token_stream& ts, dense_test_set& set, int64_t first) {
    const int64_t n = set.n;
    const int64_t d = set.d;
    const int64_t values = n * d;
    const int64_t expected = 2 + n * (1 + d);
    int64_t found = 2 + first;
    const int64_t first_point = first / (1 + d);
    const int64_t first_place = first % (1 + d);  // 0: the label
    double* out = set.points.get() + first_point * d + (first_place > 0 ? first_place - 1 : 0);
    double* const points_end = set.points.get() + values;
    double* populated = out;  // pages below this one are mapped (or not ours to map)
    for (int64_t i = first_point; i < n; ++i) {
        if (out + d > populated && populated < points_end) {
            const size_t left = static_cast<size_t>(points_end - populated);
            const size_t window = populate_window_bytes / sizeof(double);
            double* const next = populated + (left < window ? left : window);
            populate_pages(populated, next);
            populated = next;
        }
        int64_t j = 0;
        if (i == first_point && first_place > 0) {
            j = first_place - 1;
        } else {
            if (!next_token(ts)) fail_end(ts, "the label of " + point_name(i, n), expected, found);
            ++found;
            set.labels[i] = read_label(ts.tok, ts.tok_len, [&](const char* problem) {
                fail_token(ts, "the label of " + point_name(i, n) + problem);
            });
        }

        for (; j < d; ++j) {
            const int64_t plain = read_plain_values(ts, out, d - j);
            out += plain;
            found += plain;
            j += plain;
            if (j == d) break;
            if (!next_token(ts)) {
                fail_end(ts, "feature value " + std::to_string(j + 1) + " of " + point_name(i, n),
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
}

// ---- The points of a file held whole, on several threads.
//
// open_whole_file has cut the file into runs of bytes and counted the
// tokens that start in each, so every run knows the number of its first
// token and so where each of its values goes; the runs' tokens are then
// converted in parallel straight into place (a token that starts in a run
// may end in the next). A run stops at its first fault without a message;
// the first run in file order that has a fault, or the last one with
// tokens when the file holds too few, is then read again on the calling
// thread by read_points, from its first point token, with the line counted
// up to there: the fault and its message are those of one thread.

struct run_state {
    size_t from = 0;     // the first point token that starts in the run
    int64_t first = -1;  // its number among the point tokens; -1: none
    int64_t count = 0;   // point tokens that start in the run
    bool fault = false;
};

// Converts the `r.count` tokens from r.from, numbers from r.first on, up to
// the last expected one; false at the first that is faulty. Tokens start
// before `end` and end at white space or at the end of the data, `limit`.
bool convert_run(const char* b, const run_state& r, const char* end, const char* limit,
                 dense_test_set& set, int64_t expected) {
    const int64_t d = set.d;
    int64_t g = r.first;
    if (g < 0 || g >= expected) return true;
    const int64_t last = r.first + r.count < expected ? r.first + r.count : expected;
    // Map the pages this run writes, as read_points does for the window
    // ahead of it.
    {
        const int64_t from = g / (1 + d) * d;
        const int64_t to = (last + d) / (1 + d) * d;
        double* const points = set.points.get();
        const int64_t values = set.n * d;
        if (to > from) populate_pages(points + from, points + (to < values ? to : values));
    }
    int64_t i = g / (1 + d);
    int64_t place = g % (1 + d);  // 0: the label
    double* out = set.points.get() + i * d + (place > 0 ? place - 1 : 0);
    const char* q = b + r.from;
    while (g < last) {
        if (place > 0) {
            // A run of plain values, the common case, as read_points reads them.
            const int64_t want = (d + 1 - place) < last - g ? d + 1 - place : last - g;
            const plain_run run = read_plain_run(q, end, out, want);
            q = run.after;
            out += run.done;
            g += run.done;
            place += run.done;
            if (place == 1 + d) {
                place = 0;
                ++i;
            }
            if (run.done == want) continue;
        }
        // One token of another kind: a label, or a value that is not a
        // plain decimal (or is faulty); a NUL is part of a token.
        while (is_space(*q)) ++q;
        const char* e = q;
        while (e < limit && !is_space(*e)) ++e;
        const size_t len = static_cast<size_t>(e - q);
        if (len > max_token_bytes) return false;
        if (place == 0) {
            bool bad = false;
            set.labels[i] = read_label(q, len, [&](const char*) { bad = true; });
            if (bad) return false;
        } else {
            if (!convert_value(q, len, *out)) return false;
            ++out;
        }
        q = e;
        ++g;
        if (++place == 1 + d) {
            place = 0;
            ++i;
        }
    }
    return true;
}

// Reads the point tokens of a file held whole in `ts`, whose header has
// been read, in the runs of `pieces`.
void read_points_in_pieces(token_stream& ts, dense_test_set& set,
                           const std::vector<file_piece>& pieces) {
    const char* const b = ts.data();
    const size_t header_end = ts.pos;  // just after the token of d
    const int64_t expected = set.n * (1 + static_cast<int64_t>(set.d));
    const size_t parts = pieces.size();
    std::vector<run_state> runs(parts);
    // Tokens of the whole file before each run; the header's two come first.
    int64_t before = 0;
    for (size_t k = 0; k < parts; ++k) {
        const file_piece& p = pieces[k];
        run_state& r = runs[k];
        const int64_t points_before = before < 2 ? 0 : before - 2;
        const int64_t header_here =
            before < 2 ? (2 - before < p.tokens ? 2 - before : p.tokens) : 0;
        before += p.tokens;
        r.count = p.tokens - header_here;
        if (r.count <= 0) continue;
        r.first = points_before;
        // The first point token of the run: after the header, or the first
        // token that starts in the run.
        size_t at = header_here > 0 || p.begin < header_end ? header_end : p.begin;
        if (at > 0 && at == p.begin && !is_space(b[at - 1]))
            while (!is_space(b[at])) ++at;  // the end of a token begun before the run
        while (is_space(b[at])) ++at;
        r.from = at;
    }
    const int64_t total = before < 2 ? 0 : before - 2;
    run_parts(static_cast<int32_t>(parts), [&](int32_t k) {
        run_state& r = runs[static_cast<size_t>(k)];
        r.fault =
            !convert_run(b, r, b + pieces[static_cast<size_t>(k)].end, b + ts.end, set, expected);
    });
    bool fault = false;
    for (size_t k = 0; k < parts; ++k) fault = fault || runs[k].fault;
    if (!fault && total >= expected) return;
    // A fault, or a file that ends early: read the points again from the
    // header on this thread, so the message and its line are exactly those
    // one thread gives (a fault costs one more pass, a good file none).
    read_points(ts, set, 0);
}

// The header and the points of `ts`, opened whole (in `pieces`) or as a
// stream.
dense_test_set read_test_data(token_stream& ts, bool whole, const std::vector<file_piece>& pieces) {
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

    if (whole && n > 0)
        read_points_in_pieces(ts, set, pieces);
    else
        read_points(ts, set, 0);
    return set;
}

}  // namespace

dense_points points_of(const dense_test_set& set) {
    return dense_points{set.points.get(), static_cast<int32_t>(set.n), set.d};
}

dense_test_set load_test_data(const char* path, size_t read_chunk, int64_t min_piece_bytes) {
    token_stream ts(path, "test data file", read_chunk);
    std::vector<file_piece> pieces;
    const bool whole = open_whole_file(ts, min_piece_bytes, &pieces);
    if (!whole) open_stream(ts);

    // A file mapped whole that lost pages while it was read is reported as
    // such, whatever was made of the zeros in their place.
    try {
        dense_test_set set = read_test_data(ts, whole, pieces);
        check_whole_file_kept(ts);
        return set;
    } catch (...) {
        check_whole_file_kept(ts);
        throw;
    }
}
