// Matching printed lines against a pattern in which "%t" stands for a time
// as "%f" prints it (-?digits.six digits) and "%n" for a not-a-number as
// printf prints it ("nan" or "-nan"); everything else must match exactly.
#pragma once

#include <string>
#include <vector>

inline bool match_line(const std::string& pattern, const std::string& line,
                       std::vector<std::string>* captured = nullptr) {
    size_t p = 0, s = 0;
    while (p < pattern.size()) {
        if (pattern.compare(p, 2, "%t") == 0) {
            const size_t start = s;
            if (s < line.size() && line[s] == '-') ++s;
            const size_t digits = s;
            while (s < line.size() && line[s] >= '0' && line[s] <= '9') ++s;
            if (s == digits || s >= line.size() || line[s] != '.') return false;
            ++s;
            for (int k = 0; k < 6; ++k, ++s) {
                if (s >= line.size() || line[s] < '0' || line[s] > '9') return false;
            }
            if (captured) captured->push_back(line.substr(start, s - start));
            p += 2;
        } else if (pattern.compare(p, 2, "%n") == 0) {
            if (line.compare(s, 1, "-") == 0) ++s;
            if (line.compare(s, 3, "nan") != 0) return false;
            s += 3;
            p += 2;
        } else {
            if (s >= line.size() || line[s] != pattern[p]) return false;
            ++p;
            ++s;
        }
    }
    return s == line.size();
}
