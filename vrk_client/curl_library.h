#pragma once

// The HTTP client library (libcurl), loaded when a job first talks to a report service, never
// at start-up: a profiled program that uploads nothing never maps it, nor the TLS and
// compression libraries it depends on. Loaded once per process and never unloaded; the few
// functions used here are looked up by name.

// The functions are called through pointers: the header's type-checking macros of the same names
// would stand in the way.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <expected>
#include <string>

namespace quorvex::vrk_client::http {

// Every function of the library that the client calls, as name and type, stated once.
#define QUORVEX_CURL_FUNCTIONS(X) \
    X(curl_global_init)           \
    X(curl_url)                   \
    X(curl_url_cleanup)           \
    X(curl_url_dup)               \
    X(curl_url_get)               \
    X(curl_url_set)               \
    X(curl_url_strerror)          \
    X(curl_free)                  \
    X(curl_easy_init)             \
    X(curl_easy_setopt)           \
    X(curl_easy_perform)          \
    X(curl_easy_getinfo)          \
    X(curl_easy_cleanup)          \
    X(curl_easy_strerror)         \
    X(curl_slist_append)          \
    X(curl_slist_free_all)

struct CurlLibrary {
#define QUORVEX_CURL_MEMBER(name) decltype(&::name) name = nullptr;
    QUORVEX_CURL_FUNCTIONS(QUORVEX_CURL_MEMBER)
#undef QUORVEX_CURL_MEMBER
};

// The library, loaded (and globally initialised) on the first call, by whichever thread makes
// it; the error text, the same for every later call, when it cannot be loaded or lacks a
// function.
std::expected<const CurlLibrary*, std::string> curl_library();

}  // namespace quorvex::vrk_client::http
