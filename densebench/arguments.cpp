#include "arguments.h"

int32_t parse_experiment_count(const char* text) {
    const char* s = text;
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') {
        negative = *s == '-';
        ++s;
    }
    // Accumulated as a magnitude that stops growing once it passes 2^31, so
    // any run of digits is safe.
    const int64_t past_range = int64_t{1} << 31;
    int64_t magnitude = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        if (magnitude <= past_range) magnitude = magnitude * 10 + (*s - '0');
    }
    if (negative) return magnitude >= past_range ? INT32_MIN : static_cast<int32_t>(-magnitude);
    return magnitude >= past_range ? INT32_MAX : static_cast<int32_t>(magnitude);
}
