#include "recording/callstack_capture.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "python/current_callstack.h"
#include "threads/native_thread.h"
#include "tracker/broken_state.h"

namespace quorvex::recording {

namespace {

FingerprintRegistry new_fingerprint_registry() { return FingerprintRegistry(); }

// How many registries this process has built; a forked child goes on from its parent's count.
constinit std::atomic<uint64_t> REGISTRIES_BUILT{0};

// The fingerprint this thread last found in the registry or added to it, and which registry that
// was (0: none yet). A thread that samples one call stack again and again, as a loop does, finds
// it here and leaves the registry's shared lock alone. Nothing is ever removed from a registry,
// so the entry stays true for as long as that registry is the process's; after fork the child's
// registry has another number.
struct LastRegistered {
    uint64_t generation = 0;
    CallstackFingerprint fingerprint;
};
constinit thread_local LastRegistered LAST_REGISTERED [[gnu::tls_model("initial-exec")]];

}  // namespace

QUORVEX_DEFINE_SAFE_LAZY_STATIC(FingerprintRegistry, LOCAL_PROCESS_FINGERPRINT_REGISTRY,
                                new_fingerprint_registry);

FingerprintRegistry::FingerprintRegistry()
    : generation_(REGISTRIES_BUILT.fetch_add(1, std::memory_order_relaxed) + 1) {}

bool FingerprintRegistry::maybe_register(const CallstackFingerprint& fingerprint) {
    {
        std::shared_lock lookup(mutex_);
        if (fingerprints_.contains(fingerprint)) return false;
    }
    std::lock_guard lock(mutex_);
    return fingerprints_.insert(fingerprint).second;
}

CapturedCallstack capture_current_thread_callstack(const allocator::NoTracking&) {
    tracker::failpoint("get_current_thread_callstack_fingerprint");
    std::optional<Callstack> stack = python::current_thread_python_callstack();
    if (!stack) stack = threads::get_current_thread_callstack();
    if (!stack) stack.emplace();
    CapturedCallstack captured{.fingerprint = memory::callstack_fingerprint(*stack),
                               .to_register = std::nullopt};
    FingerprintRegistry& registry = *LOCAL_PROCESS_FINGERPRINT_REGISTRY;
    LastRegistered& last = LAST_REGISTERED;
    if (last.generation == registry.generation() && last.fingerprint == captured.fingerprint) {
        return captured;  // in the registry already
    }
    if (registry.maybe_register(captured.fingerprint)) captured.to_register = std::move(*stack);
    last = {registry.generation(), captured.fingerprint};
    return captured;
}

}  // namespace quorvex::recording
