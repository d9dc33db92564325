#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace quorvex {

// The kind of an error where callers must tell kinds apart (a peer that closed its connection is
// the normal end of it; a missing file may be expected). Derived from errno where there is one.
enum class ErrorKind : uint8_t {
    Other,
    UnexpectedEof,
    WriteZero,
    ConnectionReset,
    BrokenPipe,
    TimedOut,
    NotFound,
    PermissionDenied,
    AlreadyExists,
    Interrupted,
    WouldBlock,
};

ErrorKind error_kind_from_errno(int code);

// An error value with a chain of context messages. Each step that passes an error on adds one
// message in front ("Failed to dump flamegraphs"), so messages are kept outermost first.
// `os_error` keeps the errno of the failed system call, when there was one, so that callers can
// tell kinds apart (for example a peer that closed its connection).
class Error {
  public:
    Error() = default;
    explicit Error(std::string message, ErrorKind kind = ErrorKind::Other, int os_error = 0)
        : messages_{std::move(message)}, kind_(kind), os_error_(os_error) {}

    // "<message>: <os_error(code)>", with the code's kind.
    static Error from_errno(std::string message, int code);

    Error& context(std::string message) & {
        messages_.insert(messages_.begin(), std::move(message));
        return *this;
    }
    Error&& context(std::string message) && {
        messages_.insert(messages_.begin(), std::move(message));
        return std::move(*this);
    }

    // The outermost message alone.
    const std::string& outermost() const;
    // All messages, outermost first, joined by ": ".
    std::string chain() const;
    const std::vector<std::string>& messages() const { return messages_; }
    ErrorKind kind() const { return kind_; }
    int os_error() const { return os_error_; }

  private:
    std::vector<std::string> messages_;
    ErrorKind kind_ = ErrorKind::Other;
    int os_error_ = 0;
};

// The system's text for the errno value `code` ("Permission denied").
std::string errno_text(int code);

// The error of a failed system call, the one form of such a message: "Permission denied (os
// error 13)", with the code and its kind.
Error os_error(int code);

template <class T>
using Result = std::expected<T, Error>;

// The unit result of an operation that returns nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> make_error(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}

template <class... Args>
std::unexpected<Error> make_error(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> make_error(ErrorKind kind, std::string message) {
    return std::unexpected<Error>(Error(std::move(message), kind));
}

inline std::unexpected<Error> errno_error(std::string message, int code) {
    return std::unexpected<Error>(Error::from_errno(std::move(message), code));
}

// Adds a context message to the error of a failed result; a success passes unchanged.
template <class T>
std::expected<T, Error> with_context(std::expected<T, Error> result, std::string message) {
    if (!result) {
        result.error().context(std::move(message));
    }
    return result;
}

}  // namespace quorvex

// Evaluates an expression of type Result<T>; on error returns the error from the enclosing
// function, otherwise yields the value (for Result<void>, nothing).
#define QUORVEX_TRY(expr)                                                   \
    ({                                                                      \
        auto quorvex_try_result_ = (expr);                                  \
        if (!quorvex_try_result_) {                                         \
            return std::unexpected(std::move(quorvex_try_result_).error()); \
        }                                                                   \
        std::move(quorvex_try_result_).value();                             \
    })

// As QUORVEX_TRY, adding a context message to the error.
#define QUORVEX_TRY_CONTEXT(expr, message)                                                   \
    ({                                                                                       \
        auto quorvex_try_result_ = (expr);                                                   \
        if (!quorvex_try_result_) {                                                          \
            return std::unexpected(std::move(quorvex_try_result_).error().context(message)); \
        }                                                                                    \
        std::move(quorvex_try_result_).value();                                              \
    })
