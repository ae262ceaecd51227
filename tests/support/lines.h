// Printed text as lines, so tests compare what a program or kernel printed
// line by line.
#pragma once

#include <string>
#include <vector>

// The lines of `text` without their line ends. A last line without a line end
// comes back marked "(no newline) ", so a missing final newline shows.
inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    if (start != text.size()) lines.push_back("(no newline) " + text.substr(start));
    return lines;
}
