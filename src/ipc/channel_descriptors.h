#pragma once

// The descriptors of the channel between processes (the first process's listener and accepted
// connections, a child's connection, the reactors of the channel threads' event loops), known
// to the code that forks.
//
// A process forked without exec inherits every descriptor of its parent, but none of the threads
// that use the channel's: left open, they pile up (every child would hold every connection its
// parent had accepted, up to the program's own descriptor limit) and keep connections alive after
// their owners have gone. Such a child closes them before its program continues. The objects that
// own them in the parent are abandoned in the child, never destroyed there: their destructors
// would reach into the reactor that the child shares with its parent (an epoll instance is shared
// across fork), so only the raw descriptors are closed.
//
// The set is one flag per descriptor number in static storage, so the child reads it without a
// lock or an allocation whatever the parent's threads were doing at the fork. A descriptor is
// remembered right after its owner takes it and forgotten right before its owner closes it, never
// the other way round: a number the set holds is always open and the channel's, so the child
// never closes a descriptor of the program. Descriptors numbered from DESCRIPTOR_SLOTS on are not
// remembered (a child keeps them; like every descriptor of the profiler they are close-on-exec).

#include <cstddef>

namespace quorvex::ipc {

inline constexpr int DESCRIPTOR_SLOTS = 1 << 16;

// Remembers `fd` as the channel's. Negative or too large numbers are ignored.
void remember_descriptor(int fd) noexcept;
// Forgets `fd`; call it before closing it.
void forget_descriptor(int fd) noexcept;
bool is_remembered(int fd) noexcept;

// In a child forked without exec, before anything else of the profiler opens a descriptor:
// closes every remembered descriptor (they are its parent's) and forgets them all. Returns how
// many it closed. No allocation, no lock.
size_t close_inherited_descriptors() noexcept;

}  // namespace quorvex::ipc
