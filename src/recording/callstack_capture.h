#pragma once

// Capture of the calling thread's call stack for the allocation and mapping records: the stack's
// fingerprint, with the stack itself the first time this process sees it, so that the caller can
// register it before any command that names it.

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <unordered_set>

#include "allocator/thread_state.h"
#include "memory/callstack.h"
#include "memory/callstack_fingerprint.h"
#include "util/safe_lazy.h"

namespace quorvex::recording {

using memory::Callstack;
using memory::CallstackFingerprint;

// The fingerprints whose call stacks this process has already handed out for registration.
// Nothing is ever removed.
class FingerprintRegistry {
  public:
    FingerprintRegistry();

    // Adds the fingerprint; true when it was not there before.
    bool maybe_register(const CallstackFingerprint& fingerprint);

    // A number of its own among every registry this process has built (from 1), counted on in a
    // forked child: a registry rebuilt after fork never has the number of one the parent had.
    uint64_t generation() const noexcept { return generation_; }

  private:
    uint64_t generation_;
    // Every sampled allocation of every thread looks its stack up here, and nearly always finds
    // it: lookups share the lock, so threads that sample at once do not queue on it; only a
    // first sight takes it alone.
    std::shared_mutex mutex_;
    std::unordered_set<CallstackFingerprint> fingerprints_;
};

// The process's registry; a forked child rebuilds it empty, so each stack is registered again
// once from the child.
QUORVEX_DECLARE_SAFE_LAZY_STATIC(FingerprintRegistry, LOCAL_PROCESS_FINGERPRINT_REGISTRY);

struct CapturedCallstack {
    CallstackFingerprint fingerprint;
    // The stack, when this is the first capture of it in this process: the caller registers it.
    std::optional<Callstack> to_register;
};

// The calling thread's call stack (its Python stack, else its native-thread pseudo stack, else
// the empty stack) as a fingerprint, with the stack to register the first time. Checks the
// failpoint "get_current_thread_callstack_fingerprint". The caller holds a prevent-tracking guard
// for the whole call. Lock order: the thread tables, then the registry.
CapturedCallstack capture_current_thread_callstack(const allocator::NoTracking& proof);

}  // namespace quorvex::recording
