#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vrk_client/api.h"

namespace quorvex::vrk_client::http {

// True for the hosts that name this machine's loopback interface: "localhost", any address of
// 127.0.0.0/8 and [::1]. `host` is in the form the URL parser gives (IPv6 in brackets).
bool is_loopback_host(std::string_view host);

// The body of a request: nothing, or the whole content of an open file, streamed.
struct FileBody {
    int fd;         // borrowed; read from its current position
    uint64_t size;  // sent as Content-Length
};

struct Request {
    std::string url;
    const std::string& user;
    const std::string& password;
    std::chrono::milliseconds connect_timeout;
    std::chrono::milliseconds total_timeout;
    std::optional<FileBody> body;
};

struct Answer {
    long status = 0;
    std::string body;
    // The URL without user information and query, for messages.
    std::string display_url;
};

// One POST with HTTP Basic authentication, on a client of its own that is dropped on return.
// Server certificates are checked against the built-in root set only. A transport failure, a
// refused or malformed URL and an oversized answer give an error without status (the URL's
// error marked as refused: it is final); an answer
// with a status from 400 to 599 gives an error carrying it. Error texts never contain the
// user name or the password.
std::expected<Answer, api::HttpError> post(const Request& request);

// Replaces every occurrence of the given secrets in `text` (secrets shorter than four
// characters are left alone: masking them would garble ordinary words).
std::string without_secrets(std::string text, const std::string& user, const std::string& password);

}  // namespace quorvex::vrk_client::http
