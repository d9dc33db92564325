#include "python/python_version.h"

#include <Python.h>

#include <mutex>
#include <string_view>

#include "allocator/thread_state.h"
#include "util/interpreter_functions.h"

namespace quorvex::python {

namespace {

std::string* read_python_version() {
    // The text is allocated on whichever thread asks first, possibly an application thread.
    const allocator::NoTracking no_tracking = allocator::prevent_tracking();
    // Py_GetVersion only formats compile-time facts into a static buffer, so it also answers
    // before the interpreter is initialised; once it runs, the buffer is read under the lock.
    if (Py_IsInitialized() == 0) return new std::string(Py_GetVersion());
    const PyGILState_STATE gil = PyGILState_Ensure();
    std::string* version = new std::string(Py_GetVersion());
    PyGILState_Release(gil);
    return version;
}

}  // namespace

const std::string& python_version() {
    // Heap-allocated and never freed: the library runs until the process's last instruction.
    static std::once_flag once;
    static const std::string* version = nullptr;
    std::call_once(once, [] { version = read_python_version(); });
    return *version;
}

std::optional<std::string> interpreter_refusal(const char* version) {
    const std::string needed =
        fmt::format("Quorvex needs CPython {}.{}", SUPPORTED_PYTHON_MAJOR, SUPPORTED_PYTHON_MINOR);
    if (version == nullptr) return needed + ", but this process has no Python interpreter";
    if (is_supported_python_version(version)) return std::nullopt;
    // The release alone ("3.7.16"), without the build details that follow it.
    std::string_view release(version);
    release = release.substr(0, release.find_first_of(" \t\n"));
    return fmt::format("{}, but this is Python {}", needed, release);
}

Status check_running_interpreter() {
    if (runs_supported_interpreter()) return {};
    return make_error(*interpreter_refusal(running_python_version()));
}

bool refuse_module_on_unsupported_interpreter() noexcept {
    if (runs_supported_interpreter()) return false;
    // The module is being imported, so an interpreter calls us; but one that this library's
    // references never reached (loaded after it) has none of its functions at hand here, and
    // the import then fails without a message of ours.
    const auto set_error = &PyErr_SetString;
    const char* version = running_python_version();
    if (set_error == nullptr || version == nullptr) return true;
    try {
        set_error(PyExc_RuntimeError, interpreter_refusal(version)->c_str());
    } catch (...) {
        set_error(PyExc_RuntimeError, "Quorvex needs CPython 3.9");
    }
    return true;
}

}  // namespace quorvex::python
