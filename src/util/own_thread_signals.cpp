#include "util/own_thread_signals.h"

#include <pthread.h>

namespace quorvex {

sigset_t own_thread_signal_mask() noexcept {
    sigset_t mask;
    ::sigfillset(&mask);
    // Raised by the kernel on the faulting thread: blocking them would only turn a fault into
    // the process's death without the program's handler.
    for (int synchronous : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
        ::sigdelset(&mask, synchronous);
    }
    return mask;
}

BlockSignalsForNewThreads::BlockSignalsForNewThreads() noexcept {
    const sigset_t mask = own_thread_signal_mask();
    restore_ = ::pthread_sigmask(SIG_BLOCK, &mask, &previous_) == 0;
}

BlockSignalsForNewThreads::~BlockSignalsForNewThreads() {
    if (restore_) ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace quorvex
