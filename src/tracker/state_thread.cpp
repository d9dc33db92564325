#include "tracker/state_thread.h"

#include <Python.h>
#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <string_view>
#include <thread>
#include <utility>

#include "tracker/child_channel.h"
#include "tracker/commands.h"
#include "util/fd.h"
#include "util/interpreter_functions.h"
#include "util/log.h"
#include "util/own_thread_signals.h"
#include "util/panic.h"

namespace quorvex::tracker {

namespace {

constexpr std::string_view kLogTarget = "quorvex::memory::api";  // the log lines keep their target

SendToStateThread initialize_update_state() { return SendToStateThread(tracker::PROFILING_BROKEN); }

}  // namespace

QUORVEX_DEFINE_SAFE_LAZY_STATIC(SendToStateThread, UPDATE_STATE, initialize_update_state);

// ---------------------------------------------------------------------------------------------
// The state thread.

void run_parent_state_thread(channel::Receiver<TrackingCommandEnum> receiver, bool trace) {
    // From here on the state thread never records its own allocations.
    allocator::prevent_tracking().forever();
    tracker::failpoint("run_state_thread");
    TrackerState state;
    for (;;) {
        // While commands come, recording commands are sent without waking this thread (see
        // try_send): it finds them by waking every poll interval. After an interval without any,
        // it blocks until the next command of any kind wakes it, so that an idle program does
        // not wake it at all.
        std::optional<TrackingCommandEnum> command;
        if (auto polled = receiver.receive_for(SendToStateThread::STATE_THREAD_POLL_INTERVAL)) {
            command.emplace(std::move(*polled));
        } else if (polled.error() == channel::RecvTimeoutError::Timeout) {
            auto woken = receiver.receive();
            if (!woken) break;  // every sending end is gone
            command.emplace(std::move(*woken));
        } else {
            break;  // every sending end is gone
        }
        if (trace) write_all(STDOUT_FILENO, fmt::format("COMMAND: {}\n", command->debug_text()));
        std::move(*command).run(state);
    }
}

namespace {

// What the state thread starts with.
struct StateThreadStart {
    channel::Receiver<TrackingCommandEnum> receiver;
    bool trace;
};

// The thread's entry: a panic (or any other exception) ends the thread, which drops the
// receiving end; senders then notice that the state thread is gone. The panic hook has already
// marked profiling broken for a panic; anything else is marked here. Not noexcept: a report that
// takes the interpreter lock while the interpreter finalises ends this thread by forced unwind,
// which passes through.
//
// The entry is a function of this library on purpose: the interposed pthread_create registers a
// pseudo function for threads that other libraries start, which would send to the handle whose
// lock start_thread holds while it creates this thread.
void* state_thread_main(void* raw) {
    std::unique_ptr<StateThreadStart> start(static_cast<StateThreadStart*>(raw));
    try {
        run_parent_state_thread(std::move(start->receiver), start->trace);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const Panic&) {
    } catch (const std::exception& error) {
        log::error(kLogTarget, "quorvex: state thread failed: {}", error.what());
        tracker::PROFILING_BROKEN.set_broken();
    } catch (...) {
        log::error(kLogTarget, "quorvex: state thread failed");
        tracker::PROFILING_BROKEN.set_broken();
    }
    return nullptr;
}

// Starts the detached state thread; panics when the system refuses.
void spawn_state_thread(channel::Receiver<TrackingCommandEnum> receiver, bool trace) {
    auto start = std::make_unique<StateThreadStart>(
        StateThreadStart{.receiver = std::move(receiver), .trace = trace});
    // No attributes: the thread-creation hook then gives it the small stack of the profiler's
    // own threads. Detached once it exists.
    pthread_t thread;
    const int error = start_own_threads(
        [&] { return ::pthread_create(&thread, nullptr, state_thread_main, start.get()); });
    if (error == 0) ::pthread_detach(thread);
    if (error != 0) {
        panic(Error::from_errno("failed to spawn thread", error).chain());
    }
    // The thread owns it now.
    (void)start.release();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The handle.

void SendToStateThread::start_thread(const configuration::Configuration& configuration,
                                     const NoTracking& proof) {
    tracker::ChildChannel* child = configuration.is_child() ? &*tracker::CHILD_CHANNEL : nullptr;
    start_thread(configuration.trace, child, proof);
}

void SendToStateThread::start_thread(bool trace, tracker::ChildChannel* child, const NoTracking&) {
    std::lock_guard lock(state_mutex_);
    if (!state_.is_not_started()) return;

    if (child != nullptr) {
        // Lock order: the handle's lock, then the channel's sender slot.
        std::optional<channel::Sender<TrackingCommandEnum>> sender = child->sender->take();
        if (sender) {
            state_.set_running(std::move(*sender), /*child=*/true, child->sends.get());
        } else {
            say(
                fmt::format("=Quorvex= No IPC sender; this is a bug in memory profiling "
                            "startup, email {}\n",
                            BUG_REPORT_ADDRESS));
        }
        return;
    }

    auto [sender, receiver] = channel::unbounded_polled<TrackingCommandEnum>(
        SendToStateThread::STATE_THREAD_WAKE_BACKLOG);
    state_.set_running(std::move(sender));
    // The thread is created while the lock is held: its thread-start shim asks is_tracking,
    // which waits for the lock and then sees the running state.
    spawn_state_thread(std::move(receiver), trace);
}

channel::Sender<TrackingCommandEnum> SendToStateThread::get_sender() {
    std::lock_guard lock(state_mutex_);
    if (channel::Sender<TrackingCommandEnum>* sender = state_.sender()) return *sender;
    // A channel whose receiver is already gone: every send on it fails.
    auto [sender, receiver] = channel::unbounded<TrackingCommandEnum>();
    return std::move(sender);
}

bool SendToStateThread::is_tracking() {
    std::lock_guard lock(state_mutex_);
    return state_.is_running();
}

bool SendToStateThread::try_send(const NoTracking&, TrackingCommandEnum command) {
    // A command that could not be sent is destroyed only after the lock is released (a dump's
    // job may do real work when it goes).
    std::optional<channel::SendError<TrackingCommandEnum>> failed;
    bool child = false;
    // A wake-up of the state thread that the send makes due waits until the lock is released:
    // the state thread may take this processor as soon as it is woken, and every other sender
    // would then wait for the lock until it is done.
    channel::WakeUp wake_up;
    {
        std::lock_guard lock(state_mutex_);
        if (channel::Sender<TrackingCommandEnum>* sender = state_.sender()) {
            child = state_.is_child();
            ChildSends* sends = state_.child_sends();
            // A child's removal of what it never reported changes nothing: not sent.
            if (sends != nullptr && !sends->admit(command)) return true;
            tracker::failpoint("api_try_send");
            // The recording commands (and the registrations that precede them) need no prompt
            // delivery: they may wait for the state thread's next poll, which saves the hooks a
            // wake-up system call per sampled allocation. Everything that someone waits for (a
            // dump, a memory query) or that changes what follows (a reset) wakes it at once; the
            // channel keeps each sender's order, so those see every earlier command applied. In a
            // child, so does what its channel thread connects for (tracker/child_channel.h).
            const bool deferrable = command.traits().deferrable &&
                                    !(sends != nullptr && sends->wakes_channel_thread(command));
            auto sent = deferrable ? sender->send_deferrable(std::move(command), wake_up)
                                   : sender->send(std::move(command), wake_up);
            if (!sent) failed.emplace(std::move(sent.error()));
        }
    }
    wake_up.wake();
    if (!failed) return true;
    if (child) {
        stop_child(failed->reason == channel::SendFailure::OverBound);
        return false;
    }
    log::error(kLogTarget, "Sending to quorvex state thread failed {}, stopping tracking.",
               channel::SendError<TrackingCommandEnum>::debug_text());
    abort_profiling();
    return false;
}

void SendToStateThread::abort_profiling() {
    profiling_broken_.set_broken();
    allocator::prevent_tracking().forever();
    StateThread previous;
    {
        std::lock_guard lock(state_mutex_);
        previous = std::exchange(state_, StateThread());
        state_.set_stopped();
    }
    // `previous` (with the sending end it may hold) goes here, outside the lock.
}

void SendToStateThread::stop_child(bool over_bound) {
    StateThread previous;
    {
        std::lock_guard lock(state_mutex_);
        // Another thread whose send failed at the same time has stopped it (and said so).
        if (!state_.is_running()) return;
        previous = std::exchange(state_, StateThread());
        state_.set_stopped();
    }
    if (over_bound) {
        say(
            fmt::format("=Quorvex= More than {} MiB of this process's memory-tracking "
                        "commands wait for the first profiled process, which does not keep "
                        "up; this process's memory is not tracked any more.\n",
                        tracker::QUEUE_BOUND_BYTES >> 20));
        // What is queued goes now, and the channel thread ends its connection.
        previous.sender()->close();
    }
    profiling_broken_.set_broken();
    // `previous` (the sending end) goes here, outside the lock.
}

void SendToStateThread::shutdown() {
    shutdown(configuration::CONFIGURATION->is_child() ? &*tracker::CHILD_CHANNEL : nullptr);
}

void SendToStateThread::shutdown(const tracker::ChildChannel* child) {
    const NoTracking guard = allocator::prevent_tracking();
    {
        StateThread previous;
        {
            std::lock_guard lock(state_mutex_);
            previous = std::exchange(state_, StateThread());
            state_.set_stopped();
        }
        // The sending end goes now, outside the lock: in a child this is what lets the channel
        // thread see the end of the queue and finish.
    }
    if (child == nullptr) return;
    const auto ended = [child] {
        return child->done && child->done->load(std::memory_order_acquire);
    };
    // Give the channel thread up to about a second to deliver what is queued.
    for (uint32_t count = 0; count < 1000; ++count) {
        if (ended()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Then what is left is dropped, and the thread gets about another second to end: the caller
    // goes on to end the process, which must not happen while that thread still works.
    child->closer.close();
    for (uint32_t count = 0; count < 1000; ++count) {
        if (ended()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool SendToStateThread::state_thread_lost() {
    std::lock_guard lock(state_mutex_);
    channel::Sender<TrackingCommandEnum>* sender = state_.sender();
    return sender != nullptr && sender->is_disconnected();
}

void SendToStateThread::register_function(const NoTracking& proof, memory::FunctionId id,
                                          std::string filename, std::string function,
                                          memory::Linetable linetable) {
    try {
        try_send(proof, RegisterFunctionCommand{
                            .id = id,
                            .filename = std::move(filename),
                            .function = std::move(function),
                            .linetable = std::move(linetable),
                        });
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // Commands would name a function the state thread never learnt of.
        profiling_broken_.set_broken();
    }
}

void SendToStateThread::register_callstack(const NoTracking& proof,
                                           memory::CallstackFingerprint fingerprint,
                                           memory::Callstack callstack) {
    try {
        try_send(proof, RegisterCallstackCommand{
                            .fingerprint = fingerprint,
                            .callstack = std::move(callstack),
                        });
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // Commands would name a call stack the state thread never learnt of.
        profiling_broken_.set_broken();
    }
}

void SendToStateThread::reset(const NoTracking& proof) {
    try {
        try_send(proof, ResetCommand{});
    } catch (...) {
    }
}

namespace {

// `handle.wait_for_recv` with the interpreter lock released (the state thread may need it to
// answer). The lock is taken back before a failure of the wait goes on, so that the taking back,
// which ends the thread by forced unwind when the interpreter finalises meanwhile, never happens
// while another exception propagates.
template <class T>
std::optional<T> wait_without_interpreter_lock(SendToStateThread& handle,
                                               channel::OneshotReceiver<T>& receiver,
                                               uint64_t longest_wait_ms,
                                               const std::function<bool()>& stop_waiting = {}) {
    std::optional<T> reply;
    std::exception_ptr failure;
    {
        const ReleasedInterpreterLock released;
        try {
            reply = handle.wait_for_recv(receiver, longest_wait_ms, stop_waiting);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    return reply;
}

}  // namespace

void SendToStateThread::dump(const NoTracking& proof, std::unique_ptr<ReportJob> job,
                             const std::function<bool()>& stop_waiting) {
    try {
        tracker::failpoint("dump_svgs");
        auto [sender, receiver] = channel::oneshot<DumpDone>();
        if (try_send(proof,
                     DumpCommand{.current_job = std::move(job), .sender = std::move(sender)})) {
            bool stopped = false;
            const std::function<bool()> stop = [&] {
                stopped = stop_waiting && stop_waiting();
                return stopped;
            };
            // The state thread takes the interpreter lock while it writes the report.
            (void)wait_without_interpreter_lock(*this, receiver, DUMP_LONGEST_WAIT_MS, stop);
            if (stopped) {
                // The state thread still says when the report step is done; that nobody waits
                // for it any more is no failure, so its message finds a receiver that is left
                // to the end of the process (one small object per such job).
                (void)new channel::OneshotReceiver<DumpDone>(std::move(receiver));
            }
        }
    } catch (abi::__forced_unwind&) {
        throw;  // the thread ends (the interpreter finalises): let it
    } catch (...) {
    }
}

std::optional<AllocatedMemory> SendToStateThread::get_current_allocated_memory(
    const NoTracking& proof) {
    auto [sender, receiver] = channel::oneshot<AllocatedMemory>();
    if (!try_send(proof, GetCurrentAllocatedMemoryCommand{.sender = std::move(sender)})) {
        return std::nullopt;
    }
    return wait_without_interpreter_lock(*this, receiver, MEMORY_QUERY_LONGEST_WAIT_MS);
}

// ---------------------------------------------------------------------------------------------
// The interpreter lock around waits. The interpreter's functions are looked up at run time, so
// that this also behaves in a process without an interpreter (it then does nothing).

ReleasedInterpreterLock::ReleasedInterpreterLock() {
    const InterpreterFunctions python = InterpreterFunctions::look_up();
    if (!python.can_release_lock()) return;
    if (python.is_initialized() == 0) return;
    if (python.gil_check() == 0) return;
    // PyGILState_Check answers yes when its check is switched off; make sure that this thread's
    // own state is the one holding the lock before giving it up.
    PyThreadState* current = python.current_thread_state();
    if (current == nullptr || current != python.this_thread_state()) return;
    restore_ = reinterpret_cast<void*>(python.restore_thread);
    saved_thread_state_ = python.save_thread();
}

ReleasedInterpreterLock::~ReleasedInterpreterLock() noexcept(false) {
    if (saved_thread_state_ == nullptr) return;
    reinterpret_cast<void (*)(PyThreadState*)>(restore_)(
        static_cast<PyThreadState*>(saved_thread_state_));
}

}  // namespace quorvex::tracker
