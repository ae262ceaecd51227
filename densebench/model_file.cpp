// The model file: the d weights, the first d tokens of the file.
#include <new>
#include <stdexcept>
#include <string>

#include "decimal.h"
#include "loaders.h"
#include "token_stream.h"

// Fills the array in file order, alternating a bulk reader for runs of plain values with a
// single-token parse for whatever stops it.
std::unique_ptr<double[]> load_model_weights(const char* path, int32_t d, size_t read_chunk) {
    token_stream ts(path, "model file", read_chunk);
    // Must precede the cast to size_t, which would turn a negative count into a huge one.
    if (d < 0) {
        throw std::runtime_error(ts.file + ": negative feature count " + std::to_string(d));
    }
    open_stream(ts);
    std::unique_ptr<double[]> weights(new (std::nothrow) double[static_cast<size_t>(d)]);
    if (!weights) fail_memory(ts, std::to_string(d) + " weights");
    const auto name = [d](int32_t j) {
        return "weight " + std::to_string(j + 1) + " of " + std::to_string(d);
    };
    for (int32_t j = 0; j < d; ++j) {
        // With d = 5 and three plain values first, j becomes 3, the fourth token is parsed alone
        // into weights[3], and the next pass asks for one value.
        j += static_cast<int32_t>(read_plain_values(ts, weights.get() + j, d - j));
        // Without this, a file ending exactly after d weights would be reported as too short.
        if (j == d) break;
        if (!next_token(ts)) fail_end(ts, name(j), d, j);
        if (!decimal::parse_value(ts.tok, ts.tok_len, weights[j]))
            fail_token(ts, name(j) + " is not a number");
    }
    return weights;
}
