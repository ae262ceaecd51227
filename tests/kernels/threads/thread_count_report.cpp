// Prints what the thread count of a fresh process is, for the tests that
// run it with a chosen environment and affinity mask.
#include <cstdio>

#include "threads.h"

int main() {
    const char* problem = threads_environment_problem();
    std::printf("count %d\nproblem %s\n", static_cast<int>(configured_thread_count()),
                problem ? problem : "none");
    return 0;
}
