#pragma once

// The descriptors of the channel between processes (the first process's listener, its epoll
// instance and accepted connections; a child's connection), known by identity, not by number.
//
// The program may close or replace any descriptor (a daemon closes all it did not open; `dup2`
// puts a file where a number was) and reuse the number. So each is remembered with what it is (a
// socket by device and inode; the epoll instance by a socket of ours registered in it) and checked
// before every read, write, wait or close: one that no longer matches is the program's and is
// left alone.
//
// The check and the use are two system calls, and no call takes a descriptor "only if it still
// is this file". What keeps the gap between them narrow: every descriptor sits far above the
// program's numbers (util/fd.h, descriptor_floor), so the program's open(), socket() or
// accept() reuses a number of ours only once it holds every number below; and the uses are
// socket calls (send, recv, accept4, epoll_ctl on the probe), which the kernel refuses
// (ENOTSOCK, EINVAL) on a file the program put there, so no frame of ours lands in a file.
// What is left: the program's dup2() aimed at our very number, of a socket of its own, between
// our check and our send (the frame goes to its socket) or our close (its descriptor is closed).
// Only a descriptor table that the program does not share (unshare(CLONE_FILES) for the
// channel's threads) would close that gap.
//
// A forked child inherits the parent's descriptors but none of the threads that use them, so it
// closes them before its program continues, each only after the same check.
//
// The table is a fixed array in static storage behind one lock: descriptors are made, entered,
// removed and closed under it, and a fork waits for it (util/fork_handlers.h), so a child never
// inherits one the table does not hold. The child reads it without a lock or an allocation.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "util/error.h"
#include "util/fd.h"

namespace quorvex::ipc {

// The most descriptors the channel holds at once in one process (the first process holds one
// per connected child). Beyond it a new connection is refused.
inline constexpr size_t DESCRIPTOR_CAPACITY = 16384;

// What a descriptor of the channel is, beyond its number.
struct DescriptorIdentity {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    // For an epoll instance: a socket of ours registered in it for reading, with `probe_data`.
    // An instance that holds that registration is ours; no other one can hold it.
    int probe_fd = -1;
    dev_t probe_dev = 0;
    ino_t probe_ino = 0;
    uint64_t probe_data = 0;
};

// Whether the number still holds the object: a socket's device and inode; for an epoll
// instance, the probe socket's, and the instance holds the probe's registration (checked by
// re-registering it as it is, which changes nothing). Keeps errno.
bool still_holds(const DescriptorIdentity& identity) noexcept;

// One descriptor of the channel, entered in the table while this owns it. Dropping it removes
// it from the table and closes it, but only if the number still holds the object: otherwise the
// number is the program's now and is left alone.
class OwnFd {
  public:
    OwnFd() = default;
    OwnFd(OwnFd&& other) noexcept : identity_(std::exchange(other.identity_, {})) {}
    OwnFd& operator=(OwnFd&& other) noexcept;
    OwnFd(const OwnFd&) = delete;
    OwnFd& operator=(const OwnFd&) = delete;
    ~OwnFd() { close(); }

    int get() const noexcept { return identity_.fd; }
    explicit operator bool() const noexcept { return identity_.fd >= 0; }
    const DescriptorIdentity& identity() const noexcept { return identity_; }

    // Whether the number still holds the object made (see still_holds).
    bool is_ours() const noexcept { return identity_.fd >= 0 && still_holds(identity_); }

    // Removes it from the table and closes it if it is still ours; either way this no longer
    // owns a descriptor.
    void close() noexcept;

  private:
    friend Result<OwnFd> make_own_fd(int (*make)(void*), void* context);
    friend Result<OwnFd> make_own_epoll(const OwnFd& probe, uint64_t probe_data);
    explicit OwnFd(const DescriptorIdentity& identity) : identity_(identity) {}

    DescriptorIdentity identity_;
};

// Makes a descriptor with `make(context)` (a socket, an accepted connection; -1 with errno on
// failure) while holding the table's lock, and enters it. Its errno on failure; a full table
// closes the new descriptor again and fails with EMFILE.
Result<OwnFd> make_own_fd(int (*make)(void*), void* context);

template <class Make>
Result<OwnFd> make_own(Make make) {
    return make_own_fd([](void* context) { return (*static_cast<Make*>(context))(); }, &make);
}

// An epoll instance (close-on-exec) that holds `probe` for reading, with `probe_data`, from the
// start; entered in the table as known by that registration. `probe` must stay registered, as
// it is, for as long as the instance lives.
Result<OwnFd> make_own_epoll(const OwnFd& probe, uint64_t probe_data);

// Enters a descriptor made elsewhere (a connected pair of sockets made by a test). A fork
// between its making and this call would copy it unknown: the channel's own descriptors are
// made through make_own.
Result<OwnFd> adopt_descriptor(UniqueFd fd);

// The number of descriptors in the table.
size_t descriptor_count() noexcept;

// What a child forked without exec did with the descriptors its parent's table held.
struct InheritedDescriptors {
    // Closed: they were still the parent's channel.
    size_t closed = 0;
    // Left alone: their numbers no longer held what the parent had made (the program closed or
    // replaced them before the fork).
    size_t replaced = 0;
};

// In a child forked without exec, in its only thread, before anything of the profiler opens a
// descriptor: closes each descriptor of the parent's table that still holds what the parent
// made, leaves the others, and empties the table. No allocation, no lock.
InheritedDescriptors close_inherited_descriptors() noexcept;

// Following child processes stops for good in this process, and in the processes it forks from
// now on (they inherit the state): the program closed or replaced a descriptor of the channel.
// Writes `what_happened` (one line) to standard error the first time. Safe from any thread.
void stop_following(std::string_view what_happened) noexcept;
// The same, without a word: another process has said it (a child of a process whose channel was
// gone at the fork).
void stop_following_quietly() noexcept;
bool following_stopped() noexcept;

// An error for a descriptor of the channel that the program closed or replaced: EBADF.
Error descriptor_gone();
// Whether `error` is descriptor_gone(), or what a system call says when the program closed or
// replaced a descriptor of ours under it (EBADF, ENOTSOCK).
bool is_descriptor_gone(const Error& error);

}  // namespace quorvex::ipc
