// Fuzz target: arbitrary bytes as a densebench test data file.
//
// The loader must either return exactly what the reference reading gives
// (same counts, same labels, the same bits in every value) or refuse with
// one line that names the file, and it must do so whatever the size of its
// reads, so each input is loaded three times: with a tiny read size that
// puts buffer ends inside tokens, with the normal one, and read whole in
// pieces of a byte or more on several threads, which must also give the
// same message as one thread.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "loader_reference.h"
#include "loaders.h"
#include "threads.h"

namespace {

// A header asking for more than this many bytes is not loaded: the loader
// obtains the whole block before reading a point, and the fuzzer's memory
// limit would call that a crash. Refusals of impossible sizes are tested in
// the normal suite.
constexpr int64_t max_block_bytes = int64_t{64} << 20;

std::string describe(const dense_test_set& s) {
    return "n " + std::to_string(s.n) + ", d " + std::to_string(s.d);
}

// The message of the refusal, or "" when the file loaded.
std::string check_one(const char* path, size_t chunk, bool valid,
                      const reference::test_set& expected,
                      int64_t piece_bytes = default_piece_bytes) {
    dense_test_set got;
    try {
        got = load_test_data(path, chunk, piece_bytes);
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        if (valid)
            finding("valid file refused (read size " + std::to_string(chunk) + "): " + message);
        if (message.empty() || message.find('\n') != std::string::npos ||
            message.find(path) == std::string::npos) {
            finding("message is not one line naming the file: " + message);
        }
        return message;
    }
    if (!valid)
        finding("invalid file loaded (read size " + std::to_string(chunk) + "): " + describe(got));
    if (got.n != expected.n || got.d != expected.d) {
        finding("counts differ: " + describe(got) + " against n " + std::to_string(expected.n) +
                ", d " + std::to_string(expected.d));
    }
    if (got.n > 0 && std::memcmp(got.labels.get(), expected.labels.data(),
                                 expected.labels.size() * sizeof(int32_t)) != 0) {
        finding("labels differ");
    }
    if (!expected.points.empty() && std::memcmp(got.points.get(), expected.points.data(),
                                                expected.points.size() * sizeof(double)) != 0) {
        finding("values differ");
    }
    return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static memory_file file;
    const std::string text(reinterpret_cast<const char*>(data), size);

    const std::vector<std::string> tokens = reference::tokens_of(text);
    int64_t n = 0, d = 0;
    if (reference::header_of(tokens, n, d) &&
        n * static_cast<int64_t>(sizeof(int32_t)) + n * d * static_cast<int64_t>(sizeof(double)) >
            max_block_bytes) {
        return 0;
    }
    reference::test_set expected;
    const bool valid = reference::test_set_of(text, expected);

    const char* path = file.write(text);
    check_one(path, 1 + size % 13, valid, expected);
    const std::string one_thread = check_one(path, default_read_chunk, valid, expected);
    force_thread_count(2 + static_cast<int32_t>(size % 15));
    const std::string in_pieces = check_one(path, default_read_chunk, valid, expected, 1);
    clear_forced_thread_count();
    if (in_pieces != one_thread)
        finding("pieces give another message: " + in_pieces + " against " + one_thread);
    return 0;
}
