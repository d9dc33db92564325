#define PY_SSIZE_T_CLEAN
#include "python/eval_hook.h"

#include <Python.h>
#include <cxxabi.h>
#include <frameobject.h>

#include <algorithm>
#include <optional>

#include "memory/broken_state.h"
#include "memory/thread_state.h"
#include "python/function_id.h"
#include "python/native.h"
#include "util/cold.h"
#include "util/interpreter_functions.h"
#include "util/panic.h"

namespace quorvex::python {

using memory::thread_state::NoTracking;
using memory::thread_state::prevent_tracking;

static_assert(sizeof(PyFrameObject::f_lasti) == sizeof(int32_t));

namespace {
CurrentPythonFrames new_current_python_frames() { return CurrentPythonFrames(); }
}  // namespace

QUORVEX_DEFINE_SAFE_LAZY_STATIC(CurrentPythonFrames, ALL_THREAD_FRAMES, new_current_python_frames);

constinit thread_local ThreadStack* THREAD_STACK_POINTER [[gnu::tls_model("initial-exec")]] =
    nullptr;

namespace {

// Set once the thread's reference to its stack has been released (at thread exit), so that a
// frame or a reset that still comes afterwards does not create a stack that nothing would free.
constinit thread_local bool THREAD_STACK_RELEASED [[gnu::tls_model("initial-exec")]] = false;

// The thread's own reference to its stack. Only touched when the stack is created (never inside
// the allocator's decision path); its destructor, at thread exit, first clears the pointer that
// everything else reads.
struct ThreadStackOwner {
    std::shared_ptr<ThreadStack> stack;
    ~ThreadStackOwner() {
        THREAD_STACK_POINTER = nullptr;
        THREAD_STACK_RELEASED = true;
    }
};
thread_local ThreadStackOwner THREAD_STACK;

ThreadStack* create_thread_stack() noexcept {
    if (THREAD_STACK_RELEASED) return nullptr;
    try {
        // The slot array is the profiler's own memory: never recorded.
        NoTracking no_tracking = prevent_tracking();
        THREAD_STACK.stack = std::make_shared<ThreadStack>();
        THREAD_STACK_POINTER = THREAD_STACK.stack.get();
        return THREAD_STACK_POINTER;
    } catch (...) {
        return nullptr;
    }
}

// "assertion failed: `(left == right)`" with both values, as an equality assertion reports.
template <class T>
void assert_equal(const T& left, const T& right) {
    if (!(left == right)) [[unlikely]] {
        panicf("assertion failed: `(left == right)`\n  left: `{}`,\n right: `{}`", left, right);
    }
}

// Registration on a thread's outermost frame. Its allocations are counted like the
// application's and may be sampled (reporting from inside the table's lock). A failure leaves
// the thread unlisted: the sampler then does not see it, nothing else changes.
void register_thread(ThreadStack* stack) {
    try {
        ALL_THREAD_FRAMES->register_current_thread(stack->shared_from_this());
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
}

// Pops the frame however evaluation ends: by returning (a null result, an exception, included)
// or by the forced unwinding that ends a thread from inside evaluation.
class PopOnExit {
  public:
    PopOnExit(ThreadStack* stack, const int32_t* parent_lasti) noexcept
        : stack_(stack), parent_lasti_(parent_lasti) {}
    PopOnExit(const PopOnExit&) = delete;
    PopOnExit& operator=(const PopOnExit&) = delete;
    ~PopOnExit() {
        if (stack_->pop(parent_lasti_)) [[unlikely]] {
            util::cold([] {
                // A destructor must not throw, not even while unwinding for thread exit.
                try {
                    ALL_THREAD_FRAMES->unregister_current_thread();
                } catch (...) {
                }
            });
        }
    }

  private:
    ThreadStack* stack_;
    const int32_t* parent_lasti_;
};

}  // namespace

// --- ThreadStack ---------------------------------------------------------------------------------

ThreadStack::ThreadStack() : frames_(std::make_unique<Slot[]>(SLOTS)) {}

void ThreadStack::reset() noexcept {
    current_bytecode_index_pointer_.store(nullptr, std::memory_order_relaxed);
    depth_.store(0, std::memory_order_relaxed);
}

std::optional<Callstack> ThreadStack::get_callstack(const MemoryReader& reader) const {
    const uint16_t depth = depth_.load(std::memory_order_acquire);
    if (depth == 0) return std::nullopt;
    const size_t count = std::min<size_t>(depth, SLOTS);
    std::vector<CallSiteId> calls;
    calls.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        calls.emplace_back(FunctionId(frames_[i].function.load(std::memory_order_relaxed)),
                           LineNumberInfo::BytecodeIndex(
                               frames_[i].bytecode_index.load(std::memory_order_relaxed)));
    }
    if (depth <= SLOTS) {
        calls.back().line_number =
            LineNumberInfo::BytecodeIndex(get_current_bytecode_index(reader));
    }
    return Callstack::from_vec(std::move(calls));
}

int32_t ThreadStack::get_current_bytecode_index(const MemoryReader& reader) const noexcept {
    const int32_t* pointer = current_bytecode_index_pointer_.load(std::memory_order_relaxed);
    if (pointer == nullptr) return 0;
    try {
        Result<int32_t> value = reader.read_i32(reinterpret_cast<uintptr_t>(pointer));
        return value ? *value : 0;
    } catch (...) {
        // Building the error text ran out of memory.
        return 0;
    }
}

std::optional<FunctionId> ThreadStack::current_function_id() const noexcept {
    const uint16_t depth = depth_.load(std::memory_order_relaxed);
    if (depth == 0 || depth > SLOTS) return std::nullopt;
    return FunctionId(frames_[depth - 1].function.load(std::memory_order_relaxed));
}

ThreadStack* current_thread_stack() noexcept {
    ThreadStack* stack = THREAD_STACK_POINTER;
    if (stack != nullptr) [[likely]]
        return stack;
    return create_thread_stack();
}

// --- CurrentPythonFrames ------------------------------------------------------------------------

void CurrentPythonFrames::register_current_thread(std::shared_ptr<ThreadStack> stack) {
    const ThreadId tid = linux::gettid();
    std::shared_ptr<ThreadStack> replaced;  // released after the lock
    std::lock_guard lock(mutex_);
    auto found = threads_.find(tid);
    if (found != threads_.end()) {
        replaced = std::exchange(found.value(), std::move(stack));
    } else {
        threads_.emplace(tid, std::move(stack));
    }
}

void CurrentPythonFrames::unregister_current_thread() {
    const ThreadId tid = linux::gettid();
    std::shared_ptr<ThreadStack> removed;  // released after the lock
    std::lock_guard lock(mutex_);
    auto found = threads_.find(tid);
    if (found == threads_.end()) return;
    removed = std::move(found.value());
    threads_.unordered_erase(found);
}

std::vector<std::pair<ThreadId, Callstack>> CurrentPythonFrames::get_callstacks() {
    Result<MemoryReader> reader = MemoryReader::open();
    if (!reader) return {};
    std::vector<std::pair<ThreadId, Callstack>> callstacks;
    std::lock_guard lock(mutex_);
    callstacks.reserve(threads_.size());
    for (const auto& [tid, stack] : threads_) {
        memory::broken_state::failpoint("perf_get_callstacks");
        callstacks.emplace_back(tid, stack->get_callstack(*reader).value_or(Callstack()));
    }
    return callstacks;
}

std::vector<ThreadId> CurrentPythonFrames::thread_ids() {
    std::lock_guard lock(mutex_);
    std::vector<ThreadId> ids;
    ids.reserve(threads_.size());
    for (const auto& entry : threads_) ids.push_back(entry.first);
    return ids;
}

// --- The evaluator -----------------------------------------------------------------------------

PyObject* eval_wrapper(PyThreadState* thread_state, PyFrameObject* frame, int throw_flag) {
    const FunctionId id = prepare_frame_for_tracing(frame);
    PyFrameObject* parent = frame->f_back;
    const int32_t* parent_lasti = parent != nullptr ? &parent->f_lasti : nullptr;
    ThreadStack* stack = THREAD_STACK_POINTER;
    if (stack == nullptr) [[unlikely]] {
        stack = util::cold([] { return create_thread_stack(); });
        if (stack == nullptr) return _PyEval_EvalFrameDefault(thread_state, frame, throw_flag);
    }
    if (stack->push(&frame->f_lasti, parent_lasti, id)) [[unlikely]] {
        util::cold([stack] { register_thread(stack); });
    }
    PopOnExit pop(stack, parent_lasti);
    return _PyEval_EvalFrameDefault(thread_state, frame, throw_flag);
}

void install_custom_eval_function(bool self_test) {
    assert_equal(PyGILState_Check(), 1);
    _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Main(), eval_wrapper);
    PYCODE_INDEX.store(get_python_code_index(), std::memory_order_relaxed);
    if (!self_test) return;

    PyCodeObject* code = PyCode_NewEmpty("test", "func", 1);
    if (code == nullptr) {
        PyErr_Clear();
        panic("Setting/getting code object function IDs failed, please file a bug.");
    }
    FunctionId id;
    {
        NoTracking no_tracking = prevent_tracking();
        try {
            id = set_code_object_function_id(no_tracking, code);
        } catch (...) {
            Py_DECREF(code);
            throw;
        }
    }
    const std::optional<FunctionId> stored = get_code_object_function_id(code);
    Py_DECREF(code);
    QUORVEX_ASSERT(stored == id,
                   "Setting/getting code object function IDs failed, please file a bug.");
}

void startup_environment_check() {
    constexpr int kBuiltMajor = SUPPORTED_PYTHON_MAJOR;
    constexpr int kBuiltMinor = SUPPORTED_PYTHON_MINOR;
    std::optional<PythonVersion> running;
    {
        PyGILState_STATE gil = PyGILState_Ensure();
        running = parse_python_version(Py_GetVersion());
        PyGILState_Release(gil);
    }
    if (running != PythonVersion{kBuiltMajor, kBuiltMinor}) {
        const PythonVersion shown = running.value_or(PythonVersion{-1, -1});
        panicf(
            "Quorvex startup check failed: the library was built against Python {}.{}, but the "
            "running interpreter is Python {}.{}. Please report this as a bug.",
            kBuiltMajor, kBuiltMinor, shown.major, shown.minor);
    }
    if (!c_code_check_python_version(kBuiltMajor, kBuiltMinor)) {
        panic(
            "Quorvex startup check failed: the library's native part was built against a "
            "different Python version than the one running. Please report this as a bug.");
    }
}

void reinitialize_THREAD_STACK() noexcept {
    if (ThreadStack* stack = current_thread_stack()) stack->reset();
}

}  // namespace quorvex::python
