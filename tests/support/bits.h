// The exact bits of a double, so tests compare results bit for bit (and tell
// 0.0 from -0.0 and one NaN from another).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

inline uint64_t bits_of(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

inline std::vector<uint64_t> bits_of(const std::vector<double>& values) {
    std::vector<uint64_t> bits;
    bits.reserve(values.size());
    for (double v : values) bits.push_back(bits_of(v));
    return bits;
}
