// Collects what a kernel prints through the print_fn it is handed, so a test
// can compare the lines.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

// print is a print_fn; text holds everything printed through it so far. Each
// Channel has a text of its own.
template <int Channel = 0>
struct print_capture {
    static inline std::string text;

    static int print(const char* format, ...) {
        va_list args;
        va_start(args, format);
        va_list again;
        va_copy(again, args);
        const int length = std::vsnprintf(nullptr, 0, format, args);
        va_end(args);
        if (length > 0) {
            const size_t at = text.size();
            text.resize(at + static_cast<size_t>(length) + 1);
            std::vsnprintf(&text[at], static_cast<size_t>(length) + 1, format, again);
            text.resize(at + static_cast<size_t>(length));
        }
        va_end(again);
        return length;
    }
};
