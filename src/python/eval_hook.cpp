#define PY_SSIZE_T_CLEAN
#include "python/eval_hook.h"

#include <Python.h>
#include <cxxabi.h>
#include <frameobject.h>

#include <algorithm>
#include <optional>

#include "allocator/thread_state.h"
#include "python/function_id.h"
#include "python/native.h"
#include "tracker/broken_state.h"
#include "util/cold.h"
#include "util/interpreter_functions.h"
#include "util/panic.h"

namespace quorvex::python {

using allocator::NoTracking;
using allocator::prevent_tracking;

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

// Pops the frame however evaluation ends: by returning (a null result, an exception, included)
// or by the forced unwinding that ends a thread from inside evaluation. For the outermost frame
// and a code object's first frame (the slow way below).
class PopOnExit {
  public:
    explicit PopOnExit(ThreadStack* stack) noexcept : stack_(stack) {}
    PopOnExit(const PopOnExit&) = delete;
    PopOnExit& operator=(const PopOnExit&) = delete;
    ~PopOnExit() {
        if (stack_->pop()) [[unlikely]] {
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
};

// The address of a frame's live bytecode index; null for no frame.
inline const int32_t* lasti_of(const PyFrameObject* frame) noexcept {
    return frame != nullptr ? &frame->f_lasti : nullptr;
}

// The function identifier cached in a code object's extra slot (as id + 1), read inline: the
// interpreter's own _PyCode_GetExtra, without the call. 0 when nothing is stored, or the slot
// is not reserved yet. The layout is CPython 3.9's private _PyCodeObjectExtra; the evaluator's
// self-test checks this read against the interpreter's.
struct CodeObjectExtra {
    Py_ssize_t size;
    void* extras[1];
};
inline uintptr_t cached_function_id_plus_one(const PyCodeObject* code) noexcept {
    const int64_t index = PYCODE_INDEX.load(std::memory_order_relaxed);
    const auto* extra = static_cast<const CodeObjectExtra*>(code->co_extra);
    if (extra == nullptr || index < 0 || index >= extra->size) return 0;
    return reinterpret_cast<uintptr_t>(extra->extras[index]);
}

// Pops a frame of the evaluator's quick way (below) when a forced unwinding ends the thread
// from inside it; a normal end pops in the evaluator itself.
class PopOnUnwind {
  public:
    explicit PopOnUnwind(ThreadStack* stack) noexcept : stack_(stack) {}
    PopOnUnwind(const PopOnUnwind&) = delete;
    PopOnUnwind& operator=(const PopOnUnwind&) = delete;
    // Evaluation ended normally: the caller pops.
    void dismiss() noexcept { dismissed_ = true; }
    ~PopOnUnwind() {
        // Only on the forced unwinding that ends the thread. The stack cannot become empty here
        // (this frame was not the outermost one), short of a saturated count: then the
        // outermost frame's pop unregisters the thread.
        if (!dismissed_) (void)stack_->pop();
    }

  private:
    ThreadStack* stack_;
    bool dismissed_ = false;
};

[[gnu::noinline, gnu::cold]] PyObject* unregister_and_return(PyObject* result) noexcept {
    try {
        ALL_THREAD_FRAMES->unregister_current_thread();
    } catch (...) {
    }
    return result;
}

// The slow way: a thread's outermost frame (which registers and unregisters the thread), the
// first frame of a code object (which computes and registers its identifier), a thread without
// its stack yet.
[[gnu::noinline]] PyObject* eval_frame_slow(PyThreadState* thread_state, PyFrameObject* frame,
                                            int throw_flag) {
    const FunctionId id = prepare_frame_for_tracing(frame);
    ThreadStack* stack = THREAD_STACK_POINTER;
    if (stack == nullptr) [[unlikely]] {
        stack = create_thread_stack();
        if (stack == nullptr) return _PyEval_EvalFrameDefault(thread_state, frame, throw_flag);
    }
    if (stack->push(&frame->f_lasti, lasti_of(frame->f_back), id)) [[unlikely]] {
        register_thread(stack);
    }
    PopOnExit pop(stack);
    return _PyEval_EvalFrameDefault(thread_state, frame, throw_flag);
}

}  // namespace

// On a thread's outermost frame its allocations are counted like the application's and may be
// sampled (reporting from inside the table's lock).
void register_thread(ThreadStack* stack) {
    try {
        ALL_THREAD_FRAMES->register_current_thread(stack->shared_from_this());
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
}

// --- ThreadStack ---------------------------------------------------------------------------------

// Default-initialised: the slots are not written here (see Slot).
ThreadStack::ThreadStack() : frames_(new Slot[SLOTS]) {}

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
        calls.emplace_back(FunctionId(function_of(frames_[i]).load(std::memory_order_relaxed)),
                           LineNumberInfo::BytecodeIndex(
                               bytecode_index_of(frames_[i]).load(std::memory_order_relaxed)));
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
    return FunctionId(function_of(frames_[depth - 1]).load(std::memory_order_relaxed));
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
        tracker::failpoint("perf_get_callstacks");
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

namespace {

// The quick way's call of the interpreter and the pop after it: the only frame the quick way
// leaves on the C stack, the return address and one saved register (the stack, which the pop
// needs; where the pop points the stack back to was recorded at the push of the frame below).
[[gnu::noinline]] PyObject* evaluate_and_pop(PyThreadState* thread_state, PyFrameObject* frame,
                                             int throw_flag, ThreadStack* stack) {
    PopOnUnwind pop_on_unwind(stack);
    PyObject* const result = _PyEval_EvalFrameDefault(thread_state, frame, throw_flag);
    pop_on_unwind.dismiss();
    if (stack->pop()) [[unlikely]]
        return unregister_and_return(result);
    return result;
}

}  // namespace

// Every frame that is not its thread's outermost one and whose code object has its identifier,
// which is nearly all of them, takes the quick way, with the least C stack the evaluator can
// add, since deep recursion must go as deep as without the profiler: the checks and the push
// call nothing (the identifier is read inline; the outermost frame, which registers the thread,
// and a code object's first frame take the slow way), and end in a tail call, so that this
// frame is gone before the interpreter runs. Tail calls are asked for explicitly, so that a
// build with less optimisation makes them too.
[[gnu::optimize("optimize-sibling-calls")]] PyObject* eval_wrapper(PyThreadState* thread_state,
                                                                   PyFrameObject* frame,
                                                                   int throw_flag) {
    ThreadStack* const stack = THREAD_STACK_POINTER;
    const PyCodeObject* code = frame->f_code;
    const uintptr_t stored = code != nullptr ? cached_function_id_plus_one(code) : 0;
    if (stack == nullptr || stored == 0 || stack->depth_of_own_thread() == 0) [[unlikely]] {
        return eval_frame_slow(thread_state, frame, throw_flag);
    }
    (void)stack->push(&frame->f_lasti, lasti_of(frame->f_back),
                      FunctionId(static_cast<uint64_t>(stored) - 1));
    return evaluate_and_pop(thread_state, frame, throw_flag, stack);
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
    // The evaluator's own inline read of the slot agrees with the interpreter's.
    const uintptr_t read_inline = cached_function_id_plus_one(code);
    Py_DECREF(code);
    QUORVEX_ASSERT(stored == id && read_inline != 0 &&
                       FunctionId(static_cast<uint64_t>(read_inline) - 1) == id,
                   "Setting/getting code object function IDs failed, please file a bug.");
}

void startup_environment_check() {
    constexpr int kBuiltMajor = SUPPORTED_PYTHON_MAJOR;
    constexpr int kBuiltMinor = SUPPORTED_PYTHON_MINOR;
    bool supported = false;
    std::optional<PythonVersion> running;
    {
        PyGILState_STATE gil = PyGILState_Ensure();
        const char* version = Py_GetVersion();
        supported = is_supported_python_version(version);
        running = parse_python_version(version);
        PyGILState_Release(gil);
    }
    if (!supported) {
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
