// One input file read as a stream of tokens separated by white space, with
// the line of every token known for messages, and the messages that name
// the file.
//
// Lines are counted while white space is skipped, so the line of every token
// and of the end of the file is known without a second pass. A line ends at
// a line feed, at a carriage return, and at a carriage return and line feed
// together (counted once), so files with Unix, DOS and old Mac line ends are
// numbered alike. Tokens are parsed only when asked for; bytes buffered past
// the last one asked for are never looked at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The white space of the C locale, which is what the formatted-input
// conversions skip between tokens.
inline bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Zero bytes kept after the buffered data: a NUL that ends every scan, and
// room for the number parser to load eight bytes and the token scan 32 bytes
// at a time without reading past the buffer or into stale bytes.
constexpr size_t buffer_padding = 64;

// Bytes kept before the buffered data, so that the number parser can load
// the 16 bytes that end at any token's last byte.
constexpr size_t front_padding = 32;

// The longest token the loaders take, in bytes.
constexpr size_t max_token_bytes = size_t{1} << 20;

// A token as a message shows it: quoted, at most 40 bytes, anything that is
// not printable ASCII escaped, so a binary file cannot garble the terminal.
std::string quote_token(const char* p, size_t len);

// A file name as a message shows it: quoted, whole, with control characters,
// quotes and backslashes escaped as in quote_token, so a message stays one
// line whatever the name holds.
std::string quote_path(const char* path);

struct token_stream {
    const char* path;  // "-" is standard input
    std::string file;  // e.g. test data file "<path>", for messages
    int fd = -1;
    bool owns_fd = false;
    size_t chunk;
    std::unique_ptr<char[]>
        buf;  // front_padding, then cap + buffer_padding bytes: the data, then zeros
    size_t cap = 0;
    size_t pos = 0;  // next byte to look at
    size_t end = 0;  // bytes in the buffer
    bool eof = false;
    int64_t line = 1;
    bool ends_with_newline = false;  // the last byte looked at ended a line
    bool after_cr = false;           // ... and was a carriage return
    const char* tok = nullptr;       // the current token, not NUL-terminated but
    size_t tok_len = 0;              // always followed by white space or the NUL

    // `kind` is "test data file" or "model file"; `chunk` the bytes asked
    // from the operating system per read.
    token_stream(const char* path_, const char* kind, size_t chunk_);
    // A file mapped whole (open_whole_file) instead of the buffer: the
    // mapping with a zero page before and after it; its data start a page in.
    char* mapping = nullptr;
    size_t mapping_bytes = 0;
    char* mapped_data = nullptr;
    char* data() const { return mapped_data ? mapped_data : buf.get() + front_padding; }
    ~token_stream();
    token_stream(const token_stream&) = delete;
    token_stream& operator=(const token_stream&) = delete;
};

// Opens the file ("-": standard input, left open at the end) and obtains the
// first buffer.
void open_stream(token_stream& ts);

// A run of a file read whole: bytes [begin, end) and the tokens that start
// in them (a token starts at a byte that is not white space and is the
// file's first or follows white space).
struct file_piece {
    size_t begin = 0;
    size_t end = 0;
    int64_t tokens = 0;
};

// Maps a regular file whole (read only, between two zero pages, which give
// the padding of a buffer), has up to threads_for_work(size,
// min_bytes_per_thread) threads each count the tokens of a consecutive run
// of its bytes (*pieces: the runs, in order), and marks its end reached, so
// that next_token and read_plain_values then take every token straight
// from the file's pages. Returns false, with the stream left unopened, when
// that would be one thread anyway, for standard input and anything but a
// regular file, and when the mapping cannot be made: the caller then opens
// it with open_stream, which reads it in chunks (and reports what goes
// wrong). One file at a time is mapped; a second is read in chunks. If the
// file is shortened while it is mapped, the pages it lost read as zeros
// (no SIGBUS), and check_whole_file_kept then fails.
bool open_whole_file(token_stream& ts, int64_t min_bytes_per_thread,
                     std::vector<file_piece>* pieces);

// Throws std::runtime_error, naming the file, when a file mapped whole lost
// pages while they were read (see open_whole_file); otherwise nothing.
void check_whole_file_kept(const token_stream& ts);

// For tests: called with the path once open_whole_file has mapped a file,
// before it reads any of it (nullptr: nothing is called).
extern void (*whole_file_mapped_hook)(const char* path);

// Moves to the next token. Returns false when the file has no more.
bool next_token(token_stream& ts);

// Reads up to `count` value tokens that are plain decimals into out, straight
// from the buffer, and returns how many it read. It stops before the first
// token that is of another form, that is faulty, or that may continue past
// the buffered bytes; next_token and decimal::parse_value take that one,
// with their refills and messages.
int64_t read_plain_values(token_stream& ts, double* out, int64_t count);

// The value of the token of `len` bytes at p (followed by white space or
// the NUL after the data, and with front_padding bytes before the data),
// exactly as read_plain_values or decimal::parse_value gives it; false when
// it is not a number.
bool convert_value(const char* p, size_t len, double& out);

// read_plain_values on bytes in memory: from p, up to `count` plain
// decimal tokens that start before `end` into out. `after` is the byte after
// the last one read (p when none) and line_ends the line ends before it.
// The bytes need the padding of a stream's buffer around them, and the
// token that starts last before `end` must end at white space.
struct plain_run {
    const char* after;
    int64_t done;
    int64_t line_ends;
};
plain_run read_plain_run(const char* p, const char* end, double* out, int64_t count);

// The tokens that start in [p, end): the bytes that are not white space
// and follow white space (p[-1] included). p[-1] must be readable.
int64_t count_token_starts(const char* p, const char* end);

// Faults, as std::runtime_error with a one-line message naming the file.
[[noreturn]] void fail_at(const token_stream& ts, int64_t line, const std::string& what);
// ... in the current token, which the message shows;
[[noreturn]] void fail_token(const token_stream& ts, const std::string& what);
// ... the file ended where a token was still expected (the line reported is
// the last line of the file);
[[noreturn]] void fail_end(const token_stream& ts, const std::string& missing, int64_t expected,
                           int64_t found);
// ... memory for what is described that cannot be obtained.
[[noreturn]] void fail_memory(const token_stream& ts, const std::string& what);
