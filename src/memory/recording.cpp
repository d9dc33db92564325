// The four recording operations of the sending handle, used by the interposed functions.
//
// Each builds its command and sends it with `try_send`, inside a catcher: a panic (a failpoint, a
// failed assertion) never leaves the operation, and the panic hook has marked profiling broken by
// then. An addition first captures the calling thread's call-stack fingerprint, which hands the
// call stack itself to the handle the first time this process sees it, so the stack always
// precedes this thread's first command that names it.

#include "memory/recording.h"

#include "memory/api.h"
#include "memory/commands.h"
#include "memory/pid.h"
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

// Reaching the handle may build it (first use, or first use after fork), which could panic; so
// the lookup sits inside the catcher too.
void add_allocation(const NoTracking& proof, uint64_t address, uint64_t weight) noexcept {
    try {
        api::UPDATE_STATE->add_allocation(proof, address, weight);
    } catch (...) {
    }
}

void remove_allocation(const NoTracking& proof, uint64_t address) noexcept {
    try {
        api::UPDATE_STATE->remove_allocation(proof, address);
    } catch (...) {
    }
}

void add_mmap(const NoTracking& proof, uint64_t address, uint64_t length) noexcept {
    try {
        api::UPDATE_STATE->add_mmap(proof, address, length);
    } catch (...) {
    }
}

void remove_mmap(const NoTracking& proof, uint64_t address, uint64_t length) noexcept {
    try {
        api::UPDATE_STATE->remove_mmap(proof, address, length);
    } catch (...) {
    }
}

}  // namespace quorvex::memory::recording
