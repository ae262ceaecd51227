// Reading densebench's command line.
#pragma once

#include <cstdint>

// The experiment count from its argument, read the way atoi reads: leading
// white space skipped, an optional sign, then the digits up to the first
// other character; a text that does not begin with a number gives 0. A
// number beyond the 32-bit range gives the nearest end of the range rather
// than wrapping round.
int32_t parse_experiment_count(const char* text);
