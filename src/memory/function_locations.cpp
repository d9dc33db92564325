#include "memory/function_locations.h"

#include <Python.h>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "python/objects.h"
#include "util/error.h"
#include "util/log.h"

namespace quorvex::memory::api {

namespace {

using python::InterpreterLock;
using python::Ref;

constexpr std::string_view kLogTarget = "quorvex::memory::api";
constexpr std::string_view kUnknown = "UNKNOWN";

// Takes the pending Python exception and describes it as its last traceback line does:
// "NameError: name 'x' is not defined". Clears the exception.
std::string take_python_error() {
    const python::ExceptionText text = python::take_exception_text();
    return text.message.empty() ? text.type_name : text.line();
}

// Raises a Python error of the type named by the builtins module; the type object comes from the
// interpreter at run time (the library never refers to its data symbols directly).
void raise_builtin(const char* type_name, const char* message) {
    Ref module(PyImport_ImportModule("builtins"));
    if (!module) return;                                         // the import error stays set
    PyObject* builtins = PyModule_GetDict(module.get());         // borrowed
    PyObject* type = PyDict_GetItemString(builtins, type_name);  // borrowed
    Ref text(PyUnicode_FromString(message));
    if (type != nullptr && text) PyErr_SetObject(type, text.get());
}

std::optional<std::string> utf8_of(PyObject* object) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) return std::nullopt;
    return std::string(data, static_cast<size_t>(size));
}

// Asks the notebook shell for display names of `files`. Returns nothing with a Python error set
// when a step fails. Holds the interpreter lock.
std::optional<util::HashMap<std::string, std::string>> query_display_names(
    const std::unordered_set<std::string_view>& files) {
    Ref locals(PyDict_New());
    if (!locals) return std::nullopt;
    Ref set(PySet_New(nullptr));
    if (!set) return std::nullopt;
    for (std::string_view file : files) {
        Ref name(PyUnicode_FromStringAndSize(file.data(), static_cast<Py_ssize_t>(file.size())));
        if (!name || PySet_Add(set.get(), name.get()) != 0) return std::nullopt;
    }
    if (PyDict_SetItemString(locals.get(), "files", set.get()) != 0) return std::nullopt;

    PyObject* main_module = PyImport_AddModule("__main__");  // borrowed
    if (main_module == nullptr) return std::nullopt;
    PyObject* globals = PyModule_GetDict(main_module);  // borrowed
    const std::string snippet(JUPYTER_DISPLAY_NAMES_SNIPPET);
    Ref ran(PyRun_String(snippet.c_str(), Py_file_input, globals, locals.get()));
    if (!ran) return std::nullopt;

    PyObject* result = PyDict_GetItemString(locals.get(), "result");  // borrowed
    if (result == nullptr) {
        raise_builtin("KeyError", "not found");
        return std::nullopt;
    }
    if (!PyDict_Check(result)) {
        const std::string message =
            fmt::format("'{}' object cannot be converted to a dict", Py_TYPE(result)->tp_name);
        raise_builtin("TypeError", message.c_str());
        return std::nullopt;
    }
    util::HashMap<std::string, std::string> names = util::new_hashmap<std::string, std::string>();
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(result, &position, &key, &value)) {
        for (PyObject* item : {key, value}) {
            if (!PyUnicode_Check(item)) {
                const std::string message =
                    fmt::format("'{}' object cannot be converted to a str", Py_TYPE(item)->tp_name);
                raise_builtin("TypeError", message.c_str());
                return std::nullopt;
            }
        }
        std::optional<std::string> file = utf8_of(key);
        if (!file) return std::nullopt;
        std::optional<std::string> shown = utf8_of(value);
        if (!shown) return std::nullopt;
        names.insert_or_assign(std::move(*file), std::move(*shown));
    }
    return names;
}

}  // namespace

FunctionLocation FunctionLocationsReader::get_function_and_filename_and_display_filename(
    FunctionId id) const {
    const FileAndFunction* found = locations_.find(id);
    if (found == nullptr) return FunctionLocation{kUnknown, kUnknown, kUnknown};
    const auto& [filename, function] = *found;
    auto display = display_filenames_.find(filename);
    return FunctionLocation{
        function,
        filename,
        display == display_filenames_.end() ? std::string_view(filename)
                                            : std::string_view(display->second),
    };
}

void HashingFunctionLocations::add_function(FunctionId id, std::string filename,
                                            std::string function) {
    locations_.insert(id, FileAndFunction(std::move(filename), std::move(function)));
}

std::unique_ptr<memorytracking::WriteFunctionLocations> HashingFunctionLocations::cheap_clone()
    const {
    return std::make_unique<HashingFunctionLocations>(locations_);
}

std::unique_ptr<memorytracking::ReadFunctionLocations> HashingFunctionLocations::to_reader() && {
    return std::make_unique<FunctionLocationsReader>(std::move(*this).into_reader());
}

FunctionLocationsReader HashingFunctionLocations::into_reader() && {
    std::unordered_set<std::string_view> files;
    for (const auto& [id, location] : locations_) files.insert(location.first);

    std::optional<util::HashMap<std::string, std::string>> names;
    // Without an interpreter there is no notebook shell to ask (and no lock to take).
    if (Py_IsInitialized()) {
        InterpreterLock lock;
        names = query_display_names(files);
        if (!names) {
            // A failure only costs the display names: the report goes on with plain file names.
            log::error(kLogTarget, "=quorvex=: {}", take_python_error());
        }
    }
    if (!names) names = util::new_hashmap<std::string, std::string>();
    return FunctionLocationsReader(std::move(locations_), std::move(*names));
}

void CallstackCleanup::insert_function_linetable(FunctionId id, python::Linetable linetable) {
    linetables_.insert_or_assign(id, std::move(linetable));
}

void CallstackCleanup::insert_entrypoint_function(FunctionId id) { entrypoints_.insert(id); }

Callstack CallstackCleanup::cleanup(const Callstack& stack) const {
    const auto& calls = stack.calls;
    auto first = std::find_if(calls.begin(), calls.end(), [this](const auto& call) {
        return entrypoints_.contains(call.function);
    });
    // Without an entry point nothing is dropped.
    if (first == calls.end()) first = calls.begin();

    std::vector<memorytracking::CallSiteId> cleaned(first, calls.end());
    for (memorytracking::CallSiteId& call : cleaned) {
        if (!call.line_number.is_bytecode_index()) continue;
        int32_t line = 0;
        if (auto table = linetables_.find(call.function); table != linetables_.end()) {
            line = table->second.get_line_number(call.line_number.bytecode_index()).value_or(0);
        }
        call.line_number =
            memorytracking::LineNumberInfo::LineNumber(static_cast<uint32_t>(std::max(line, 0)));
    }
    return Callstack::from_vec(std::move(cleaned));
}

}  // namespace quorvex::memory::api
