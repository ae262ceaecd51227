// The stand-in host's interrupt query, as MATLAB's support library exports
// it (utIsInterruptPending, looked up by mex/host_interrupt_query.h), and
// the hook that lets tests make an interrupt pending at a chosen query.
#pragma once

#include <cstdint>

namespace mexhost {

// From now on the next `queries` calls of utIsInterruptPending return
// false and every later one returns true, until clear_interrupt(). 0 makes
// the very next query report the interrupt.
void interrupt_after(int64_t queries);

// No interrupt pending, now or later (the state at start-up).
void clear_interrupt();

// How many times utIsInterruptPending was called since the last
// interrupt_after or clear_interrupt.
int64_t interrupt_queries();

}  // namespace mexhost
