#include "util/error.h"

#include <cstring>

namespace quorvex {

Error Error::from_errno(std::string message, int code) {
    char buffer[256];
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return Error(fmt::format("{}: {} (os error {})", message, text, code), code);
}

const std::string& Error::outermost() const {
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
