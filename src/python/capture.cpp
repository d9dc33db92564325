/*
 * Fingerprints the calling thread's call stack for the allocation records. The Python shadow stack
 * comes first, then the native call stack, then an empty stack, so a fingerprint is always
 * returned. A process-wide registry of fingerprints already seen lets each distinct call stack go
 * to the update state only once.
 */
#include "python/capture.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "memory/api.h"
#include "native_thread.h"
#include "panics.h"
#include "processmem.h"
#include "python/eval_hook.h"

namespace quorvex::python {

using memory::memorytracking::Callstack;

namespace {
FingerprintRegistry new_fingerprint_registry() { return FingerprintRegistry(); }
}  // namespace

QUORVEX_DEFINE_SAFE_LAZY_STATIC(FingerprintRegistry, LOCAL_PROCESS_FINGERPRINT_REGISTRY,
                                new_fingerprint_registry);

// The lookup under a shared lock lets the common case, a known fingerprint, avoid the exclusive
// lock. The insert's result settles a race between two threads, so only one of them returns true.
bool FingerprintRegistry::maybe_register(const CallstackFingerprint& fingerprint) {
    {
        std::shared_lock lookup(mutex_);
        if (fingerprints_.contains(fingerprint)) return false;
    }
    std::lock_guard lock(mutex_);
    return fingerprints_.insert(fingerprint).second;
}

std::optional<Callstack> current_thread_python_callstack() {
    const ThreadStack* stack = existing_thread_stack();
    // Checking the depth first skips opening the process memory reader for a thread with no Python
    // frame.
    if (stack == nullptr || stack->depth() == 0) return std::nullopt;
    Result<MemoryReader> reader = MemoryReader::open();
    if (!reader) return std::nullopt;
    return stack->get_callstack(*reader);
}

CallstackFingerprint get_current_thread_callstack_fingerprint(
    const memory::thread_state::NoTracking& proof) {
    panics::failpoint("get_current_thread_callstack_fingerprint");
    std::optional<Callstack> stack = current_thread_python_callstack();
    if (!stack) stack = native_thread::get_current_thread_callstack();
    if (!stack) stack.emplace();
    const CallstackFingerprint fingerprint = callstack_fingerprint(*stack);
    // The call stack is moved into the update state only on its fingerprint's first registration;
    // later calls return just the fingerprint.
    if (LOCAL_PROCESS_FINGERPRINT_REGISTRY->maybe_register(fingerprint)) {
        memory::api::UPDATE_STATE->register_callstack(proof, fingerprint, std::move(*stack));
    }
    return fingerprint;
}

}  // namespace quorvex::python
