#pragma once

#include <optional>
#include <type_traits>
#include <utility>

namespace quorvex::util {

// Runs a function exactly once when the guard goes out of scope, however the scope is left:
// normal return, early return or unwinding. A moved-from guard runs nothing, so the function
// still runs once, at the end of the guard it was moved into.
//
// The destructor is noexcept: a function that throws ends the process, exactly as any throwing
// destructor would during unwinding. Give it functions that cannot fail (or catch inside).
template <class F>
class [[nodiscard]] DropGuard {
  public:
    explicit DropGuard(F f) noexcept(std::is_nothrow_move_constructible_v<F>)
        : function_(std::in_place, std::move(f)) {}

    DropGuard(DropGuard&& other) noexcept(std::is_nothrow_move_constructible_v<F>)
        : function_(std::move(other.function_)) {
        other.function_.reset();
    }
    DropGuard(const DropGuard&) = delete;
    DropGuard& operator=(const DropGuard&) = delete;
    DropGuard& operator=(DropGuard&&) = delete;

    ~DropGuard() {
        if (function_) {
            // Take the function out first, so that nothing can run it a second time even if it
            // reaches this guard again.
            F f = std::move(*function_);
            function_.reset();
            f();
        }
    }

  private:
    std::optional<F> function_;
};

template <class F>
DropGuard<std::decay_t<F>> drop_guard(F&& f) {
    return DropGuard<std::decay_t<F>>(std::forward<F>(f));
}

}  // namespace quorvex::util
