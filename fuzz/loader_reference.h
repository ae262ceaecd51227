// A deliberately simple second reading of densebench's two file formats, for
// the loader fuzz targets to compare against: the whole text split into
// tokens at C white space, each token judged on its own. Slow and obvious,
// where the loaders are streaming and fast.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace reference {

inline bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline std::vector<std::string> tokens_of(const std::string& text) {
    std::vector<std::string> tokens;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i])) ++i;
        const size_t start = i;
        while (i < text.size() && !is_space(text[i])) ++i;
        if (i > start) tokens.push_back(text.substr(start, i - start));
    }
    return tokens;
}

// [+-]?digits, and with `zero_fraction` an optional '.' and zeros after
// them. The magnitude saturates at 2^62 so it never wraps.
inline bool integer_of(const std::string& t, bool zero_fraction, bool& negative,
                       uint64_t& magnitude) {
    size_t i = 0;
    negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    const size_t digits = i;
    magnitude = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + static_cast<uint64_t>(t[i] - '0');
        if (magnitude > (uint64_t{1} << 62)) magnitude = uint64_t{1} << 62;
    }
    if (i == digits) return false;
    if (zero_fraction && i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && t[i] == '0') ++i;
    }
    return i == t.size();
}

// A count of the header: a non-negative integer of at most INT32_MAX.
inline bool count_of(const std::string& t, int64_t& value) {
    bool negative;
    uint64_t magnitude;
    if (!integer_of(t, false, negative, magnitude)) return false;
    if (negative && magnitude != 0) return false;
    if (magnitude > INT32_MAX) return false;
    value = static_cast<int64_t>(magnitude);
    return true;
}

inline bool label_of(const std::string& t, int32_t& value) {
    bool negative;
    uint64_t magnitude;
    if (!integer_of(t, true, negative, magnitude)) return false;
    const int64_t v = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    if (v < INT32_MIN || v > INT32_MAX) return false;
    value = static_cast<int32_t>(v);
    return true;
}

// strtod must take the token as a whole.
inline bool value_of(const std::string& t, double& value) {
    char* stop = nullptr;
    value = std::strtod(t.c_str(), &stop);
    return stop == t.c_str() + t.size();
}

struct test_set {
    int64_t n = 0;
    int64_t d = 0;
    std::vector<int32_t> labels;
    std::vector<double> points;
};

// Only the header: false when it does not read as two valid counts within
// the limits of the layout.
inline bool header_of(const std::vector<std::string>& tokens, int64_t& n, int64_t& d) {
    if (tokens.size() < 2 || !count_of(tokens[0], n) || !count_of(tokens[1], d)) return false;
    return n * d <= (int64_t{1} << 31);
}

inline bool test_set_of(const std::string& text, test_set& out) {
    const std::vector<std::string> tokens = tokens_of(text);
    if (!header_of(tokens, out.n, out.d)) return false;
    if (static_cast<int64_t>(tokens.size()) < 2 + out.n * (1 + out.d)) return false;
    size_t t = 2;
    for (int64_t i = 0; i < out.n; ++i) {
        int32_t label;
        if (!label_of(tokens[t++], label)) return false;
        out.labels.push_back(label);
        for (int64_t j = 0; j < out.d; ++j) {
            double v;
            if (!value_of(tokens[t++], v)) return false;
            out.points.push_back(v);
        }
    }
    return true;
}

inline bool weights_of(const std::string& text, int32_t d, std::vector<double>& out) {
    const std::vector<std::string> tokens = tokens_of(text);
    if (static_cast<int64_t>(tokens.size()) < d) return false;
    for (int32_t j = 0; j < d; ++j) {
        double v;
        if (!value_of(tokens[static_cast<size_t>(j)], v)) return false;
        out.push_back(v);
    }
    return true;
}

}  // namespace reference

// One in-memory file, rewritten for every input; the loaders open it by its
// /proc path like any other file.
class memory_file {
public:
    memory_file() {
        fd_ = memfd_create("fuzz-input", MFD_CLOEXEC);
        if (fd_ < 0) {
            std::perror("memfd_create");
            std::abort();
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    const char* write(const std::string& content) {
        if (ftruncate(fd_, 0) != 0 || pwrite(fd_, content.data(), content.size(), 0) !=
                                          static_cast<ssize_t>(content.size())) {
            std::perror("memory_file");
            std::abort();
        }
        return path_.c_str();
    }

private:
    int fd_ = -1;
    std::string path_;
};

// A finding: print what disagreed and abort, which libFuzzer reports as a
// crash and saves the input.
[[noreturn]] inline void finding(const std::string& what) {
    std::fprintf(stderr, "FINDING: %s\n", what.c_str());
    std::abort();
}
