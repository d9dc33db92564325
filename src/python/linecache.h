#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "memory/callstack.h"

namespace quorvex::python::linecache {

// Reads lines of Python source files through the interpreter's own "linecache" module when the
// program has loaded it, so that the report shows exactly what a traceback would (the module
// also holds the source of code typed into interactive shells); otherwise reads the file itself
// as that module would, without importing anything.
//
// The first read of a file fetches all of its lines under one hold of the interpreter lock and
// keeps them; later reads of the same file through the same cacher take no lock. Taking the
// lock can wait for a whole switch interval of every busy Python thread, so a report should use
// one cacher for all of its lines. A copy starts with an empty cache. Safe to use from several
// threads at once.
class LineCacher final : public memory::SourceLines {
  public:
    LineCacher() = default;
    LineCacher(const LineCacher&) : SourceLines() {}
    LineCacher& operator=(const LineCacher&) { return *this; }
    ~LineCacher() = default;

    // Line `line_number` (counted from 1) of `filename`, with its line end, as the interpreter's
    // `str` gives it. Line 0, a missing file, a line past the end, an interpreter that is not
    // running and any Python error all give the empty string: this never fails. The first read
    // of a file takes the interpreter lock; the calling thread must not hold it in a way that
    // forbids PyGILState_Ensure (any thread may call this).
    std::string get_source_line(std::string_view filename, uint32_t line_number) const override;

  private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };
    using Files = std::unordered_map<std::string, std::vector<std::string>, Hash, std::equal_to<>>;

    // Guards `files_` only; never held while taking the interpreter lock.
    mutable std::mutex mutex_;
    mutable Files files_;
};

}  // namespace quorvex::python::linecache
