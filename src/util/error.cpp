/*
 * Turns errno values into the error kinds and message texts that Error carries, and joins an
 * Error's chain of messages.
 */
#include "util/error.h"

#include <cerrno>
#include <cstring>

namespace quorvex {

ErrorKind error_kind_from_errno(int code) {
    // clang-format off
    switch (code) {
        case ECONNRESET: return ErrorKind::ConnectionReset;
        case EPIPE: return ErrorKind::BrokenPipe;
        case ETIMEDOUT: return ErrorKind::TimedOut;
        case ENOENT: return ErrorKind::NotFound;
        case EACCES:
        // EACCES and EPERM both report PermissionDenied, and any errno not listed falls to Other.
        case EPERM: return ErrorKind::PermissionDenied;
        case EEXIST: return ErrorKind::AlreadyExists;
        case EINTR: return ErrorKind::Interrupted;
        case EAGAIN: return ErrorKind::WouldBlock;
        default: return ErrorKind::Other;
    }
    // clang-format on
}

std::string errno_text(int code) {
    char buffer[256];
    // This strerror_r returns the text pointer, which may point into `buffer` or to a fixed
    // string; it is copied into the result before `buffer` goes away.
    return strerror_r(code, buffer, sizeof buffer);
}

Error os_error(int code) {
    return Error(fmt::format("{} (os error {})", errno_text(code), code),
                 error_kind_from_errno(code), code);
}

Error Error::from_errno(std::string message, int code) {
    return Error(fmt::format("{}: {}", message, quorvex::os_error(code).outermost()),
                 error_kind_from_errno(code), code);
}

const std::string& Error::outermost() const {
    // A default-constructed Error has no messages, and the static empty string gives it a
    // reference that outlives the call.
    static const std::string empty;
    return messages_.empty() ? empty : messages_.front();
}

std::string Error::chain() const {
    std::string out;
    for (size_t i = 0; i < messages_.size(); ++i) {
        if (i > 0) out += ": ";
        out += messages_[i];
    }
    return out;
}

}  // namespace quorvex
