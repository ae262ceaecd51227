// Reading a fuzzer's bytes as a sequence of small decisions. Every read is
// defined on every input: past the end it gives zeros, so a short input is
// simply a call with small sizes and default choices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

class fuzz_input {
public:
    fuzz_input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    size_t remaining() const { return pos_ < size_ ? size_ - pos_ : 0; }

    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

    // An integer in [lo, hi], from one or two bytes.
    int in_range(int lo, int hi) {
        const unsigned span = static_cast<unsigned>(hi - lo) + 1;
        unsigned v = byte();
        if (span > 256) v = (v << 8) | byte();
        return lo + static_cast<int>(v % span);
    }

    bool flag() { return (byte() & 1) != 0; }

    // Eight raw bytes as a double: every bit pattern, NaNs and infinities
    // included.
    double raw_double() {
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = (bits << 8) | byte();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }

    // The rest of the input.
    std::string rest() {
        std::string s;
        if (pos_ < size_) s.assign(reinterpret_cast<const char*>(data_ + pos_), size_ - pos_);
        pos_ = size_;
        return s;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};
