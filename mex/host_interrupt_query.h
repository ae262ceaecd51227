// The gateways' query of the host's interrupt state: whether the host has
// an interrupt (Ctrl-C) pending, for gateways whose kernels run long.
//
// The query is looked up at run time in what the host has already loaded,
// so a module gains no link-time dependency:
//   - utIsInterruptPending, bool(void): MATLAB's support library, and the
//     stand-in host's libmex (which can make it report an interrupt at a
//     chosen query, see host/host_interrupt.h);
//   - otherwise octave_interrupt_state, the sig_atomic_t of GNU Octave's
//     library that its SIGINT handler raises above 0 (Octave's quit.h:
//     > 0 pending, 0 none, < 0 being handled);
//   - otherwise nothing: never pending.
// Octave's other flag, octave_signal_caught, is set for any signal its
// handler records (SIGTERM, SIGHUP, but also SIGCHLD and SIGUSR1). Octave
// itself answers those at safe points of its own loops (octave_quit): it
// clears the flag and calls octave_handle_signal, which ends the process
// for a terminating signal and returns for the others. The query does the
// same at the kernels' safe points, so a SIGTERM does not wait for the end
// of a long call and a SIGCHLD does not stop it. Should the answer throw
// (an interrupt that came with the signal, or a way out that Octave takes
// by exception), the kernel is left as for kernel_interrupted and the
// gateway passes Octave's exception on as it is (host_threw). The record
// is the same whichever thread Octave's handler ran on (its own signal
// thread or another), so every signal is answered.
//
// The interrupt state is only read: the gateway leaves it as it is and
// raises its error (mexErrMsgIdAndTxt with "<module>:interrupted"). Octave
// clears its interrupt state itself when it handles that error, at the
// prompt and in a try/catch alike, so the next call runs normally.
//
// Call it on the calling thread of mexFunction only.
#pragma once

#include <dlfcn.h>

#include <csignal>

#include "stop.h"

// Everything here has internal linkage: each module has its own copy, and
// no symbol of it is shared between modules loaded together.
namespace {
namespace mex_interrupt_detail {

struct host_query {
    bool (*ask)() = nullptr;                            // utIsInterruptPending
    const volatile std::sig_atomic_t* state = nullptr;  // octave_interrupt_state
    volatile std::sig_atomic_t* caught = nullptr;       // octave_signal_caught
    void (*respond)() = nullptr;                        // octave_handle_signal
};

inline host_query find_host_query() {
    host_query q;
    void* ask = dlsym(RTLD_DEFAULT, "utIsInterruptPending");
    if (ask == nullptr) {
        // MATLAB's libut, when it is loaded but not in the global scope.
        if (void* ut = dlopen("libut.so", RTLD_LAZY | RTLD_NOLOAD)) {
            ask = dlsym(ut, "utIsInterruptPending");
            dlclose(ut);  // still loaded by the host
        }
    }
    if (ask != nullptr) {
        q.ask = reinterpret_cast<bool (*)()>(ask);
        return q;
    }
    q.state = static_cast<const volatile std::sig_atomic_t*>(
        dlsym(RTLD_DEFAULT, "octave_interrupt_state"));
    q.caught =
        static_cast<volatile std::sig_atomic_t*>(dlsym(RTLD_DEFAULT, "octave_signal_caught"));
    q.respond = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "octave_handle_signal"));
    return q;
}

inline const host_query& query() {
    static const host_query q = find_host_query();
    return q;
}

// Set when answering a signal made Octave throw; the gateway's guard then
// passes the exception on instead of turning it into its own error.
inline bool& host_threw() {
    static bool threw = false;
    return threw;
}

inline bool pending(void*) {
    const host_query& q = query();
    if (q.ask != nullptr) return q.ask();
    if (q.state == nullptr) return false;
    if (*q.state > 0) return true;
    if (q.caught == nullptr || q.respond == nullptr || !*q.caught) return false;
    // What octave_quit does: Octave ends the process here for a terminating
    // signal and returns for the others.
    *q.caught = 0;
    try {
        q.respond();
    } catch (...) {
        // An interrupt that came with the signal: ours to report, as one
        // seen through the state above.
        if (*q.state != 0) return true;
        host_threw() = true;
        throw;
    }
    return *q.state > 0;
}

}  // namespace mex_interrupt_detail

// True when the host has an interrupt pending.
inline bool host_interrupt_pending() { return mex_interrupt_detail::pending(nullptr); }

// A stop_poll that asks the host, for a kernel's stop_poll argument.
inline stop_poll host_interrupt_poll() {
    return stop_poll{&mex_interrupt_detail::pending, nullptr};
}

}  // namespace
