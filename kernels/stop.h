// How a long kernel learns that its caller wants it to stop.
//
// A kernel that may run long takes a `const stop_poll*` (nullptr: never
// stop) and asks it at safe points only: between iterations, between
// experiments, between blocks of points, never in the middle of updating
// its outputs. It asks only on the calling thread, outside the parts of
// run_parts, and at places fixed by its input sizes alone (not by the time
// or the thread count), so a test that makes the n-th poll report a stop
// sees the same thing every time.
//
// On a stop the kernel throws kernel_interrupted. Everything it holds is
// released by the unwinding; what it has written to its outputs by then is
// unspecified, so the caller must discard it. A gateway catches
// kernel_interrupted like std::bad_alloc, after its scratch is released,
// assigns no outputs and raises "<module>:interrupted" through the host.
#pragma once

#include <exception>

struct stop_poll {
    // True when the caller wants the kernel to stop. Called with `context`.
    bool (*pending)(void* context);
    void* context;
};

// Whether `poll` reports a stop; false for nullptr (or no function).
inline bool stop_requested(const stop_poll* poll) {
    return poll != nullptr && poll->pending != nullptr && poll->pending(poll->context);
}

// What a kernel throws when it stops early on request.
struct kernel_interrupted : std::exception {
    const char* what() const noexcept override { return "interrupted"; }
};

// Throws kernel_interrupted when `poll` reports a stop.
inline void stop_if_requested(const stop_poll* poll) {
    if (stop_requested(poll)) throw kernel_interrupted();
}
