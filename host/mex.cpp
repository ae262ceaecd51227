// libmex of the stand-in host: printing and raising errors.
#include <cstdarg>
#include <cstdio>

#include "host_state.h"

namespace mexhost {

namespace {
bool capturing = false;
std::string& capture_buffer() {
    static std::string buffer;
    return buffer;
}

std::string format_message(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0) return std::string();
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), format, args);
    text.resize(static_cast<size_t>(length));
    return text;
}
}  // namespace

void start_capture() {
    host_scope scope;
    capture_buffer().clear();
    capturing = true;
}

std::string stop_capture() {
    host_scope scope;
    capturing = false;
    std::string text;
    text.swap(capture_buffer());
    return text;
}

}  // namespace mexhost

extern "C" {

int mexPrintf(const char* format, ...) {
    mexhost::host_scope scope;
    va_list args;
    va_start(args, format);
    const std::string text = mexhost::format_message(format, args);
    va_end(args);
    if (mexhost::capturing)
        mexhost::capture_buffer() += text;
    else
        std::fputs(text.c_str(), stdout);
    return static_cast<int>(text.size());
}

void mexErrMsgIdAndTxt(const char* id, const char* format, ...) {
    mexhost::host_scope scope;
    va_list args;
    va_start(args, format);
    mexhost::host_error error{id ? id : "", mexhost::format_message(format, args)};
    va_end(args);
    throw error;
}

}  // extern "C"
