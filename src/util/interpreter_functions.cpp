#include "util/interpreter_functions.h"

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace quorvex {

namespace {

enum class Support : uint8_t { Unknown, Supported, Unsupported };

constinit std::atomic<Support> SUPPORT{Support::Unknown};

// A decimal number of at most a few digits at the start of `text`, which is advanced past it.
std::optional<int> take_number(std::string_view& text) noexcept {
    int value = 0;
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        if (digits == 4) return std::nullopt;
        value = value * 10 + (text[digits] - '0');
        ++digits;
    }
    if (digits == 0) return std::nullopt;
    text.remove_prefix(digits);
    return value;
}

template <class Function>
Function look_up_function(const char* name) noexcept {
    return reinterpret_cast<Function>(::dlsym(RTLD_DEFAULT, name));
}

}  // namespace

std::optional<PythonVersion> parse_python_version(std::string_view text) noexcept {
    const std::optional<int> major = take_number(text);
    if (!major || text.empty() || text.front() != '.') return std::nullopt;
    text.remove_prefix(1);
    const std::optional<int> minor = take_number(text);
    if (!minor) return std::nullopt;
    return PythonVersion{*major, *minor};
}

bool is_supported_python_version(const char* version) noexcept {
    return version != nullptr && parse_python_version(version) ==
                                     PythonVersion{SUPPORTED_PYTHON_MAJOR, SUPPORTED_PYTHON_MINOR};
}

const char* running_python_version() noexcept {
    // A weak reference: null when the loader found no interpreter for it.
    const auto get_version = &Py_GetVersion;
    if (get_version == nullptr) return nullptr;
    // It only formats the interpreter's compile-time facts into a static buffer, also before the
    // interpreter is initialised and without its lock; the buffer's contents are the same on
    // every call.
    return get_version();
}

bool runs_supported_interpreter() noexcept {
    const Support known = SUPPORT.load(std::memory_order_acquire);
    if (known != Support::Unknown) [[likely]]
        return known == Support::Supported;
    const int kept_errno = errno;
    const bool supported = is_supported_python_version(running_python_version());
    // Threads that decide at the same moment store the same answer.
    SUPPORT.store(supported ? Support::Supported : Support::Unsupported, std::memory_order_release);
    errno = kept_errno;
    return supported;
}

InterpreterFunctions InterpreterFunctions::look_up() noexcept {
    using Self = InterpreterFunctions;
    return {
        .is_initialized = look_up_function<decltype(Self::is_initialized)>("Py_IsInitialized"),
        .gil_check = look_up_function<decltype(Self::gil_check)>("PyGILState_Check"),
        .current_thread_state =
            look_up_function<decltype(Self::current_thread_state)>("_PyThreadState_UncheckedGet"),
        .this_thread_state =
            look_up_function<decltype(Self::this_thread_state)>("PyGILState_GetThisThreadState"),
        .save_thread = look_up_function<decltype(Self::save_thread)>("PyEval_SaveThread"),
        .restore_thread = look_up_function<decltype(Self::restore_thread)>("PyEval_RestoreThread"),
        .eval_frame_default =
            look_up_function<decltype(Self::eval_frame_default)>("_PyEval_EvalFrameDefault"),
    };
}

}  // namespace quorvex
