#include "vrk_client/http.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "vrk_client/curl_library.h"
#include "vrk_client/root_certificates.h"

namespace quorvex::vrk_client::http {
namespace {

// Answers of the service are small JSON documents; a larger one is refused rather than kept.
constexpr size_t kMaxAnswerBytes = 1 << 20;

const CurlLibrary& curl();

struct UrlDeleter {
    void operator()(CURLU* url) const { curl().curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct EasyDeleter {
    void operator()(CURL* easy) const { curl().curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
    void operator()(curl_slist* list) const { curl().curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

struct CurlText {
    char* text = nullptr;
    ~CurlText() { curl().curl_free(text); }
};

// The loaded library. Everything below runs only once `post` has loaded it.
const CurlLibrary& curl() { return **curl_library(); }

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    CurlText text;
    if (curl().curl_url_get(url, part, &text.text, 0) != CURLUE_OK || text.text == nullptr) {
        return std::nullopt;
    }
    return std::string(text.text);
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The URL as it may appear in a message: no user name, password, query or fragment.
std::string display_url(CURLU* url) {
    UrlHandle copy(curl().curl_url_dup(url));
    if (!copy) return "<report service URL>";
    curl().curl_url_set(copy.get(), CURLUPART_USER, nullptr, 0);
    curl().curl_url_set(copy.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl().curl_url_set(copy.get(), CURLUPART_OPTIONS, nullptr, 0);
    curl().curl_url_set(copy.get(), CURLUPART_QUERY, nullptr, 0);
    curl().curl_url_set(copy.get(), CURLUPART_FRAGMENT, nullptr, 0);
    return url_part(copy.get(), CURLUPART_URL).value_or("<report service URL>");
}

const char* reason_phrase(long status) {
    switch (status) {
        case 400:
            return " Bad Request";
        case 401:
            return " Unauthorized";
        case 403:
            return " Forbidden";
        case 404:
            return " Not Found";
        case 405:
            return " Method Not Allowed";
        case 408:
            return " Request Timeout";
        case 409:
            return " Conflict";
        case 413:
            return " Payload Too Large";
        case 429:
            return " Too Many Requests";
        case 500:
            return " Internal Server Error";
        case 502:
            return " Bad Gateway";
        case 503:
            return " Service Unavailable";
        case 504:
            return " Gateway Timeout";
        default:
            return "";
    }
}

struct WriteState {
    std::string body;
    bool too_large = false;
};

size_t write_answer(char* data, size_t size, size_t count, void* user) {
    auto* state = static_cast<WriteState*>(user);
    size_t bytes = size * count;
    if (state->body.size() + bytes > kMaxAnswerBytes) {
        state->too_large = true;
        return 0;  // makes the transfer fail
    }
    state->body.append(data, bytes);
    return bytes;
}

struct ReadState {
    int fd;
    uint64_t remaining;
    std::optional<std::string> io_error;
};

size_t read_body(char* buffer, size_t size, size_t count, void* user) {
    auto* state = static_cast<ReadState*>(user);
    size_t want = size * count;
    if (want > state->remaining) want = static_cast<size_t>(state->remaining);
    if (want == 0) return 0;
    for (;;) {
        ssize_t n = ::read(state->fd, buffer, want);
        if (n > 0) {
            state->remaining -= static_cast<uint64_t>(n);
            return static_cast<size_t>(n);
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            state->io_error =
                Error::from_errno("Failed to read the report archive", errno).outermost();
        } else {
            state->io_error = "The report archive became shorter while it was being sent";
        }
        return CURL_READFUNC_ABORT;
    }
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    if (lower_ascii(host) == "localhost") return true;
    std::string text(host);
    in_addr v4;
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        std::string inner = text.substr(1, text.size() - 2);
        in6_addr v6;
        return inet_pton(AF_INET6, inner.c_str(), &v6) == 1 &&
               std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    }
    return false;
}

std::string without_secrets(std::string text, const std::string& user,
                            const std::string& password) {
    for (const std::string* secret : {&user, &password}) {
        if (secret->size() < 4) continue;
        for (size_t at = text.find(*secret); at != std::string::npos;
             at = text.find(*secret, at + 3)) {
            text.replace(at, secret->size(), "***");
        }
    }
    return text;
}

namespace {

// A failed call's error, with the request's credentials taken out of its message.
std::unexpected<api::HttpError> failure(const Request& request, std::string message) {
    return std::unexpected(
        api::HttpError(without_secrets(std::move(message), request.user, request.password)));
}

// The same for a call that was refused before anything was sent.
std::unexpected<api::HttpError> refusal(const Request& request, std::string message) {
    return std::unexpected(api::HttpError::refused(
        without_secrets(std::move(message), request.user, request.password)));
}

// The request's URL, parsed and checked for where credentials may go.
struct CheckedUrl {
    UrlHandle url;
    // As it may appear in a message.
    std::string display;
    bool loopback = false;
};

// Refuses a URL that does not parse, and one that is neither https:// nor plain http:// to a
// loopback host.
std::expected<CheckedUrl, api::HttpError> check_url(const Request& request) {
    CheckedUrl checked;
    checked.url.reset(curl().curl_url());
    if (!checked.url) return failure(request, "The HTTP client could not be initialised");
    CURLU* url = checked.url.get();
    if (CURLUcode rc = curl().curl_url_set(url, CURLUPART_URL, request.url.c_str(), 0);
        rc != CURLUE_OK) {
        // The URL is not quoted: it did not parse, so nothing can be said about which part of
        // it is safe to show.
        return refusal(request, fmt::format("The report service URL is not valid: {}",
                                            curl().curl_url_strerror(rc)));
    }
    checked.display = display_url(url);
    std::string scheme = lower_ascii(url_part(url, CURLUPART_SCHEME).value_or(""));
    std::string host = url_part(url, CURLUPART_HOST).value_or("");
    checked.loopback = is_loopback_host(host);
    if (scheme != "https" && !(scheme == "http" && checked.loopback)) {
        return refusal(
            request,
            fmt::format("Refusing to send report-service credentials to {}: the URL must start "
                        "with https:// (plain http:// is accepted only for localhost, "
                        "127.0.0.0/8 and [::1])",
                        checked.display));
    }
    return checked;
}

// The request's headers: no "Expect: 100-continue", a JSON answer, the body's type. Empty when
// one could not be added.
HeaderList request_headers(bool has_body) {
    HeaderList headers;
    auto add_header = [&](const char* header) {
        curl_slist* list = curl().curl_slist_append(headers.get(), header);
        if (list != nullptr) {
            headers.release();
            headers.reset(list);
        }
        return list != nullptr;
    };
    bool headers_ok =
        add_header("Expect:") && add_header("Accept: application/json") &&
        add_header(has_body ? "Content-Type: application/octet-stream" : "Content-Type:");
    if (!headers_ok) headers.reset();
    return headers;
}

// Everything the transfer handle points to while it runs; it lives longer than the handle.
struct Transfer {
    char error_buffer[CURL_ERROR_SIZE] = {};
    WriteState written;
    ReadState reading{-1, 0, std::nullopt};
    HeaderList headers;
    curl_blob certificates{const_cast<char*>(root_certificates().data()),
                           root_certificates().size(), CURL_BLOB_NOCOPY};
};

// Sets every option of the POST: the checked URL, the limits, Basic authentication, the built-in
// root certificates, the headers, where the answer goes and where the body comes from. False when
// the library refused one.
bool configure(CURL* h, const Request& request, const CheckedUrl& url, Transfer& transfer) {
    bool ok = true;
    auto set = [&](CURLoption option, auto value) {
        ok = ok && curl().curl_easy_setopt(h, option, value) == CURLE_OK;
    };
    set(CURLOPT_CURLU, url.url.get());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
    set(CURLOPT_ERRORBUFFER, transfer.error_buffer);
    set(CURLOPT_USERAGENT, "quorvex");
    set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    set(CURLOPT_USERNAME, request.user.c_str());
    set(CURLOPT_PASSWORD, request.password.c_str());
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_CAINFO_BLOB, &transfer.certificates);
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    if (url.loopback) {
        // Credentials for a local service never take a detour through a proxy.
        set(CURLOPT_NOPROXY, "*");
    }
    set(CURLOPT_HTTPHEADER, transfer.headers.get());
    set(CURLOPT_WRITEFUNCTION, &write_answer);
    set(CURLOPT_WRITEDATA, &transfer.written);
    set(CURLOPT_POST, 1L);
    if (request.body) {
        transfer.reading = ReadState{request.body->fd, request.body->size, std::nullopt};
        set(CURLOPT_READFUNCTION, &read_body);
        set(CURLOPT_READDATA, &transfer.reading);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size));
    } else {
        set(CURLOPT_POSTFIELDS, "");
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }
    return ok;
}

// Why a transfer that ended with `rc` failed: the body's read error, an answer too long, or the
// library's own detail.
std::string transfer_failure(CURLcode rc, const Transfer& transfer, const std::string& url) {
    if (transfer.reading.io_error) return *transfer.reading.io_error;
    if (transfer.written.too_large) {
        return fmt::format("POST {}: the answer is longer than {} bytes", url, kMaxAnswerBytes);
    }
    std::string detail(transfer.error_buffer);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    if (detail.empty()) detail = curl().curl_easy_strerror(rc);
    return fmt::format("POST {} failed: {}", url, detail);
}

}  // namespace

std::expected<Answer, api::HttpError> post(const Request& request) {
    // Loaded here, at the first call: a job without a service never loads it. Without it no
    // call can ever be made, which is final.
    if (auto library = curl_library(); !library) return refusal(request, library.error());
    std::expected<CheckedUrl, api::HttpError> url = check_url(request);
    if (!url) return std::unexpected(std::move(url).error());
    Answer answer;
    answer.display_url = url->display;

    Transfer transfer;
    transfer.headers = request_headers(request.body.has_value());
    if (!transfer.headers) return failure(request, "The HTTP client could not be initialised");

    // Declared after everything it points to, so that it is cleaned up first.
    EasyHandle easy(curl().curl_easy_init());
    if (!easy) return failure(request, "The HTTP client could not be initialised");
    if (!configure(easy.get(), request, *url, transfer)) {
        return failure(request, "The HTTP client could not be set up");
    }

    if (CURLcode rc = curl().curl_easy_perform(easy.get()); rc != CURLE_OK) {
        return failure(request, transfer_failure(rc, transfer, answer.display_url));
    }

    curl().curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &answer.status);
    if (answer.status >= 400 && answer.status <= 599) {
        return std::unexpected(api::HttpError(
            without_secrets(
                fmt::format("POST {}: the report service answered with HTTP status {}{}",
                            answer.display_url, answer.status, reason_phrase(answer.status)),
                request.user, request.password),
            static_cast<uint16_t>(answer.status)));
    }
    answer.body = std::move(transfer.written.body);
    return answer;
}

}  // namespace quorvex::vrk_client::http
