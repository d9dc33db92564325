#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvex::python::linecache {

// Reads lines of Python source files through the interpreter's own "linecache" module, so that
// the report shows exactly what a traceback would (the module also finds the source of files
// loaded from zip archives and of code typed into interactive shells).
class LineCacher {
  public:
    LineCacher() = default;

    // Line `line_number` (counted from 1) of `filename`, with its line end, as the interpreter's
    // `str` gives it. Line 0, a missing file, a line past the end, an interpreter that is not
    // running and any Python error all give the empty string: this never fails. Takes the
    // interpreter lock; the calling thread must not hold it in a way that forbids
    // PyGILState_Ensure (any thread may call this).
    std::string get_source_line(std::string_view filename, uint32_t line_number) const;
};

}  // namespace quorvex::python::linecache
