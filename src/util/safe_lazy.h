#pragma once

// Fork-safe lazy statics.
//
// Process-wide state that a child forked without exec must not share with its parent (its
// configuration, the handle that sends to the state thread, the thread tables, ...) lives in
// lazily built statics that can be put back, in place, into their never-used state. The child
// then builds its own value on first use, while the value it inherited is abandoned as it was:
// never read, never destroyed, so no lock of it is unlocked, no channel end of it is closed and
// no directory of it is removed in the child.
//
// Each static X consists of:
//   _real_X                  the writable storage: a LazyCell<T> holding X's initialiser;
//   _initialize_X()          a fresh, never-used cell with X's initialiser (runs nothing);
//   reinitialize_X_static()  writes _initialize_X() over _real_X without destroying what was
//                            there (only the child-after-fork handler calls it);
//   X                        a SafeLazyWrapper<T> referring to _real_X; `X.deref()` is the cell,
//                            `X.get()`, `*X` and `X->` the value, built on first use.
//
// A static is stated once, with one of two macros:
//
//   In a header, when the initialiser can be seen there (everything inline):
//       QUORVEX_SAFE_LAZY_STATIC(uint32_t, PID, read_process_id);
//
//   Split, when the value's type or initialiser only exists in one source file:
//       header:  QUORVEX_DECLARE_SAFE_LAZY_STATIC(Configuration, CONFIGURATION);
//       source:  QUORVEX_DEFINE_SAFE_LAZY_STATIC(Configuration, CONFIGURATION,
//                                                initialize_configuration<TrackingCommandEnum>);
//
// The initialiser is a function `T init()`; its result is built in place (no copy or move of T is
// needed). A type with a comma in its name needs an alias first. The macros declare names in the
// enclosing namespace; use them inside the namespace the static belongs to. The fork-safe statics
// of this process and the order in which the fork handler puts them back: PID, UPDATE_STATE,
// THREAD_LIBRARIES, LOCAL_PROCESS_FINGERPRINT_REGISTRY, ALL_THREAD_FRAMES, CONFIGURATION, JOB_SLOT.
//
// Access from any thread is safe: the first access serialises the initialisation, later accesses
// are one acquire load. The cell is never destroyed (it is trivially destructible and holds its
// value in raw storage), so statics survive atexit handlers and other libraries' destructors.
// reinitialize_X_static takes no lock and is only for the single thread of a freshly forked child.

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

#include "util/panic.h"

namespace quorvex {

template <class T>
class LazyCell {
  public:
    using Initializer = T (*)();

    constexpr explicit LazyCell(Initializer initializer) noexcept : initializer_(initializer) {}
    LazyCell(const LazyCell&) = delete;
    LazyCell& operator=(const LazyCell&) = delete;

    // The value, built by the initialiser on the first call. Other threads that arrive while it
    // is being built wait for it. When the initialiser throws, the cell stays never used and the
    // next access tries again. An initialiser that reaches its own cell panics instead of
    // deadlocking.
    T& get() {
        if (state_.load(std::memory_order_acquire) == kInitialized) [[likely]] {
            return value();
        }
        return initialize();
    }

    bool is_initialized() const noexcept {
        return state_.load(std::memory_order_acquire) == kInitialized;
    }

  private:
    static constexpr uint8_t kNeverUsed = 0;
    static constexpr uint8_t kInitialized = 1;
    static constexpr pthread_t kNoThread = 0;

    T& value() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }

    [[gnu::noinline]] T& initialize() {
        const pthread_t self = pthread_self();
        if (builder_.load(std::memory_order_relaxed) == self) {
            panic("lazily initialised static reached from its own initialiser");
        }
        std::lock_guard lock(mutex_);
        if (state_.load(std::memory_order_relaxed) != kInitialized) {
            builder_.store(self, std::memory_order_relaxed);
            struct ClearBuilder {
                std::atomic<pthread_t>& builder;
                ~ClearBuilder() { builder.store(kNoThread, std::memory_order_relaxed); }
            } clear{builder_};
            ::new (static_cast<void*>(storage_)) T(initializer_());
            state_.store(kInitialized, std::memory_order_release);
        }
        return value();
    }

    std::atomic<uint8_t> state_{kNeverUsed};
    // The thread running the initialiser, if any; only compared with the calling thread.
    // (glibc's thread handles are addresses, never 0.)
    std::atomic<pthread_t> builder_{kNoThread};
    std::mutex mutex_;
    Initializer initializer_;
    alignas(T) unsigned char storage_[sizeof(T)]{};
};

// The immutable handle of a fork-safe lazy static: a reference to its writable cell, which a
// forked child overwrites in place.
template <class T>
class SafeLazyWrapper {
  public:
    constexpr explicit SafeLazyWrapper(LazyCell<T>& cell) noexcept : cell_(&cell) {}

    LazyCell<T>& deref() const noexcept { return *cell_; }
    T& get() const { return cell_->get(); }
    T& operator*() const { return cell_->get(); }
    T* operator->() const { return std::addressof(cell_->get()); }

  private:
    LazyCell<T>* cell_;
};

namespace detail {

// Writes a fresh cell over `cell` as a plain overwrite: the old contents are neither read nor
// destroyed (their memory stays allocated and unreachable). Same type, same storage, so the name
// of the static refers to the new cell from here on.
template <class T>
void reinitialize_cell(LazyCell<T>& cell, LazyCell<T> (*fresh)() noexcept) noexcept {
    ::new (static_cast<void*>(std::addressof(cell))) LazyCell<T>(fresh());
}

}  // namespace detail

}  // namespace quorvex

// Declares and defines a fork-safe lazy static in a header (everything inline).
#define QUORVEX_SAFE_LAZY_STATIC(Type, NAME, initializer)                              \
    inline constinit ::quorvex::LazyCell<Type> _real_##NAME{initializer};              \
    inline ::quorvex::LazyCell<Type> _initialize_##NAME() noexcept {                   \
        return ::quorvex::LazyCell<Type>{initializer};                                 \
    }                                                                                  \
    inline void reinitialize_##NAME##_static() noexcept {                              \
        ::quorvex::detail::reinitialize_cell<Type>(_real_##NAME, &_initialize_##NAME); \
    }                                                                                  \
    inline constinit const ::quorvex::SafeLazyWrapper<Type> NAME { _real_##NAME }

// Declares a fork-safe lazy static that one source file defines with the macro below.
#define QUORVEX_DECLARE_SAFE_LAZY_STATIC(Type, NAME)         \
    extern ::quorvex::LazyCell<Type> _real_##NAME;           \
    ::quorvex::LazyCell<Type> _initialize_##NAME() noexcept; \
    void reinitialize_##NAME##_static() noexcept;            \
    extern const ::quorvex::SafeLazyWrapper<Type> NAME

#define QUORVEX_DEFINE_SAFE_LAZY_STATIC(Type, NAME, initializer)                       \
    constinit ::quorvex::LazyCell<Type> _real_##NAME{initializer};                     \
    ::quorvex::LazyCell<Type> _initialize_##NAME() noexcept {                          \
        return ::quorvex::LazyCell<Type>{initializer};                                 \
    }                                                                                  \
    void reinitialize_##NAME##_static() noexcept {                                     \
        ::quorvex::detail::reinitialize_cell<Type>(_real_##NAME, &_initialize_##NAME); \
    }                                                                                  \
    constinit const ::quorvex::SafeLazyWrapper<Type> NAME { _real_##NAME }
