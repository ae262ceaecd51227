// Whether the host has an interrupt (Ctrl-C) pending, for gateways whose
// kernels run long.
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
// Octave's other flag, octave_signal_caught, is set for any signal it
// catches (SIGCHLD and SIGUSR1 too), so it cannot tell an interrupt and is
// not read. Octave acts on SIGTERM, SIGHUP and SIGQUIT only when the call
// has returned.
//
// The query only reads: the gateway leaves the host's flag as it is and
// raises its error (mexErrMsgIdAndTxt with "<module>:interrupted"). Octave
// clears its interrupt state itself when it handles that error, at the
// prompt and in a try/catch alike, so the next call runs normally.
//
// Call it on the calling thread of mexFunction only.
#pragma once

#include <dlfcn.h>

#include <csignal>

#include "stop.h"

namespace mex_interrupt_detail {

struct host_query {
    bool (*ask)() = nullptr;                            // utIsInterruptPending
    const volatile std::sig_atomic_t* state = nullptr;  // octave_interrupt_state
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
    return q;
}

inline const host_query& query() {
    static const host_query q = find_host_query();
    return q;
}

inline bool pending(void*) {
    const host_query& q = query();
    if (q.ask != nullptr) return q.ask();
    return q.state != nullptr && *q.state > 0;
}

}  // namespace mex_interrupt_detail

// True when the host has an interrupt pending.
inline bool host_interrupt_pending() { return mex_interrupt_detail::pending(nullptr); }

// A stop_poll that asks the host, for a kernel's stop_poll argument.
inline stop_poll host_interrupt_poll() {
    return stop_poll{&mex_interrupt_detail::pending, nullptr};
}
