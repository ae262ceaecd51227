#include "token_stream.h"

#include <emmintrin.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "decimal.h"
#include "mapped_file_guard.h"
#include "threads.h"

namespace {

// Appends the n bytes at p to s, each one that is not printable ASCII, a
// quote or a backslash as \xNN. With `keep_high`, bytes from 0x80 on (the
// letters of UTF-8 names) are kept as they are.
void append_escaped(std::string& s, const char* p, size_t n, bool keep_high) {
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if ((c >= 0x20 && c < 0x7f && c != '"' && c != '\\') || (keep_high && c >= 0x80)) {
            s += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            s += hex;
        }
    }
}

}  // namespace

std::string quote_token(const char* p, size_t len) {
    constexpr size_t max_shown = 40;
    const size_t shown = len > max_shown ? max_shown : len;
    std::string s = "\"";
    append_escaped(s, p, shown, false);
    if (len > shown) s += "...";
    s += '"';
    return s;
}

std::string quote_path(const char* path) {
    std::string s = "\"";
    append_escaped(s, path, std::strlen(path), true);
    s += '"';
    return s;
}

token_stream::token_stream(const char* path_, const char* kind, size_t chunk_)
    : path(path_),
      file(std::string(kind) + " " + quote_path(path_)),
      chunk(chunk_ == 0 ? 1 : chunk_) {}

void (*whole_file_mapped_hook)(const char* path) = nullptr;

token_stream::~token_stream() {
    if (mapping) {
        end_mapped_file_guard();
        munmap(mapping, mapping_bytes);
    }
    if (owns_fd) close(fd);
}

void check_whole_file_kept(const token_stream& ts) {
    if (ts.mapping && mapped_file_shrank())
        throw std::runtime_error(ts.file + " became shorter while it was read (it had " +
                                 std::to_string(ts.end) + " bytes when opened); nothing of it " +
                                 "was used");
}

void fail_at(const token_stream& ts, int64_t line, const std::string& what) {
    throw std::runtime_error(ts.file + ", line " + std::to_string(line) + ": " + what);
}

void fail_token(const token_stream& ts, const std::string& what) {
    fail_at(ts, ts.line, what + ": " + quote_token(ts.tok, ts.tok_len));
}

void fail_end(const token_stream& ts, const std::string& missing, int64_t expected, int64_t found) {
    const int64_t last_line = ts.ends_with_newline && ts.line > 1 ? ts.line - 1 : ts.line;
    fail_at(ts, last_line,
            "file ends before " + missing + " (" + std::to_string(expected) + " tokens expected, " +
                std::to_string(found) + " found)");
}

void fail_memory(const token_stream& ts, const std::string& what) {
    throw std::runtime_error(ts.file + ": cannot obtain memory for " + what);
}

namespace {

// A buffer of front_padding + bytes + buffer_padding bytes, the padding
// before the data zeroed.
std::unique_ptr<char[]> new_buffer(const token_stream& ts, size_t bytes) {
    std::unique_ptr<char[]> b(new (std::nothrow) char[front_padding + bytes + buffer_padding]);
    if (!b) fail_memory(ts, "a read buffer of " + std::to_string(bytes) + " bytes");
    std::memset(b.get(), 0, front_padding);
    return b;
}

}  // namespace

void open_stream(token_stream& ts) {
    if (std::strcmp(ts.path, "-") == 0) {
        ts.fd = STDIN_FILENO;
    } else {
        do {
            ts.fd = open(ts.path, O_RDONLY | O_CLOEXEC);
        } while (ts.fd < 0 && errno == EINTR);
        if (ts.fd < 0)
            throw std::runtime_error("cannot open " + ts.file + ": " + std::strerror(errno));
        ts.owns_fd = true;
    }
    ts.cap = ts.chunk;
    ts.buf = new_buffer(ts, ts.cap);
    std::memset(ts.data(), 0, buffer_padding);
}

bool open_whole_file(token_stream& ts, int64_t min_bytes_per_thread,
                     std::vector<file_piece>* pieces) {
    if (std::strcmp(ts.path, "-") == 0) return false;
    int fd;
    do {
        fd = open(ts.path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        close(fd);
        return false;
    }
    const int64_t size = static_cast<int64_t>(st.st_size);
    const int32_t parts = threads_for_work(size, min_bytes_per_thread);
    if (parts <= 1 || static_cast<uint64_t>(size) > SIZE_MAX / 2) {
        close(fd);
        return false;
    }
    // Zero pages before and after the file's: the bytes after its end up
    // to the end of its last page are zeros too.
    const long system_page = sysconf(_SC_PAGESIZE);
    const size_t page = system_page >= 4096 ? static_cast<size_t>(system_page) : 4096;
    const size_t file_pages = (static_cast<size_t>(size) + page - 1) / page * page;
    const size_t bytes = file_pages + 2 * page;
    void* area = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) {
        close(fd);
        return false;
    }
    char* const base = static_cast<char*>(area);
    if (mmap(base + page, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0) ==
        MAP_FAILED) {
        munmap(area, bytes);
        close(fd);
        return false;
    }
    if (!guard_mapped_file(base + page, file_pages, page)) {
        munmap(area, bytes);
        close(fd);
        return false;
    }
    // From here on the token_stream owns the mapping and ends the guard.
    ts.mapping = base;
    ts.mapping_bytes = bytes;
    ts.fd = fd;
    ts.owns_fd = true;
    if (whole_file_mapped_hook) whole_file_mapped_hook(ts.path);
    const char* const data = base + page;
    std::vector<file_piece> cut(static_cast<size_t>(parts));
    // Whether a run's first byte starts a token depends on the byte before
    // it: counted after the join.
    run_parts(parts, [&](int32_t part) {
        const index_range r = partition(size, parts, part);
        file_piece& piece = cut[static_cast<size_t>(part)];
        piece.begin = static_cast<size_t>(r.begin);
        piece.end = static_cast<size_t>(r.end);
        if (r.begin + 1 < r.end)
            piece.tokens = count_token_starts(data + r.begin + 1, data + r.end);
    });
    for (file_piece& piece : cut)
        if (piece.begin < piece.end && !is_space(data[piece.begin]) &&
            (piece.begin == 0 || is_space(data[piece.begin - 1])))
            ++piece.tokens;
    ts.mapped_data = base + page;
    ts.cap = static_cast<size_t>(size);
    ts.end = static_cast<size_t>(size);
    ts.pos = 0;
    ts.eof = true;
    *pieces = std::move(cut);
    return true;
}

namespace {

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
        std::unique_ptr<char[]> bigger = new_buffer(ts, grown);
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
    if (got < 0) throw std::runtime_error("cannot read " + ts.file + ": " + std::strerror(errno));
    if (got == 0) ts.eof = true;
    ts.end += static_cast<size_t>(got);
    std::memset(ts.data() + ts.end, 0, buffer_padding);
    return got > 0;
}

// No number is written this long; without a bound, a file with no white
// space (a device, a binary file) would be buffered whole.
void check_token_length(const token_stream& ts, size_t length) {
    if (length > max_token_bytes) {
        fail_at(ts, ts.line,
                "a token of more than " + std::to_string(max_token_bytes) +
                    " bytes, not a number: " + quote_token(ts.data() + ts.pos, length));
    }
}

}  // namespace

bool next_token(token_stream& ts) {
    for (;;) {
        char* const b = ts.data();
        while (ts.pos < ts.end && is_space(b[ts.pos])) {
            const char c = b[ts.pos];
            const bool line_end = c == '\r' || (c == '\n' && !ts.after_cr);
            ts.line += line_end;
            ts.ends_with_newline = c == '\n' || c == '\r';
            ts.after_cr = c == '\r';
            ++ts.pos;
        }
        if (ts.pos < ts.end) break;
        if (ts.eof || !refill(ts, ts.end)) return false;
    }
    ts.ends_with_newline = false;
    ts.after_cr = false;
    size_t scan = ts.pos;
    for (;;) {
        const char* const b = ts.data();
        while (scan < ts.end && !is_space(b[scan])) ++scan;
        if (scan < ts.end || ts.eof) break;
        check_token_length(ts, scan - ts.pos);
        const size_t offset = scan - ts.pos;
        refill(ts, ts.pos);  // the token now starts at ts.pos == 0
        scan = ts.pos + offset;
    }
    check_token_length(ts, scan - ts.pos);
    ts.tok = ts.data() + ts.pos;
    ts.tok_len = scan - ts.pos;
    ts.pos = scan;
    return true;
}

namespace {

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

}  // namespace

// Bit c set for the white space bytes c that end a line on their own: LF
// and CR (white space is at most ' ', so the shift stays within 64 bits).
constexpr uint64_t line_end_bits = (uint64_t{1} << '\n') | (uint64_t{1} << '\r');

plain_run read_plain_run(const char* p, const char* end, double* out, int64_t count) {
    int64_t line = 0;
    int64_t done = 0;
    const auto skip_space = [](const char* q, int64_t& newlines) {
        newlines = 0;
        // The run starts after a token (or at the start of the data, after
        // the zeros before it), so q[-1] is never an earlier carriage return.
        while (is_space(*q)) {  // the NUL after the data ends this
            newlines += (*q == '\r') | ((*q == '\n') & (q[-1] != '\r'));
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
        if (!decimal::parse_short_decimal(q, length, c.digit, c.point, out[done]) &&
            decimal::parse_decimal(q, out[done]) != stop)
            break;
        line += newlines;
        p = stop;
        ++done;
        // The next token: one separator is the common case. (stop[1] lies
        // within the data or is the NUL after it.)
        if (!is_space(stop[1])) {
            newlines =
                static_cast<int64_t>((line_end_bits >> static_cast<unsigned char>(*stop)) & 1);
            q = stop + 1;
        } else {
            q = skip_space(stop, newlines);
        }
    }
    return plain_run{p, done, line};
}

int64_t read_plain_values(token_stream& ts, double* out, int64_t count) {
    char* const b = ts.data();
    const plain_run r = read_plain_run(b + ts.pos, b + ts.end, out, count);
    if (r.done > 0) {
        ts.pos = static_cast<size_t>(r.after - b);
        ts.line += r.line_ends;
        ts.ends_with_newline = false;
    }
    return r.done;
}

int64_t count_token_starts(const char* p, const char* end) {
    int64_t count = 0;
    // Bit k of a mask: byte k of the 16 at p is white space; the bit before
    // the first comes from the byte before p.
    uint32_t before = is_space(p[-1]) ? 1u : 0u;
    for (; p + 16 <= end; p += 16) {
        const uint32_t space = classify_16_bytes(p).space;
        const uint32_t after_space = (space << 1) | before;
        count += __builtin_popcount(~space & after_space & 0xffffu);
        before = (space >> 15) & 1u;
    }
    for (; p < end; ++p) {
        const bool sp = is_space(*p);
        count += !sp & (before != 0);
        before = sp;
    }
    return count;
}

bool convert_value(const char* p, size_t len, double& out) {
    if (len < 32) {
        const byte_classes c = classify_bytes(p);
        if (c.space != 0 && static_cast<size_t>(__builtin_ctz(c.space)) == len &&
            decimal::parse_short_decimal(p, static_cast<int>(len), c.digit, c.point, out))
            return true;
        if (decimal::parse_decimal(p, out) == p + len) return true;
    }
    return decimal::parse_value(p, len, out);
}
