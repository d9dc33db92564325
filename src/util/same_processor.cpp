/*
 * Pins the calling thread to the processor it is on and records its previous affinity only when
 * the pin succeeds; the destructor, or a started thread through let_go_of_processor, restores that
 * affinity.
 */
#include "util/same_processor.h"

#include <cerrno>

namespace quorvex {

StartOnThisProcessor::StartOnThisProcessor() noexcept {
    const int kept_errno = errno;
    cpu_set_t original;
    CPU_ZERO(&original);
    const int processor = ::sched_getcpu();
    // CPU_SET is only defined for processor numbers below CPU_SETSIZE, and sched_getcpu returns -1
    // on failure.
    if (processor >= 0 && processor < CPU_SETSIZE &&
        ::sched_getaffinity(0, sizeof original, &original) == 0) {
        cpu_set_t pinned;
        CPU_ZERO(&pinned);
        CPU_SET(processor, &pinned);
        if (::sched_setaffinity(0, sizeof pinned, &pinned) == 0) original_ = original;
    }
    errno = kept_errno;
}

StartOnThisProcessor::~StartOnThisProcessor() { let_go_of_processor(original_); }

void let_go_of_processor(const std::optional<cpu_set_t>& affinity) noexcept {
    if (!affinity) return;
    const int kept_errno = errno;
    (void)::sched_setaffinity(0, sizeof *affinity, &*affinity);
    errno = kept_errno;
}

}  // namespace quorvex
