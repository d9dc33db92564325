#include "vrk_client/curl_library.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <mutex>

#include "util/own_thread_libraries.h"

namespace quorvex::vrk_client::http {

namespace {

// The soname of the library's stable interface.
constexpr const char* kLibraryName = "libcurl.so.4";

std::expected<const CurlLibrary*, std::string> load() {
    void* handle = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        return std::unexpected(fmt::format(
            "The HTTP client library {} could not be loaded ({}); reports cannot be uploaded",
            kLibraryName, why != nullptr ? why : "no reason given"));
    }
    // Never destroyed, and the library never unloaded: detached threads may still use it
    // while the process exits.
    auto* library = new CurlLibrary();
#define QUORVEX_CURL_LOOK_UP(name)                                                              \
    library->name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));                \
    if (library->name == nullptr) {                                                             \
        return std::unexpected(                                                                 \
            fmt::format("The HTTP client library {} has no function {}", kLibraryName, #name)); \
    }
    QUORVEX_CURL_FUNCTIONS(QUORVEX_CURL_LOOK_UP)
#undef QUORVEX_CURL_LOOK_UP
    // The library may start a thread to resolve a name while it works for one of the
    // profiler's threads: that thread is the profiler's as well.
    (void)register_own_thread_library(reinterpret_cast<const void*>(library->curl_easy_init));
    // The global set-up is done once for the process and never undone, for the same reason.
    if (library->curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        return std::unexpected(std::string("The HTTP client could not be initialised"));
    }
    return library;
}

}  // namespace

std::expected<const CurlLibrary*, std::string> curl_library() {
    static std::once_flag once;
    static std::expected<const CurlLibrary*, std::string>* loaded = nullptr;
    std::call_once(once,
                   [] { loaded = new std::expected<const CurlLibrary*, std::string>(load()); });
    return *loaded;
}

}  // namespace quorvex::vrk_client::http
