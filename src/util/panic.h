#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quorvex {

// What a panic hook is told: the message and the thread that panicked.
struct PanicInfo {
    std::string_view message;
    std::string_view thread_name;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// The exception that carries a panic. Catch it (or `...`) only where a panic is meant to be
// caught: the hooks' sends, function-identifier computation and the Python-visible functions.
class Panic : public std::exception {
public:
    explicit Panic(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

// Runs the installed panic hook on the calling thread, then throws Panic.
[[noreturn]] void panic(std::string message);

template <class... Args>
[[noreturn]] void panicf(fmt::format_string<Args...> format, Args&&... args) {
    panic(fmt::format(format, std::forward<Args>(args)...));
}

// The hook that runs for every panic before unwinding starts. The default hook writes
// "thread '<name>' panicked at '<message>'" to standard error.
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);
void default_panic_hook(const PanicInfo& info);

}  // namespace quorvex

// Assertions present in every build.
#define QUORVEX_ASSERT(cond, ...)                                                   \
    do {                                                                            \
        if (!(cond)) [[unlikely]] {                                                 \
            ::quorvex::panic(::quorvex::detail::assertion_text(#cond __VA_OPT__(, ) \
                                                                   __VA_ARGS__));   \
        }                                                                           \
    } while (0)

// Assertions present only in the build with internal assertions.
#ifdef QUORVEX_ASSERTIONS
#define QUORVEX_DEBUG_ASSERT(cond, ...) QUORVEX_ASSERT(cond __VA_OPT__(, ) __VA_ARGS__)
#else
#define QUORVEX_DEBUG_ASSERT(cond, ...) \
    do {                                \
    } while (0)
#endif

namespace quorvex::detail {
inline std::string assertion_text(const char* condition) {
    return fmt::format("assertion failed: {}", condition);
}
inline std::string assertion_text(const char*, std::string message) { return message; }
}  // namespace quorvex::detail
