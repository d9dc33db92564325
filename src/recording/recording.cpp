#include "recording/recording.h"

#include <pthread.h>

#include <utility>

#include "recording/callstack_capture.h"
#include "tracker/broken_state.h"
#include "tracker/commands.h"
#include "tracker/pid.h"

namespace quorvex::recording {

namespace {

using memory::CallstackFingerprint;
using tracker::ProcessUid;

ProcessUid pid() { return ProcessUid(tracker::PID.get()); }

// The recording operations run inside the allocator, whose functions are noexcept: no
// thread-ending unwind may start in them. Cancellation is the only one that could (a failed send
// writes a log line, which is a cancellation point), so it is held off for the report; a
// cancellation requested meanwhile acts at the thread's next cancellation point.
class NoCancellation {
  public:
    NoCancellation() noexcept { ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
    ~NoCancellation() { ::pthread_setcancelstate(previous_, nullptr); }
    NoCancellation(const NoCancellation&) = delete;
    NoCancellation& operator=(const NoCancellation&) = delete;

  private:
    int previous_ = PTHREAD_CANCEL_ENABLE;
};

// Runs `operation` on `handle`, or on the process's handle when none is given. Reaching the
// process's handle may build it (first use, or first use after fork), which could fail too; so
// the lookup sits inside the one catcher. A failure marks the handle's broken flag (the process's
// flag when the handle was not reached): a panic's hook has marked it already; anything else, a
// failed allocation say, is marked here.
template <class Operation>
void record(SendToStateThread* handle, Operation operation) noexcept {
    const NoCancellation no_cancellation;
    try {
        if (handle == nullptr) handle = &*tracker::UPDATE_STATE;
        operation(*handle);
    } catch (...) {
        (handle != nullptr ? handle->profiling_broken() : tracker::PROFILING_BROKEN).set_broken();
    }
}

// An addition: after profiling broke it stops the calling thread's tracking and the handle
// instead of sending; otherwise it registers the call stack if it is new and sends the command
// that `make_command` builds from the fingerprint.
template <class MakeCommand>
void send_addition(SendToStateThread& handle, const NoTracking& proof, MakeCommand make_command) {
    if (handle.profiling_broken().is_broken()) {
        handle.abort_profiling();
        return;
    }
    const CallstackFingerprint fingerprint = register_current_callstack(handle, proof);
    handle.try_send(proof, make_command(fingerprint));
}

void send_allocation(SendToStateThread& handle, const NoTracking& proof, uint64_t address,
                     uint64_t size) {
    send_addition(handle, proof, [&](const CallstackFingerprint& fingerprint) {
        return tracker::AddAllocationCommand{
            .pid = pid(), .callstack_fingerprint = fingerprint, .address = address, .size = size};
    });
}

void send_mmap(SendToStateThread& handle, const NoTracking& proof, uint64_t address,
               uint64_t length) {
    send_addition(handle, proof, [&](const CallstackFingerprint& fingerprint) {
        return tracker::AddMmapCommand{
            .pid = pid(), .callstack_fingerprint = fingerprint, .address = address, .size = length};
    });
}

}  // namespace

CallstackFingerprint register_current_callstack(SendToStateThread& handle,
                                                const NoTracking& proof) {
    CapturedCallstack captured = capture_current_thread_callstack(proof);
    if (captured.to_register) {
        handle.register_callstack(proof, captured.fingerprint, std::move(*captured.to_register));
    }
    return captured.fingerprint;
}

void add_allocation(const NoTracking& proof, uint64_t address, uint64_t size) noexcept {
    record(nullptr,
           [&](SendToStateThread& handle) { send_allocation(handle, proof, address, size); });
}

void add_allocation(SendToStateThread& handle, const NoTracking& proof, uint64_t address,
                    uint64_t size) noexcept {
    record(&handle, [&](SendToStateThread& h) { send_allocation(h, proof, address, size); });
}

// A removal is sent whatever the broken flag says, while the handle runs. The command is built
// inside the catcher too (reading PID may build it).
void remove_allocation(const NoTracking& proof, uint64_t address) noexcept {
    record(nullptr, [&](SendToStateThread& handle) {
        handle.try_send(proof, tracker::RemoveAllocationCommand{.pid = pid(), .address = address});
    });
}

void add_mmap(const NoTracking& proof, uint64_t address, uint64_t length) noexcept {
    record(nullptr, [&](SendToStateThread& handle) { send_mmap(handle, proof, address, length); });
}

void add_mmap(SendToStateThread& handle, const NoTracking& proof, uint64_t address,
              uint64_t length) noexcept {
    record(&handle, [&](SendToStateThread& h) { send_mmap(h, proof, address, length); });
}

void remove_mmap(const NoTracking& proof, uint64_t address, uint64_t length) noexcept {
    record(nullptr, [&](SendToStateThread& handle) {
        handle.try_send(
            proof, tracker::RemoveMmapCommand{.pid = pid(), .address = address, .size = length});
    });
}

void add_reserved_mmap(const NoTracking& proof, uint64_t address, uint64_t length) noexcept {
    record(nullptr, [&](SendToStateThread& handle) {
        handle.try_send(proof, tracker::AddReservedMmapCommand{
                                   .pid = pid(), .address = address, .size = length});
    });
}

void protect_mmap(const NoTracking& proof, uint64_t address, uint64_t length,
                  bool accessible) noexcept {
    record(nullptr, [&](SendToStateThread& handle) {
        if (!accessible) {
            handle.try_send(proof, tracker::ProtectMmapCommand{.pid = pid(),
                                                               .callstack_fingerprint = {},
                                                               .address = address,
                                                               .size = length,
                                                               .accessible = false});
            return;
        }
        send_addition(handle, proof, [&](const CallstackFingerprint& fingerprint) {
            return tracker::ProtectMmapCommand{.pid = pid(),
                                               .callstack_fingerprint = fingerprint,
                                               .address = address,
                                               .size = length,
                                               .accessible = true};
        });
    });
}

void begin_remap_mmap(const NoTracking& proof, uint64_t address, uint64_t length) noexcept {
    record(nullptr, [&](SendToStateThread& handle) {
        handle.try_send(proof, tracker::BeginRemapMmapCommand{
                                   .pid = pid(), .address = address, .size = length});
    });
}

void begin_unmap_mmap(const NoTracking& proof, uint64_t address, uint64_t length) noexcept {
    record(nullptr, [&](SendToStateThread& handle) {
        handle.try_send(proof,
                        tracker::BeginRemapMmapCommand{
                            .pid = pid(), .address = address, .size = length, .unmapping = true});
    });
}

// The end of an unmapping is the end of a move to nowhere (or back to where it was).
void end_unmap_mmap(const NoTracking& proof, uint64_t address, uint64_t length,
                    bool unmapped) noexcept {
    end_remap_mmap(proof, address, length, address, unmapped ? 0 : length, false);
}

void end_remap_mmap(const NoTracking& proof, uint64_t old_address, uint64_t old_length,
                    uint64_t new_address, uint64_t new_length, bool old_kept) noexcept {
    record(nullptr, [&](SendToStateThread& handle) {
        auto command = [&](const CallstackFingerprint& fingerprint) {
            return tracker::EndRemapMmapCommand{.pid = pid(),
                                                .callstack_fingerprint = fingerprint,
                                                .old_address = old_address,
                                                .old_size = old_length,
                                                .new_address = new_address,
                                                .new_size = new_length,
                                                .old_kept = old_kept};
        };
        if (new_length > old_length) {
            send_addition(handle, proof, command);
        } else {
            handle.try_send(proof, command(CallstackFingerprint{}));
        }
    });
}

}  // namespace quorvex::recording
