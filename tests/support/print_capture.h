// Collects what a kernel prints through the print_sink it is handed (or the
// reference loop through its printf-style function), so a test can compare
// the lines.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

#include "types.h"

// sink() hands the kernels a print_sink, print is printf-style; text holds
// everything printed through either so far. Each Channel has a text of its
// own.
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

    static int add(void*, const char* text_to_add) {
        text += text_to_add;
        return static_cast<int>(std::char_traits<char>::length(text_to_add));
    }
    static print_sink sink() { return print_sink{&add, nullptr}; }
};
