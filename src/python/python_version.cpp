#include "python/python_version.h"

#include <Python.h>

#include <mutex>

#include "memory/thread_state.h"

namespace quorvex::python {

namespace {

std::string* read_python_version() {
    // The text is allocated on whichever thread asks first, possibly an application thread.
    const memory::thread_state::NoTracking no_tracking = memory::thread_state::prevent_tracking();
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

}  // namespace quorvex::python
