// libmex of the stand-in host: printing, warnings and raising errors.
#include <cstdarg>
#include <cstdio>

#include "host_state.h"

namespace mexhost {

namespace {
bool capturing = false;
int prints = 0;
int failing_print = 0;
std::string& capture_buffer() {
    static std::string buffer;
    return buffer;
}
std::vector<host_warning>& captured_warnings() {
    static std::vector<host_warning> warnings;
    return warnings;
}

// Measures first, then writes: the first vsnprintf consumes its argument list, so it runs on a
// copy and args stays fresh for the second. For "k=%d" with 12 the length is 4, the buffer takes 5
// bytes to fit the terminator, and the resize trims it back to 4.
std::string format_message(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // An encoding error gives a negative length and is treated like an empty text.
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
    captured_warnings().clear();
    // Restarting the count makes fail_print_at count from this capture. failing_print is left
    // alone here; stop_capture clears it.
    prints = 0;
    capturing = true;
}

std::string stop_capture() {
    host_scope scope;
    capturing = false;
    failing_print = 0;
    std::string text;
    text.swap(capture_buffer());
    return text;
}

std::vector<host_warning> take_warnings() {
    host_scope scope;
    std::vector<host_warning> warnings;
    warnings.swap(captured_warnings());
    return warnings;
}

void fail_print_at(int n) { failing_print = n; }

}  // namespace mexhost

extern "C" {

int mexPrintf(const char* format, ...) {
    mexhost::host_scope scope;
    // prints advances only while capturing, and the throw comes before any formatting, so the
    // interrupted print leaves no text in the buffer. A failing_print of 0 never matches, since
    // prints is at least 1 here.
    if (mexhost::capturing && ++mexhost::prints == mexhost::failing_print)
        throw mexhost::host_error{"host:interrupted", "interrupted while printing"};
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

void mexWarnMsgIdAndTxt(const char* id, const char* format, ...) {
    mexhost::host_scope scope;
    va_list args;
    va_start(args, format);
    mexhost::host_warning warning{id ? id : "", mexhost::format_message(format, args)};
    va_end(args);
    if (mexhost::capturing)
        mexhost::captured_warnings().push_back(warning);
    else
        std::fprintf(stderr, "warning: %s\n", warning.message.c_str());
}

void mexErrMsgIdAndTxt(const char* id, const char* format, ...) {
    mexhost::host_scope scope;
    va_list args;
    va_start(args, format);
    mexhost::host_error error{id ? id : "", mexhost::format_message(format, args)};
    va_end(args);
    // Leaves as a C++ exception, so destructors in the module's frames run and the host_scope
    // above gives back its depth.
    throw error;
}

}  // extern "C"
