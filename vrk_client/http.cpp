#include "vrk_client/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "vrk_client/root_certificates.h"

namespace quorvex::vrk_client::http {
namespace {

// Answers of the service are small JSON documents; a larger one is refused rather than kept.
constexpr size_t kMaxAnswerBytes = 1 << 20;

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

struct CurlText {
    char* text = nullptr;
    ~CurlText() { curl_free(text); }
};

// The library's global set-up is done once for the process and never undone: the process may
// still run calls from detached threads while it exits.
bool global_init() {
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ok;
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    CurlText text;
    if (curl_url_get(url, part, &text.text, 0) != CURLUE_OK || text.text == nullptr) {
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
    UrlHandle copy(curl_url_dup(url));
    if (!copy) return "<report service URL>";
    curl_url_set(copy.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(copy.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(copy.get(), CURLUPART_OPTIONS, nullptr, 0);
    curl_url_set(copy.get(), CURLUPART_QUERY, nullptr, 0);
    curl_url_set(copy.get(), CURLUPART_FRAGMENT, nullptr, 0);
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

std::expected<Answer, api::HttpError> post(const Request& request) {
    auto fail = [&](std::string message) {
        return std::unexpected(
            api::HttpError(without_secrets(std::move(message), request.user, request.password)));
    };
    auto refuse = [&](std::string message) {
        return std::unexpected(api::HttpError::refused(
            without_secrets(std::move(message), request.user, request.password)));
    };

    if (!global_init()) return fail("The HTTP client could not be initialised");

    UrlHandle url(curl_url());
    if (!url) return fail("The HTTP client could not be initialised");
    if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0);
        rc != CURLUE_OK) {
        // The URL is not quoted: it did not parse, so nothing can be said about which part of
        // it is safe to show.
        return refuse(
            fmt::format("The report service URL is not valid: {}", curl_url_strerror(rc)));
    }
    Answer answer;
    answer.display_url = display_url(url.get());
    std::string scheme = lower_ascii(url_part(url.get(), CURLUPART_SCHEME).value_or(""));
    std::string host = url_part(url.get(), CURLUPART_HOST).value_or("");
    bool loopback = is_loopback_host(host);
    if (scheme != "https" && !(scheme == "http" && loopback)) {
        return refuse(fmt::format(
            "Refusing to send report-service credentials to {}: the URL must start with https:// "
            "(plain http:// is accepted only for localhost, 127.0.0.0/8 and [::1])",
            answer.display_url));
    }

    char error_buffer[CURL_ERROR_SIZE] = {};
    WriteState written;
    ReadState reading{-1, 0, std::nullopt};
    HeaderList headers;
    auto add_header = [&](const char* header) {
        curl_slist* list = curl_slist_append(headers.get(), header);
        if (list != nullptr) {
            headers.release();
            headers.reset(list);
        }
        return list != nullptr;
    };
    bool headers_ok =
        add_header("Expect:") && add_header("Accept: application/json") &&
        add_header(request.body ? "Content-Type: application/octet-stream" : "Content-Type:");
    if (!headers_ok) return fail("The HTTP client could not be initialised");

    curl_blob certificates{const_cast<char*>(root_certificates().data()),
                           root_certificates().size(), CURL_BLOB_NOCOPY};

    // Declared after everything it points to, so that it is cleaned up first.
    EasyHandle easy(curl_easy_init());
    if (!easy) return fail("The HTTP client could not be initialised");
    CURL* h = easy.get();

    bool ok = true;
    auto set = [&](CURLoption option, auto value) {
        ok = ok && curl_easy_setopt(h, option, value) == CURLE_OK;
    };
    set(CURLOPT_CURLU, url.get());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
    set(CURLOPT_ERRORBUFFER, error_buffer);
    set(CURLOPT_USERAGENT, "quorvex");
    set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    set(CURLOPT_USERNAME, request.user.c_str());
    set(CURLOPT_PASSWORD, request.password.c_str());
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_CAINFO_BLOB, &certificates);
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    if (loopback) {
        // Credentials for a local service never take a detour through a proxy.
        set(CURLOPT_NOPROXY, "*");
    }
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_WRITEFUNCTION, &write_answer);
    set(CURLOPT_WRITEDATA, &written);
    set(CURLOPT_POST, 1L);
    if (request.body) {
        reading = ReadState{request.body->fd, request.body->size, std::nullopt};
        set(CURLOPT_READFUNCTION, &read_body);
        set(CURLOPT_READDATA, &reading);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size));
    } else {
        set(CURLOPT_POSTFIELDS, "");
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }
    if (!ok) return fail("The HTTP client could not be set up");

    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        if (reading.io_error) return fail(*reading.io_error);
        if (written.too_large) {
            return fail(fmt::format("POST {}: the answer is longer than {} bytes",
                                    answer.display_url, kMaxAnswerBytes));
        }
        std::string detail(error_buffer);
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r'))
            detail.pop_back();
        if (detail.empty()) detail = curl_easy_strerror(rc);
        return fail(fmt::format("POST {} failed: {}", answer.display_url, detail));
    }

    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    if (answer.status >= 400 && answer.status <= 599) {
        return std::unexpected(api::HttpError(
            without_secrets(
                fmt::format("POST {}: the report service answered with HTTP status {}{}",
                            answer.display_url, answer.status, reason_phrase(answer.status)),
                request.user, request.password),
            static_cast<uint16_t>(answer.status)));
    }
    answer.body = std::move(written.body);
    return answer;
}

}  // namespace quorvex::vrk_client::http
