#define PY_SSIZE_T_CLEAN
#include "python/linecache.h"

#include <Python.h>

#include "python/objects.h"

namespace quorvex::python::linecache {

namespace {

// Every line of `filename` as `linecache.getlines` gives it, each through `str`; a line whose
// `str` fails is empty. Runs with the lock held. An error leaves a Python exception set, which
// the caller clears. `linecache.getline(f, n)` is `getlines(f)[n - 1]` for 1 <= n <= the
// number of lines and "" otherwise, so this reads each line just as it would.
std::vector<std::string> read_lines(std::string_view filename) {
    Ref module(PyImport_ImportModule("linecache"));
    if (!module) return {};
    Ref name(
        PyUnicode_FromStringAndSize(filename.data(), static_cast<Py_ssize_t>(filename.size())));
    if (!name) return {};
    Ref result(PyObject_CallMethod(module.get(), "getlines", "O", name.get()));
    if (!result) return {};
    const Py_ssize_t count = PySequence_Size(result.get());
    if (count < 0) return {};
    std::vector<std::string> lines;
    lines.reserve(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        std::string& out = lines.emplace_back();
        Ref item(PySequence_GetItem(result.get(), i));
        if (!item) {
            PyErr_Clear();
            continue;
        }
        Ref text(PyObject_Str(item.get()));
        if (!text) {
            PyErr_Clear();
            continue;
        }
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
        if (data == nullptr) {
            PyErr_Clear();
            continue;
        }
        out.assign(data, static_cast<size_t>(size));
    }
    return lines;
}

// Reads every line of the file under one hold of the lock, leaving no trace in the
// interpreter: a caller's pending exception is kept, an error of the read gives no lines.
std::vector<std::string> read_file(std::string_view filename) {
    InterpreterLock lock;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    std::vector<std::string> lines = read_lines(filename);
    if (PyErr_Occurred()) {
        PyErr_Clear();
        lines.clear();
    }
    PyErr_Restore(type, value, traceback);
    return lines;
}

std::string line_of(const std::vector<std::string>& lines, uint32_t line_number) {
    if (line_number == 0 || line_number > lines.size()) return {};
    return lines[line_number - 1];
}

}  // namespace

std::string LineCacher::get_source_line(std::string_view filename, uint32_t line_number) const {
    if (line_number == 0) return {};
    {
        std::lock_guard guard(mutex_);
        if (auto found = files_.find(filename); found != files_.end()) {
            return line_of(found->second, line_number);
        }
    }
    // Taking the lock of an interpreter that is not running (or is being torn down) would crash;
    // nothing is kept, so a later read finds the file once the interpreter runs.
    if (!Py_IsInitialized()) return {};
    // The interpreter lock is taken without `mutex_` held: a thread that holds the interpreter
    // lock while it waits for `mutex_` cannot dead-lock with this one.
    std::vector<std::string> lines = read_file(filename);
    std::lock_guard guard(mutex_);
    // Another thread may have read the file meanwhile; either copy is as good.
    const auto entry = files_.try_emplace(std::string(filename), std::move(lines)).first;
    return line_of(entry->second, line_number);
}

}  // namespace quorvex::python::linecache
