#include "threads/native_thread.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "allocator/own_heap.h"
#include "allocator/thread_state.h"
#include "python/function_id.h"
#include "python/linetable.h"
#include "tracker/state_thread.h"
#include "util/interpreter_functions.h"
#include "util/own_thread_libraries.h"
#include "util/panic.h"
#include "util/utf8.h"

namespace quorvex::threads {

using allocator::NoTracking;
using allocator::prevent_tracking;
using memory::CallSiteId;
using memory::LineNumberInfo;

constinit thread_local std::optional<FunctionId> THIS_THREAD_LIBRARY
    [[gnu::tls_model("initial-exec")]]{FunctionId::UNKNOWN};

QUORVEX_DEFINE_SAFE_LAZY_STATIC(ThreadLibraryTable, THREAD_LIBRARIES, make_thread_library_table);

namespace {

// Resolved on first use by whichever thread gets there; racing threads store the same value.
constinit std::atomic<PthreadCreateFunction> NEXT_PTHREAD_CREATE{nullptr};

bool is_openblas(const std::optional<std::string>& library) {
    return library && (library->find("libopenblas") != std::string::npos ||
                       library->find("libscipy_openblas") != std::string::npos);
}

}  // namespace

PthreadCreateFunction REAL_PTHREAD_CREATE() {
    PthreadCreateFunction function = NEXT_PTHREAD_CREATE.load(std::memory_order_acquire);
    if (function != nullptr) [[likely]]
        return function;
    void* symbol = ::dlsym(RTLD_NEXT, "pthread_create");
    if (symbol == nullptr) {
        NoTracking no_tracking = prevent_tracking();
        panic("Failed to load pthread_create()");
    }
    function = reinterpret_cast<PthreadCreateFunction>(symbol);
    NEXT_PTHREAD_CREATE.store(function, std::memory_order_release);
    return function;
}

std::unique_ptr<PthreadMainData> PthreadMainData::wrap(void* (*start_routine)(void*), void* arg,
                                                       std::optional<FunctionId> function_id,
                                                       bool never_track, bool own) {
    return std::make_unique<PthreadMainData>(
        PthreadMainData{start_routine, arg, function_id, never_track, own});
}

std::optional<std::string> get_library_name(const void* address) {
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return std::nullopt;
    return utf8_lossy(info.dli_fname);
}

int create_thread_with_shim(pthread_t* thread, const pthread_attr_t* attributes,
                            void* (*start_routine)(void*), void* arg) {
    // Only a process that runs the interpreter this library is built for is profiled: anywhere
    // else threads start exactly as without the library, and nothing is registered.
    if (!runs_supported_interpreter()) {
        return REAL_PTHREAD_CREATE()(thread, attributes, start_routine, arg);
    }
    // The preparation may make system calls; the real function sees the caller's errno and
    // leaves it as it would without this library.
    const int caller_errno = errno;
    // Held until the thread exists: nothing allocated or mapped here (the new thread's stack
    // included) is recorded.
    NoTracking no_tracking = prevent_tracking();

    const std::optional<std::string> this_library =
        get_library_name(reinterpret_cast<const void*>(&pthread_main_shim));
    std::optional<std::string> start_library =
        get_library_name(reinterpret_cast<const void*>(start_routine));
    const bool never_track = is_openblas(start_library);

    // Started from this library, or by one of its threads from a library that works for it (the
    // HTTP client's resolver thread); a thread that an own thread starts from anywhere else (a
    // logging handler of the program run on the state thread) is the program's.
    const bool own = start_library == this_library ||
                     (allocator::is_own_thread() &&
                      in_own_thread_library(reinterpret_cast<const void*>(start_routine)));

    // The program's threads are counted under their starting library; the profiler's are not
    // counted at all.
    std::optional<FunctionId> function_id;
    if (!own) {
        function_id = python::calculate_and_register_function_id(
            no_tracking, start_library ? std::move(*start_library) : std::string("Unknown"),
            std::string(NON_PYTHON_THREAD), 0, memory::Linetable{});
    }

    // Created here, inside the guard, so that the shim's first insertion does not build it.
    ThreadLibraryTable& table = THREAD_LIBRARIES.get();
    std::unique_ptr<PthreadMainData> data =
        PthreadMainData::wrap(start_routine, arg, function_id, never_track, own);

    const PthreadCreateFunction real_pthread_create = REAL_PTHREAD_CREATE();
    // Counted before the thread can exist, so that a sampler that finds it listed by the kernel
    // before its shim has made its entry knows it is starting (and not of unknown origin).
    table.starting.fetch_add(1);
    // The profiler's own thread gets a small stack when its creator left the choice to the
    // system. If the system refuses it (a program whose static thread-local storage is larger
    // than the stack), the default one.
    int result = EINVAL;
    if (own && attributes == nullptr) {
        pthread_attr_t small_stack;
        if (::pthread_attr_init(&small_stack) == 0) {
            if (::pthread_attr_setstacksize(&small_stack, OWN_THREAD_STACK_BYTES) == 0) {
                errno = caller_errno;
                result = real_pthread_create(thread, &small_stack, pthread_main_shim, data.get());
            }
            ::pthread_attr_destroy(&small_stack);
        }
    }
    if (result == EINVAL) {
        errno = caller_errno;
        result = real_pthread_create(thread, attributes, pthread_main_shim, data.get());
    }
    // On success the new thread owns the record (and its shim uncounts it); otherwise it is
    // released here.
    if (result == 0) {
        (void)data.release();
    } else {
        table.starting.fetch_sub(1);
    }
    return result;
}

namespace {

// Marks the thread's entry ended when the shim is left, by a return or by the unwinding of a
// thread exit or cancellation.
struct EndOfThread {
    explicit EndOfThread(ThreadLibraryTable& table) : table(table), tid(linux::gettid()) {}
    EndOfThread(const EndOfThread&) = delete;
    EndOfThread& operator=(const EndOfThread&) = delete;
    ~EndOfThread() {
        if (generation == 0) return;  // no entry was made
        try {
            std::lock_guard lock(table.mutex);
            auto found = table.libraries.find(tid);
            if (found != table.libraries.end() && found->second.generation == generation) {
                found->second.ended = true;
            }
        } catch (...) {
            // The entry stays; only the table's bound suffers.
        }
    }

    ThreadLibraryTable& table;
    const ThreadId tid;
    uint64_t generation = 0;
};

}  // namespace

// Not noexcept: thread exit and cancellation unwind through here (and release the record).
extern "C" void* pthread_main_shim(void* raw) {
    allocator::initialize_thread_local();
    // Before anything allocates on this thread.
    if (static_cast<PthreadMainData*>(raw)->own) allocator::mark_own_thread();
    // The hook made the table and counted this thread as starting; it stops counting once the
    // thread has its entry, or has given up making it. Declared before the record, so that the
    // entry is marked ended after the record is released.
    ThreadLibraryTable& table = THREAD_LIBRARIES.get();
    EndOfThread end_of_thread(table);
    std::unique_ptr<PthreadMainData> data(static_cast<PthreadMainData*>(raw));
    bool counted_as_starting = true;
    try {
        // The profiler's own threads never track: what they allocate is the profiler's.
        if (!data->own && tracker::UPDATE_STATE->is_tracking()) {
            allocator::enable_tracking_on_thread_start();
        }
        THIS_THREAD_LIBRARY = data->function_id;
        {
            // No guard: on a tracking thread this insertion's allocation counts like any other,
            // and a sample made here is charged to the thread's own pseudo function.
            std::lock_guard lock(table.mutex);
            end_of_thread.generation = ++table.entries_made;
            table.libraries.insert_or_assign(
                end_of_thread.tid,
                ThreadLibraryTable::Entry{data->function_id, false, end_of_thread.generation});
        }
        // After the entry is made: a sampler that finds the count without this thread finds the
        // entry too (it reads the count before it copies the table).
        table.starting.fetch_sub(1);
        counted_as_starting = false;
        if (data->never_track) prevent_tracking().forever();
    } catch (abi::__forced_unwind&) {
        if (counted_as_starting) table.starting.fetch_sub(1);
        throw;  // cancellation: let it end the thread
    } catch (...) {
        // A panic here has already marked profiling broken; the thread runs regardless.
        if (counted_as_starting) table.starting.fetch_sub(1);
    }
    return data->start_routine(data->arg);
}

std::optional<FunctionId> get_current_thread_function_id() noexcept { return THIS_THREAD_LIBRARY; }

std::optional<Callstack> get_current_thread_callstack() {
    const std::optional<FunctionId> id = get_current_thread_function_id();
    if (!id) return std::nullopt;
    return Callstack::from_vec({CallSiteId(*id, LineNumberInfo::LineNumber(0))});
}

NativeThreadsIdentifier NativeThreadsIdentifier::create() {
    ThreadLibraryTable& table = THREAD_LIBRARIES.get();
    NativeThreadsIdentifier snapshot;
    // The count first: a thread still counted then may have its entry in the copy, but a thread
    // no longer counted then surely has (its shim made the entry before it stopped counting).
    snapshot.starting_ = table.starting.load();
    std::lock_guard lock(table.mutex);
    snapshot.libraries_ = table.libraries;
    return snapshot;
}

std::optional<FunctionId> NativeThreadsIdentifier::get_function_id(ThreadId tid) const {
    auto found = libraries_.find(tid);
    if (found != libraries_.end()) return found->second.library;
    if (starting_ != 0) return std::nullopt;
    return FunctionId::UNKNOWN;
}

void forget_ended_threads() {
    ThreadLibraryTable& table = THREAD_LIBRARIES.get();
    std::vector<std::pair<ThreadId, uint64_t>> ended;
    {
        std::lock_guard lock(table.mutex);
        for (const auto& [tid, entry] : table.libraries) {
            if (entry.ended) ended.emplace_back(tid, entry.generation);
        }
    }
    if (ended.empty()) return;
    // Outside the lock: one system call per thread, which the shims need not wait for.
    const pid_t pid = ::getpid();
    std::erase_if(ended, [pid](const std::pair<ThreadId, uint64_t>& entry) {
        const long result = ::syscall(SYS_tgkill, pid, static_cast<pid_t>(entry.first.value), 0);
        return !(result == -1 && errno == ESRCH);
    });
    std::lock_guard lock(table.mutex);
    for (const auto& [tid, generation] : ended) {
        // A new thread under the same id has its own entry, which stays.
        auto found = table.libraries.find(tid);
        if (found != table.libraries.end() && found->second.generation == generation) {
            table.libraries.erase(found);
        }
    }
}

void startup_environment_check() { (void)REAL_PTHREAD_CREATE(); }

void reinitialize_THIS_THREAD_LIBRARY() noexcept { THIS_THREAD_LIBRARY = FunctionId::UNKNOWN; }

}  // namespace quorvex::threads
