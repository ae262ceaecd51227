// Fuzz target: arbitrary bytes as a densebench model file.
//
// The first byte gives d (0 to 255); the rest is the file. The loader must
// return exactly the first d values as strtod reads them, or refuse with one
// line naming the file, whatever the size of its reads.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "loader_reference.h"
#include "loaders.h"

namespace {

void check_one(const char* path, int32_t d, size_t chunk, bool valid,
               const std::vector<double>& expected) {
    std::unique_ptr<double[]> got;
    try {
        got = load_model_weights(path, d, chunk);
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        if (valid)
            finding("valid model refused (read size " + std::to_string(chunk) + "): " + message);
        if (message.empty() || message.find('\n') != std::string::npos ||
            message.find(path) == std::string::npos) {
            finding("message is not one line naming the file: " + message);
        }
        return;
    }
    if (!valid) finding("invalid model loaded (read size " + std::to_string(chunk) + ")");
    if (d > 0 && std::memcmp(got.get(), expected.data(), expected.size() * sizeof(double)) != 0)
        finding("weights differ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static memory_file file;
    fuzz_input in(data, size);
    const int32_t d = in.byte();
    const std::string text = in.rest();

    std::vector<double> expected;
    const bool valid = reference::weights_of(text, d, expected);
    const char* path = file.write(text);
    check_one(path, d, 1 + size % 13, valid, expected);
    check_one(path, d, default_read_chunk, valid, expected);
    return 0;
}
