#define PY_SSIZE_T_CLEAN
#include "python/linecache.h"

#include <Python.h>
#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "python/objects.h"
#include "util/small_file.h"

namespace quorvex::python::linecache {

namespace {

// A source file larger than this shows no lines.
constexpr size_t kLargestSource = 64 << 20;

bool is_word_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

// The encoding that a line's coding cookie names ("# -*- coding: latin-1 -*-"), as the
// interpreter's reader finds it.
std::optional<std::string> coding_cookie(std::string_view line) {
    size_t at = 0;
    while (at < line.size() && is_blank(line[at])) ++at;
    if (at == line.size() || line[at] != '#') return std::nullopt;
    for (size_t found = line.find("coding", at); found != std::string_view::npos;
         found = line.find("coding", found + 1)) {
        size_t name = found + 6;
        if (name == line.size() || (line[name] != ':' && line[name] != '=')) continue;
        ++name;
        while (name < line.size() && (line[name] == ' ' || line[name] == '\t')) ++name;
        size_t end = name;
        while (end < line.size() &&
               (is_word_character(line[end]) || line[end] == '-' || line[end] == '.')) {
            ++end;
        }
        if (end > name) return std::string(line.substr(name, end - name));
    }
    return std::nullopt;
}

// The first line of `text` from `start`, with its line end.
std::string_view line_at(std::string_view text, size_t start) {
    if (start >= text.size()) return {};
    const size_t end = text.find('\n', start);
    return text.substr(start,
                       end == std::string_view::npos ? std::string_view::npos : end - start + 1);
}

// The source's encoding as the interpreter's reader decides it: a byte-order mark (then taken
// off), or a coding cookie on the first line or on a second one after a blank or comment line;
// UTF-8 otherwise. Nothing when the source cannot be read that way.
std::optional<std::string> source_encoding(std::string_view& source) {
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    const bool marked = source.starts_with(kByteOrderMark);
    if (marked) source.remove_prefix(kByteOrderMark.size());
    const std::string_view first = line_at(source, 0);
    std::optional<std::string> cookie = coding_cookie(first);
    if (!cookie) {
        size_t at = 0;
        while (at < first.size() && is_blank(first[at])) ++at;
        const bool blank =
            at == first.size() || first[at] == '#' || first[at] == '\r' || first[at] == '\n';
        if (blank) cookie = coding_cookie(line_at(source, first.size()));
    }
    if (!cookie) return "utf-8";
    if (marked) {
        std::string name = *cookie;
        for (char& c : name) c = c == '_' ? '-' : static_cast<char>(::tolower(c));
        if (!name.starts_with("utf-8")) return std::nullopt;
    }
    return cookie;
}

// The lines of the source file `filename` read here, as `linecache.getlines` reads them: decoded
// as the interpreter decodes the file, with universal line ends, each line ending in "\n". Runs
// with the lock held; an error leaves a Python exception set or gives no lines.
std::vector<std::string> read_source_file(const std::string& filename) {
    if (filename.empty() || filename.find('\0') != std::string::npos ||
        (filename.starts_with('<') && filename.ends_with('>'))) {
        return {};
    }
    const SmallFile file = read_small_file(AT_FDCWD, filename.c_str(), kLargestSource, true);
    if (file.outcome != SmallFile::Outcome::Read) return {};
    std::string_view source = file.text;
    const std::optional<std::string> encoding = source_encoding(source);
    if (!encoding) return {};
    const Ref text(PyUnicode_Decode(source.data(), static_cast<Py_ssize_t>(source.size()),
                                    encoding->c_str(), "strict"));
    if (!text) return {};
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (data == nullptr) return {};
    const std::string_view decoded(data, static_cast<size_t>(size));
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < decoded.size()) {
        const size_t end = std::min(decoded.find_first_of("\r\n", start), decoded.size());
        lines.emplace_back(decoded.substr(start, end - start)).push_back('\n');
        start = end + 1;
        if (end < decoded.size() && decoded[end] == '\r' && start < decoded.size() &&
            decoded[start] == '\n') {
            ++start;
        }
    }
    return lines;
}

// Every line of `filename` as `linecache.getlines` gives it, each through `str`; a line whose
// `str` fails is empty. Runs with the lock held. An error leaves a Python exception set, which
// the caller clears. `linecache.getline(f, n)` is `getlines(f)[n - 1]` for 1 <= n <= the
// number of lines and "" otherwise, so this reads each line just as it would.
//
// The interpreter's module is used when the program has loaded it (a traceback, logging or
// inspect load it): the report then shows what a traceback would, also the lines of notebook
// cells and of generated code that it holds. Otherwise the file is read here: importing the
// module would import tokenize and re through the program's module search path, where a file
// beside the program may stand in for either.
std::vector<std::string> read_lines(std::string_view filename) {
    const Ref module_name(PyUnicode_FromString("linecache"));
    if (!module_name) return {};
    Ref module(PyImport_GetModule(module_name.get()));
    if (!module) {
        if (PyErr_Occurred()) return {};
        return read_source_file(std::string(filename));
    }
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
