#pragma once

// The frame-evaluation hook and the per-thread shadow stacks.
//
// Every Python frame that the main interpreter evaluates passes through `eval_wrapper`, which
// keeps its thread's shadow stack of (function identifier, bytecode index) pairs current. The
// stack's own thread writes it, under the interpreter lock; the allocation hooks of that thread
// and the sampler read it at any time, without the interpreter lock and without a lock of its
// own: `depth` is published with release and read with acquire, slots and the live-index
// pointer are relaxed. A reader can see a stack in the middle of a push or a pop and then gets a
// sample from a neighbouring moment, never an unsafe one: the innermost frame's live index is
// read through "/proc/self/mem" (processmem.h), which cannot fault on freed memory.
//
// The threads that currently run Python code are listed in ALL_THREAD_FRAMES, which the sampler
// walks. A thread is added on the push that makes its depth 1 and removed on the pop that makes
// it 0.

#include <tsl/ordered_map.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "linux/process_memory.h"
#include "linux/threads.h"
#include "memory/callstack.h"
#include "util/safe_lazy.h"

struct _frame;
struct _ts;
struct _object;

namespace quorvex::python {

using linux::MemoryReader;
using linux::ThreadId;
using memory::CallSiteId;
using memory::Callstack;
using memory::FunctionId;
using memory::LineNumberInfo;

// One thread's shadow stack. Shared between its thread (through THREAD_STACK), ALL_THREAD_FRAMES
// while the thread runs Python code, and readers; released when the last holder lets go.
class ThreadStack : public std::enable_shared_from_this<ThreadStack> {
  public:
    // Frames deeper than this only change `depth`.
    static constexpr size_t SLOTS = 2000;
    // `depth` saturates here.
    static constexpr uint16_t MAX_DEPTH = 65535;

    // Allocates all the slots at once; they are never grown. A slot holds nothing before its
    // first push (only slots below the depth are read).
    ThreadStack();
    ThreadStack(const ThreadStack&) = delete;
    ThreadStack& operator=(const ThreadStack&) = delete;

    // Enters a frame (own thread only). `frame_lasti` is the address of the frame's live bytecode
    // index; `parent_lasti` that of its calling frame, null when the frame has none. Answers true
    // when the stack was empty before.
    [[gnu::always_inline]] bool push(const int32_t* frame_lasti, const int32_t* parent_lasti,
                                     FunctionId id) noexcept {
        const uint16_t d = depth_.load(std::memory_order_relaxed);
        if (d > 0 && parent_lasti != nullptr && d <= SLOTS) {  // slot d - 1 exists
            // Where the caller is paused.
            bytecode_index_of(frames_[d - 1]).store(*parent_lasti, std::memory_order_relaxed);
        }
        if (d < SLOTS) {
            function_of(frames_[d]).store(id.as_u64(), std::memory_order_relaxed);
            // Replaced when a child frame is pushed; while this frame is the innermost one the
            // live index is read instead. (A frame being resumed starts where it paused.)
            bytecode_index_of(frames_[d]).store(*frame_lasti, std::memory_order_relaxed);
            frames_[d].lasti = frame_lasti;
        }
        current_bytecode_index_pointer_.store(frame_lasti, std::memory_order_relaxed);
        depth_.store(d == MAX_DEPTH ? d : static_cast<uint16_t>(d + 1), std::memory_order_release);
        return d == 0;
    }

    // Leaves the innermost frame (own thread only): the live index read from now on is the one
    // of the frame below, as recorded at its push. Answers true when the stack became empty. The
    // popped slot keeps its stale contents.
    [[gnu::always_inline]] bool pop() noexcept {
        const uint16_t d = depth_.load(std::memory_order_relaxed);
        if (d > 1 && d <= SLOTS + 1) {  // slot d - 2 exists
            current_bytecode_index_pointer_.store(frames_[d - 2].lasti, std::memory_order_relaxed);
        }
        depth_.store(d == 0 ? 0 : static_cast<uint16_t>(d - 1), std::memory_order_release);
        return d == 1;
    }

    // Empty again, with no live-index pointer; the slots keep their contents (own thread only).
    void reset() noexcept;

    // The call stack, outermost frame first, as BytecodeIndex positions; nothing when the stack
    // is empty. The innermost frame's index is its live one (0 when it cannot be read). With more
    // than SLOTS frames, the SLOTS outermost ones are returned with their stored indexes. Any
    // thread.
    std::optional<Callstack> get_callstack(const MemoryReader& reader) const;

    // The live bytecode index of the innermost frame: 0 without a pointer or when the read fails.
    int32_t get_current_bytecode_index(const MemoryReader& reader) const noexcept;

    // The innermost frame's function, when there is a frame and it has a slot.
    std::optional<FunctionId> current_function_id() const noexcept;

    uint16_t depth() const noexcept { return depth_.load(std::memory_order_acquire); }
    // The same, for the stack's own thread, which alone writes it.
    uint16_t depth_of_own_thread() const noexcept { return depth_.load(std::memory_order_relaxed); }

  private:
    // Plain fields, reached through std::atomic_ref: the slots are allocated without being
    // written, so that a thread's stack takes memory only for the depth that the thread reaches
    // (a slot is written by its push before anything reads it). A thousand threads a few frames
    // deep would otherwise hold all their slots, some 48 MB.
    struct Slot {
        uint64_t function;
        int32_t bytecode_index;
        // The frame's live-index pointer, for the pop of the frame above it. Only the stack's
        // own thread reads or writes it.
        const int32_t* lasti;
    };
    static std::atomic_ref<uint64_t> function_of(Slot& slot) noexcept {
        return std::atomic_ref<uint64_t>(slot.function);
    }
    static std::atomic_ref<int32_t> bytecode_index_of(Slot& slot) noexcept {
        return std::atomic_ref<int32_t>(slot.bytecode_index);
    }

    const std::unique_ptr<Slot[]> frames_;
    std::atomic<const int32_t*> current_bytecode_index_pointer_{nullptr};
    std::atomic<uint16_t> depth_{0};
};

// The calling thread's shadow stack, read without any set-up: null until the thread's first use
// (its first Python frame, a reset or a test call), and again once the thread's reference has
// been released at its exit. Trivially destructible, in the initial-exec TLS block, so any code
// (the allocation hooks included) may read it at any point of a thread's life.
extern constinit thread_local ThreadStack* THREAD_STACK_POINTER [[gnu::tls_model("initial-exec")]];

// The calling thread's shadow stack, created on first use inside a prevent-tracking guard (the
// thread keeps a shared reference until it exits). Null only when it cannot be created (out of
// memory, or the thread is already releasing its thread-locals).
ThreadStack* current_thread_stack() noexcept;

// The calling thread's shadow stack if it exists; never creates it.
inline ThreadStack* existing_thread_stack() noexcept { return THREAD_STACK_POINTER; }

// Lists the calling thread, whose shadow stack `stack` is, among the threads that run Python
// code. A failure leaves the thread unlisted: the sampler then does not see it, nothing else
// changes.
void register_thread(ThreadStack* stack);

// The threads that currently run Python code, with their shadow stacks, in the order they were
// added (a removal moves the last entry into the removed one's place).
class CurrentPythonFrames {
  public:
    CurrentPythonFrames() = default;

    // Lists the calling thread (kernel id) with `stack`, replacing any stack held under its id.
    void register_current_thread(std::shared_ptr<ThreadStack> stack);
    // Removes the calling thread, if listed.
    void unregister_current_thread();

    // Every listed thread's call stack (empty when its stack is empty at that moment), in the
    // table's order, under the table's lock for the whole pass. An empty list, locking nothing,
    // when "/proc/self/mem" cannot be opened. The failpoint "perf_get_callstacks" is checked for
    // each thread; its panic unwinds to the caller.
    std::vector<std::pair<ThreadId, Callstack>> get_callstacks();

    // The listed thread ids, in order.
    std::vector<ThreadId> thread_ids();

  private:
    struct ThreadIdHash {
        size_t operator()(ThreadId id) const noexcept { return std::hash<uint64_t>()(id.value); }
    };

    std::mutex mutex_;
    tsl::ordered_map<ThreadId, std::shared_ptr<ThreadStack>, ThreadIdHash> threads_;
};

// The process's table; a forked child rebuilds it empty.
QUORVEX_DECLARE_SAFE_LAZY_STATIC(CurrentPythonFrames, ALL_THREAD_FRAMES);

// The frame evaluator installed in the main interpreter (CPython 3.9's signature). Not noexcept:
// at interpreter shutdown a daemon thread is ended by forced unwinding from inside frame
// evaluation, which must pass through here (popping the frame on the way).
struct _object* eval_wrapper(struct _ts* thread_state, struct _frame* frame, int throw_flag);

// Installs eval_wrapper in the main interpreter, reserves the code-object slot and, with
// `self_test`, runs the self-test of storing and reading back a function identifier (which
// registers a test function). The caller holds the interpreter lock (asserted). Panics on a
// failed self-test.
void install_custom_eval_function(bool self_test = true);

// Panics unless the running interpreter is Python 3.9 and the native part agrees.
void startup_environment_check();

// The child after fork: empties the calling thread's shadow stack (creating it if needed). The
// frames that were running at the fork are not on it any more; their pops leave it at 0.
void reinitialize_THREAD_STACK() noexcept;

}  // namespace quorvex::python
