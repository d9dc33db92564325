#pragma once

// The state thread and the process-wide handle that sends commands to it.
//
// All memory-tracking state of a process tree is owned by one thread of the first profiled
// process, the state thread. Every other thread reports by sending commands through
// `UPDATE_STATE`. In the first process the handle feeds the state thread's unbounded channel; in
// a forked child it feeds the child's own channel, which the child's channel thread forwards to
// the first process (bounded by the size of what it holds, tracker/child_channel.h). A send
// appends to the queue under one short lock and never waits for the state thread.
//
// Every sending operation takes the caller's prevent-tracking guard as proof that nothing it
// allocates (the queue's growth, the command's contents) can be recorded and re-enter it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "allocator/thread_state.h"
#include "configuration/configuration.h"
#include "memory/callstack.h"
#include "memory/callstack_fingerprint.h"
#include "memory/linetable.h"
#include "tracker/broken_state.h"
#include "util/adaptive_mutex.h"
#include "util/channel.h"
#include "util/safe_lazy.h"

namespace quorvex::tracker {

using allocator::NoTracking;

class TrackingCommandEnum;  // tracker/commands.h
struct AllocatedMemory;     // tracker/commands.h
class ReportJob;            // tracker/commands.h: the job's one operation a dump needs
}  // namespace quorvex::tracker

namespace quorvex::tracker {
struct ChildChannel;  // tracker/child_channel.h
class ChildSends;     // tracker/child_channel.h
}  // namespace quorvex::tracker

namespace quorvex::tracker {

// The address that the "No IPC sender" message asks users to write to.
inline constexpr std::string_view BUG_REPORT_ADDRESS = "quorvex-bugs@localhost.invalid";

// Where the handle stands: not started yet, running (holding the sending end of the command
// channel), or stopped for good after an abort or a shutdown.
class StateThread {
  public:
    struct NotStarted {};
    struct Running {
        channel::Sender<TrackingCommandEnum> sender;
        // The channel is a child's queue to its channel thread, not the state thread's own.
        bool child = false;
        // A child's: what it keeps of its sends (tracker/child_channel.h).
        ChildSends* sends = nullptr;
    };
    struct Stopped {};

    StateThread() = default;

    bool is_not_started() const { return std::holds_alternative<NotStarted>(state_); }
    bool is_running() const { return std::holds_alternative<Running>(state_); }
    bool is_stopped() const { return std::holds_alternative<Stopped>(state_); }
    // The sending end while running, otherwise null.
    channel::Sender<TrackingCommandEnum>* sender() {
        Running* running = std::get_if<Running>(&state_);
        return running == nullptr ? nullptr : &running->sender;
    }

    // True while running on a child's queue.
    bool is_child() const {
        const Running* running = std::get_if<Running>(&state_);
        return running != nullptr && running->child;
    }

    // What a child keeps of its sends, while running on a child's queue; otherwise null.
    ChildSends* child_sends() {
        Running* running = std::get_if<Running>(&state_);
        return running == nullptr ? nullptr : running->sends;
    }

    void set_running(channel::Sender<TrackingCommandEnum> sender, bool child = false,
                     ChildSends* sends = nullptr) {
        state_.emplace<Running>(Running{std::move(sender), child, sends});
    }
    // Drops the sending end, if any.
    void set_stopped() { state_.emplace<Stopped>(); }

  private:
    std::variant<NotStarted, Running, Stopped> state_;
};

class SendToStateThread {
  public:
    explicit SendToStateThread(tracker::ProfilingBroken& profiling_broken)
        : profiling_broken_(profiling_broken) {}
    SendToStateThread(const SendToStateThread&) = delete;
    SendToStateThread& operator=(const SendToStateThread&) = delete;

    // Without a child channel (a parent), creates the command channel and starts the state
    // thread; with one (a child), takes the sending end that the channel holds. Does nothing
    // unless not started yet.
    void start_thread(bool trace, tracker::ChildChannel* child, const NoTracking& proof);
    // The same for a process of this configuration: a child uses the process's CHILD_CHANNEL.
    void start_thread(const configuration::Configuration& configuration, const NoTracking& proof);

    // A clone of the command channel's sending end while running; otherwise a sending end of a
    // channel whose receiver is already gone, on which every send fails.
    channel::Sender<TrackingCommandEnum> get_sender();

    // True while the state is running.
    bool is_tracking();

    void register_function(const NoTracking& proof, memory::FunctionId id, std::string filename,
                           std::string function, memory::Linetable linetable);
    void register_callstack(const NoTracking& proof, memory::CallstackFingerprint fingerprint,
                            memory::Callstack callstack);
    // Starts a new job's tracking from zero.
    void reset(const NoTracking& proof);
    // Has the state thread generate and upload the job's report, and waits for that (with the
    // interpreter lock released) for a little over 300 s at most. `stop_waiting`, when given, is
    // asked between the wait's 10 ms steps (without the interpreter lock) and ends the wait when
    // it answers true.
    void dump(const NoTracking& proof, std::unique_ptr<ReportJob> job,
              const std::function<bool()>& stop_waiting = {});
    // The tracked bytes at the peak and now, or nothing when the state thread does not answer
    // within a little over 10 s (or is not running). Panics reach the caller.
    std::optional<AllocatedMemory> get_current_allocated_memory(const NoTracking& proof);
    // Marks profiling broken, stops tracking on the calling thread for good and stops the handle.
    void abort_profiling();
    // Stops the handle; in a child, then waits (at most about a second) until the channel thread
    // reports that its queued commands have gone out. If it has not by then, the queue is closed
    // (what is left of it is dropped) and the channel thread gets about another second to end,
    // so that the process does not go on to exit while that thread still works.
    void shutdown();
    // The same, with the child's channel given (none in a parent) rather than found through
    // CONFIGURATION.
    void shutdown(const tracker::ChildChannel* child);

    // Sends the command while running; drops it silently in any other state. False only when
    // the send failed (the state thread is gone), which is logged and aborts profiling.
    //
    // In a child the queue leads to the channel thread, and a failed send means that this child
    // is not to be tracked any more: its connection has ended, failed or was refused (the queue
    // is then closed and the channel thread has said why, if there is anything to say), or the
    // queue has reached its bound (this says so, once, and closes the queue). Profiling stops
    // then as after an abort, without the error line.
    bool try_send(const NoTracking& proof, TrackingCommandEnum command);

    // Longest waits of the two requests, in milliseconds.
    static constexpr uint64_t DUMP_LONGEST_WAIT_MS = 300000;
    static constexpr uint64_t MEMORY_QUERY_LONGEST_WAIT_MS = 10000;

    // While commands come, the state thread wakes at least this often to apply recording
    // commands, which are sent without waking it, and at once when this many commands are queued
    // or a command arrives that someone waits for. After one interval without any command it
    // sleeps until the next one wakes it.
    static constexpr std::chrono::milliseconds STATE_THREAD_POLL_INTERVAL{10};
    static constexpr size_t STATE_THREAD_WAKE_BACKLOG = 256;

    // Waits for a reply in steps of 10 ms, at most (longest_wait_ms / 10) + 1 empty steps.
    // Before each step checks that the state thread still exists (aborting profiling when it
    // is gone). Nothing when the reply's sending end was dropped unanswered, or when
    // `stop_waiting` (asked after each empty step, when given) answers true.
    template <class T>
    std::optional<T> wait_for_recv(channel::OneshotReceiver<T>& receiver, uint64_t longest_wait_ms,
                                   const std::function<bool()>& stop_waiting = {});

    tracker::ProfilingBroken& profiling_broken() const { return profiling_broken_; }

  private:
    // True when the state is running and the command channel's receiver is gone.
    bool state_thread_lost();
    // The end of tracking in a child whose queue refused a command; see try_send.
    void stop_child(bool over_bound);

    tracker::ProfilingBroken& profiling_broken_;
    // Every sampled allocation of every tracking thread takes it, briefly: it spins before it
    // sleeps.
    AdaptiveMutex state_mutex_;
    StateThread state_;
};

template <class T>
std::optional<T> SendToStateThread::wait_for_recv(channel::OneshotReceiver<T>& receiver,
                                                  uint64_t longest_wait_ms,
                                                  const std::function<bool()>& stop_waiting) {
    tracker::failpoint("wait_for_recv");
    uint64_t waited = 0;
    for (;;) {
        if (state_thread_lost()) {
            abort_profiling();
            return std::nullopt;
        }
        auto reply = receiver.receive_for(std::chrono::milliseconds(10));
        if (reply) return std::move(*reply);
        // Dropped unanswered: the command never went out, or the state thread dropped it.
        if (reply.error() == channel::RecvTimeoutError::Disconnected) return std::nullopt;
        // The steps are counted, not the wall time.
        waited = waited > UINT64_MAX - 10 ? UINT64_MAX : waited + 10;
        if (waited > longest_wait_ms) return std::nullopt;
        if (stop_waiting && stop_waiting()) return std::nullopt;
    }
}

// The state thread's body: runs every command received, in order, until every sending end is
// gone. `trace` prints each command's debug text to standard output first.
void run_parent_state_thread(channel::Receiver<TrackingCommandEnum> receiver, bool trace);

// Releases the interpreter lock for the lifetime of the value when the interpreter is
// initialised and the calling thread holds the lock; otherwise does nothing.
//
// Taking the lock back ends the calling thread when the interpreter has begun to finalise
// meanwhile (CPython unwinds it with a forced unwind): the destructor lets that unwind out, so it
// is not noexcept, and it must not run while another exception propagates (the unwind would
// then end the process).
class [[nodiscard]] ReleasedInterpreterLock {
  public:
    ReleasedInterpreterLock();
    ~ReleasedInterpreterLock() noexcept(false);
    ReleasedInterpreterLock(const ReleasedInterpreterLock&) = delete;
    ReleasedInterpreterLock& operator=(const ReleasedInterpreterLock&) = delete;

  private:
    void* saved_thread_state_ = nullptr;
    // PyEval_RestoreThread, when the lock was released.
    void* restore_ = nullptr;
};

// The process-wide sending handle; a forked child puts it back and starts from not started.
QUORVEX_DECLARE_SAFE_LAZY_STATIC(SendToStateThread, UPDATE_STATE);

}  // namespace quorvex::tracker
