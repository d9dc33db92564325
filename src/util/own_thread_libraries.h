#pragma once

// The shared libraries besides this one whose threads are the profiler's when one of the
// profiler's own threads starts them.
//
// The report-service client loads its HTTP library at run time, and that library may start a
// thread of its own (to resolve a host name) while it works for the profiler: that thread is one
// of the profiler's too (it never tracks, its blocks come from the own heap). Any other thread
// that an own thread happens to start is the program's: the state thread runs a little of the
// program's Python (its logging handlers), which may start threads of the program.
//
// The libraries are known by the address at which the dynamic linker loaded them, registered
// once and never forgotten (the HTTP library is never unloaded).

namespace quorvex {

// Registers the loaded object that holds `address` (a function of the library). False when no
// object holds it or the few places are taken.
bool register_own_thread_library(const void* address) noexcept;

// Whether `address` (a thread's start routine) lies in a registered library.
bool in_own_thread_library(const void* address) noexcept;

}  // namespace quorvex
