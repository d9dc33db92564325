#include "tracker/broken_state.h"

#include <Python.h>
#include <fmt/format.h>
#include <pthread.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "allocator/own_heap.h"
#include "allocator/thread_state.h"
#include "util/environment.h"
#include "util/interpreter_functions.h"
#include "util/own_thread_signals.h"
#include "util/panic.h"

namespace quorvex::tracker {

using allocator::prevent_tracking;

constinit ProfilingBroken PROFILING_BROKEN;
constinit std::atomic<bool> PANIC_HANDLER_INITIALIZED{false};

namespace {

constinit std::atomic<uint32_t> RESTORE_THREADS_STARTED{0};

// Not noexcept: if the interpreter is finalising, PyGILState_Ensure ends this thread by forced
// unwinding, which a noexcept frame would turn into std::terminate.
void* restore_default_eval_function(void*) {
    prevent_tracking().forever();
    const _PyFrameEvalFunction default_eval = InterpreterFunctions::look_up().eval_frame_default;
    if (default_eval == nullptr) return nullptr;
    PyGILState_STATE gil = PyGILState_Ensure();
    _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Main(), default_eval);
    PyGILState_Release(gil);
    return nullptr;
}

}  // namespace

void ProfilingBroken::set_broken() noexcept {
    prevent_tracking().forever();
    // A load and then a store, not one exchange: two threads that break profiling at the same
    // moment may both get past here, and each restores the same default evaluator.
    if (broken_.load(std::memory_order_acquire)) return;
    broken_.store(true, std::memory_order_release);
    // The glibc blocks that the profiler's threads let go of were freed by the program's threads
    // as they reported, which they do no more.
    allocator::stop_deferring();
    schedule_reinstall_default_eval_function();
}

void schedule_reinstall_default_eval_function() noexcept {
    // The evaluator is ours to put back only where initialisation can have installed it; on
    // another interpreter (or with none) the functions that do it may not even exist.
    if (!runs_supported_interpreter()) return;
    const auto is_initialized = InterpreterFunctions::look_up().is_initialized;
    if (is_initialized == nullptr || is_initialized() == 0) return;

    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) return;
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    if (start_own_threads([&] {
            return ::pthread_create(&thread, &attributes, restore_default_eval_function, nullptr);
        }) == 0) {
        RESTORE_THREADS_STARTED.fetch_add(1, std::memory_order_relaxed);
    }
    ::pthread_attr_destroy(&attributes);
}

uint32_t restore_threads_started() noexcept {
    return RESTORE_THREADS_STARTED.load(std::memory_order_relaxed);
}

void install_panic_hook() {
    auto no_tracking = prevent_tracking();
    PanicHook previous = take_panic_hook();
    set_panic_hook([previous = std::move(previous)](const PanicInfo& info) {
        PROFILING_BROKEN.set_broken();
        if (previous) previous(info);
    });
    PANIC_HANDLER_INITIALIZED.store(true, std::memory_order_release);
}

#ifdef QUORVEX_ASSERTIONS

namespace {

struct FailpointSelection {
    std::optional<std::string> failpoint;
    std::optional<std::string> failpoint_preinit;
};

// Read on the first call and never again; leaked on purpose, like every process-wide object.
const FailpointSelection& selection() {
    static const FailpointSelection* selected = [] {
        auto no_tracking = prevent_tracking();
        return new FailpointSelection{read_environment_variable("QUORVEX_FAILPOINT"),
                                      read_environment_variable("QUORVEX_FAILPOINT_PREINIT")};
    }();
    return *selected;
}

}  // namespace

void failpoint(std::string_view name) {
    const FailpointSelection& selected = selection();
    bool fire = (selected.failpoint && PANIC_HANDLER_INITIALIZED.load(std::memory_order_acquire) &&
                 *selected.failpoint == name) ||
                (selected.failpoint_preinit && *selected.failpoint_preinit == name);
    if (fire) [[unlikely]] {
        auto no_tracking = prevent_tracking();
        panicf("Failpoint injected: {}", name);
    }
}

#endif

}  // namespace quorvex::tracker
