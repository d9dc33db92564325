#pragma once

// Which shared library started each thread.
//
// Every thread created through the interposed `pthread_create` starts in `pthread_main_shim`,
// which records the library that holds the thread's start function as a pseudo Python function:
// the library's file name with the function name "non-python-thread" and first line 0. The
// sampler counts a process's native threads per starting library from that record, and the
// memory hooks use it as the one-frame call stack of allocations made outside Python on such a
// thread. The shim is also where tracking is switched on for new threads, and only when the state
// thread runs: a thread created earlier never tracks.
//
// The profiler's own threads get no identifier at all: they are not counted, and their pseudo
// call stack is empty. They are the threads started from a function of this library, and the
// threads those start from a library registered as working for them (util/own_thread_libraries.h:
// the HTTP client's). They never track, their blocks come from the own heap (allocator/own_heap.h),
// and they get a small stack (OWN_THREAD_STACK_BYTES). A thread that an own thread starts from
// any other library is the program's.
// Threads that did not start through the shim (the main thread, threads that existed before the
// library was loaded) keep the unidentified function.

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "linux/threads.h"
#include "memory/callstack.h"
#include "util/safe_lazy.h"

namespace quorvex::threads {

using linux::ThreadId;
using memory::Callstack;
using memory::FunctionId;

// The pseudo function name of a thread started outside Python.
inline constexpr std::string_view NON_PYTHON_THREAD = "non-python-thread";

using PthreadCreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// The stack of the profiler's own threads when their creator asks for none in particular (no
// attributes), in place of the process's default (8 MiB, reserved per thread). Their deepest use
// measured is some 32 KiB (a report, an upload with name resolution); the margin is for
// getaddrinfo and its name-service modules, for libcurl, and for the interpreter, which runs a
// little Python on the state thread.
inline constexpr size_t OWN_THREAD_STACK_BYTES = 512 * 1024;

// The next `pthread_create` after this library, looked up once (it survives fork). Panics with
// "Failed to load pthread_create()" when the dynamic linker finds none.
PthreadCreateFunction REAL_PTHREAD_CREATE();

// What the hook hands to the new thread's shim; the new thread owns it once it starts.
struct PthreadMainData {
    void* (*start_routine)(void*) = nullptr;
    void* arg = nullptr;
    // None when the start function lies in this library itself.
    std::optional<FunctionId> function_id;
    // The start function lies in an OpenBLAS library: the thread never records.
    bool never_track = false;
    // One of the profiler's own threads: started from a function of this library, or by another
    // own thread from a library registered as working for it (a resolver thread of the
    // report-service client). It never tracks, and its blocks come from the own heap.
    bool own = false;

    static std::unique_ptr<PthreadMainData> wrap(void* (*start_routine)(void*), void* arg,
                                                 std::optional<FunctionId> function_id,
                                                 bool never_track, bool own = false);
};

// The calling thread's starting library: the unidentified function until the shim sets it.
// Constant-initialised, trivially destructible, in the initial-exec TLS block: readable at every
// point of a thread's life, also inside the allocator.
extern constinit thread_local std::optional<FunctionId> THIS_THREAD_LIBRARY
    [[gnu::tls_model("initial-exec")]];

// Kernel thread id -> starting library of every thread started through the shim. A later
// thread with a reused kernel id replaces the entry. An entry is marked ended when its thread
// leaves its start routine, and removed (forget_ended_threads) once the kernel no longer knows
// the thread: the table holds the threads that run, however many have run before.
struct ThreadLibraryTable {
    struct Entry {
        std::optional<FunctionId> library;
        // The thread has left its start routine (returned, exited or was cancelled).
        bool ended = false;
        // Tells this entry from a later one under the same kernel id.
        uint64_t generation = 0;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    std::mutex mutex;
    std::unordered_map<ThreadId, Entry> libraries;
    uint64_t entries_made = 0;
    // Threads being created through the hook that have no entry yet: counted before the thread
    // exists, uncounted once its shim has made its entry (or the creation failed). A thread that
    // the kernel lists but the table does not know is one of these while the count is not 0.
    // Outside the mutex: the hook must not take it (the state thread's starter calls the hook
    // holding the state-thread sender's lock, which a sampled allocation inside the mutex takes).
    std::atomic<size_t> starting{0};
};

inline ThreadLibraryTable make_thread_library_table() { return ThreadLibraryTable{}; }

// Rebuilt empty in a child forked without exec.
QUORVEX_DECLARE_SAFE_LAZY_STATIC(ThreadLibraryTable, THREAD_LIBRARIES);

// The file name (as loaded) of the object that contains `address`, as UTF-8 text with invalid
// bytes replaced; nothing when the dynamic linker knows no object there.
std::optional<std::string> get_library_name(const void* address);

// The interposed pthread_create's work once profiling is known not to be broken: in a process
// that runs the supported interpreter, registers the starting library and starts the thread in
// the shim; anywhere else, only calls the real function. Returns the
// real function's result; on failure the record is released here. May panic (a failpoint or
// assertion reached through the registration); the caller catches.
int create_thread_with_shim(pthread_t* thread, const pthread_attr_t* attributes,
                            void* (*start_routine)(void*), void* arg);

// The new thread's start routine: `data` is the PthreadMainData that the hook made.
extern "C" void* pthread_main_shim(void* data);

// The calling thread's THIS_THREAD_LIBRARY.
std::optional<FunctionId> get_current_thread_function_id() noexcept;

// The one-frame pseudo call stack (the starting library at line 0) of the calling thread; none
// for a thread that this library started.
std::optional<Callstack> get_current_thread_callstack();

// A copy of the thread-library table for one sampling pass. Take it after reading which threads
// the kernel lists: a thread listed then was either in the table or still starting.
class NativeThreadsIdentifier {
  public:
    static NativeThreadsIdentifier create();

    // The starting library of a thread in the snapshot, or none for one of the profiler's own
    // threads (not counted). A thread missing from it is either starting (its shim has not yet
    // made its entry: none, as its library is not known yet) or was never started through the
    // shim (the unidentified function); which one, the count of starting threads tells.
    std::optional<FunctionId> get_function_id(ThreadId tid) const;

  private:
    std::unordered_map<ThreadId, ThreadLibraryTable::Entry> libraries_;
    size_t starting_ = 0;
};

// Removes the entries of threads that have ended and that the kernel no longer knows. The
// sampler calls it after taking its snapshot, which keeps them for the threads its pass saw
// still exiting; a thread the kernel no longer knows is never seen again.
void forget_ended_threads();

// Forces REAL_PTHREAD_CREATE to be resolved, panicking when it cannot be.
void startup_environment_check();

// THIS_THREAD_LIBRARY back to the unidentified function (the child after fork).
void reinitialize_THIS_THREAD_LIBRARY() noexcept;

}  // namespace quorvex::threads
