#pragma once

// In a child forked without exec, the profiler's own threads (the channel's threads) must not
// keep the process alive once the program's threads have all ended: the C library ends a process
// when its last thread ends, and without the profiler that would have been the program's last
// thread (a child forked from a thread other than the main one ends that way when that thread
// ends).

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvex::setup {

// A thread of the process, as the watcher below tells threads apart.
struct ThreadIdentity {
    pid_t tid = 0;
    // Tells a thread apart from a later one that reuses its id.
    uint64_t start_time = 0;
    bool operator==(const ThreadIdentity&) const = default;
};
// The threads of the process that have not ended (an ended main thread stays listed by the
// system until the process ends; it is left out); nothing when they cannot be listed.
std::optional<std::vector<ThreadIdentity>> live_threads();

// For a child forked on a thread other than the process's initial one, once the profiler's
// threads run in it (without them, nothing of the profiler keeps the process alive): starts a
// thread that looks now and then (from its own thread, never on the program's) for a thread of
// the program that has not ended, every thread but itself and the channel's (ipc/child.h) being
// the program's; once none is left, it lets the channel thread deliver what is queued, about a
// second at most, as the exit hook does, waits (about a second more at most) for that thread to
// have ended, and ends the process with exit(0), as the end of the last thread would have. (A
// child forked on the initial thread ends through the interpreter's exit, which needs no
// watcher.) The thread starts on the caller's processor and stays there until its first look
// (util/same_processor.h).
void watch_for_last_program_thread();

// Whether this child wants the watcher above once the profiler's threads start (a forked child
// asks before its initialisation starts them).
void ask_for_last_thread_watcher(bool asked);
// Starts the watcher if it was asked for and has not started yet. Called once the channel
// thread has started.
void start_last_thread_watcher_if_asked();

}  // namespace quorvex::setup
