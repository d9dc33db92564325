// The four recording operations of the sending handle, used by the interposed functions.
//
// Each builds its command and sends it with `try_send`, inside a catcher: no failure leaves the
// operation, and every failure marks profiling broken, so that no command is lost unnoticed (a
// panic's hook has marked it already; anything else, a failed allocation say, is marked by the
// catcher). An addition first captures the calling thread's call-stack fingerprint, which hands the
// call stack itself to the handle the first time this process sees it, so the stack always
// precedes this thread's first command that names it.

#include "memory/recording.h"

#include <pthread.h>

#include "memory/api.h"
#include "memory/commands.h"
#include "memory/pid.h"
#include "panics.h"
#include "python/capture.h"

namespace quorvex::memory::api {

namespace {

ProcessUid pid() { return ProcessUid(PID.get()); }

// An addition: after profiling broke it stops the calling thread's tracking and the handle
// instead of sending; otherwise it captures the call stack and sends the command that
// `make_command` builds from the fingerprint.
template <class MakeCommand>
void send_addition(SendToStateThread& handle, const NoTracking& proof,
                   MakeCommand make_command) noexcept {
    try {
        if (handle.profiling_broken().is_broken()) {
            handle.abort_profiling();
            return;
        }
        const CallstackFingerprint fingerprint =
            python::get_current_thread_callstack_fingerprint(proof);
        handle.try_send(proof, make_command(fingerprint));
    } catch (...) {
        handle.profiling_broken().set_broken();
    }
}

// A removal: sent whatever the broken flag says, while the handle runs. The command is built
// inside the catcher too (reading PID may build it).
template <class MakeCommand>
void send_removal(SendToStateThread& handle, const NoTracking& proof,
                  MakeCommand make_command) noexcept {
    try {
        handle.try_send(proof, make_command());
    } catch (...) {
        handle.profiling_broken().set_broken();
    }
}

}  // namespace

void SendToStateThread::add_allocation(const NoTracking& proof, uint64_t address,
                                       uint64_t size) noexcept {
    send_addition(*this, proof, [&](const CallstackFingerprint& fingerprint) {
        return AddAllocationCommand{
            .pid = pid(), .callstack_fingerprint = fingerprint, .address = address, .size = size};
    });
}

void SendToStateThread::remove_allocation(const NoTracking& proof, uint64_t address) noexcept {
    send_removal(*this, proof,
                 [&] { return RemoveAllocationCommand{.pid = pid(), .address = address}; });
}

void SendToStateThread::add_mmap(const NoTracking& proof, uint64_t address,
                                 uint64_t length) noexcept {
    send_addition(*this, proof, [&](const CallstackFingerprint& fingerprint) {
        return AddMmapCommand{
            .pid = pid(), .callstack_fingerprint = fingerprint, .address = address, .size = length};
    });
}

void SendToStateThread::remove_mmap(const NoTracking& proof, uint64_t address,
                                    uint64_t length) noexcept {
    send_removal(*this, proof, [&] {
        return RemoveMmapCommand{.pid = pid(), .address = address, .size = length};
    });
}

}  // namespace quorvex::memory::api

namespace quorvex::memory::recording {

namespace {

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

// Runs `operation` on the handle. Reaching the handle may build it (first use, or first use after
// fork), which could fail too; so the lookup sits inside the catcher, and a failure marks
// profiling broken as the operations' own catchers do.
template <class Operation>
void record(Operation operation) noexcept {
    const NoCancellation no_cancellation;
    try {
        operation(*api::UPDATE_STATE);
    } catch (...) {
        panics::PROFILING_BROKEN.set_broken();
    }
}

}  // namespace

void add_allocation(const NoTracking& proof, uint64_t address, uint64_t weight) noexcept {
    record([&](api::SendToStateThread& handle) { handle.add_allocation(proof, address, weight); });
}

void remove_allocation(const NoTracking& proof, uint64_t address) noexcept {
    record([&](api::SendToStateThread& handle) { handle.remove_allocation(proof, address); });
}

void add_mmap(const NoTracking& proof, uint64_t address, uint64_t length) noexcept {
    record([&](api::SendToStateThread& handle) { handle.add_mmap(proof, address, length); });
}

void remove_mmap(const NoTracking& proof, uint64_t address, uint64_t length) noexcept {
    record([&](api::SendToStateThread& handle) { handle.remove_mmap(proof, address, length); });
}

}  // namespace quorvex::memory::recording
