#pragma once

// The local report directory is the user's: a report is written inside it and never takes its
// place.
//
// The report is unpacked into a hidden stage directory inside the output directory (so on the
// same file system), and its files are moved into place one by one only once all of them are
// written, "index.html" last; then the stage goes. A report cut short never looks whole, an
// earlier report stays as it was when the writing fails, and the directory itself (its inode,
// mode, owner, group and mount) is never replaced, renamed or removed.
//
// Whose files are whose: a report lists the files it wrote in the hidden file ".quorvex-report"
// beside them, each with what identifies it (inode, size, modification time). A file the list
// names that is still what the list says is an earlier report's: a new report replaces it, or
// removes it when it does not write that name itself (the thread-N.svg of a larger run). Every
// other file is the user's and is never overwritten or deleted: a report that would overwrite
// one is not written. A directory written before reports kept a list counts as an earlier report
// when it holds a report and nothing else (report.json of this profiler, index.html, top-level
// *.svg and *.prof, a "performance" directory of *.svg and *.json).

#include <array>
#include <filesystem>
#include <functional>
#include <string_view>

#include "util/error.h"

namespace quorvex::local_report {

// The files that every report writes, whatever its job.
inline constexpr std::array<std::string_view, 9> kReportFiles = {
    "report.json",
    "index.html",
    "peak-memory.svg",
    "peak-memory-reversed.svg",
    "peak-memory.prof",
    "performance.prof",
    "performance.svg",
    "performance-reversed.svg",
    "performance/timeline_axis.svg",
};

// The hidden list of a report's files, in its directory.
inline constexpr std::string_view kReportListName = ".quorvex-report";

// The path made absolute against the current working directory and normalised, without a
// trailing separator ("out/." and "out/" are "out").
Result<std::filesystem::path> absolute_output_path(const std::filesystem::path& path);

// Whether a report can be written into the existing directory `directory` without overwriting
// a file that is not an earlier report's: an error naming every such file among those every
// report writes ("report.json and index.html are not part of an earlier report"), or one that
// says why the directory cannot be read. Changes nothing.
Status check_report_files(const std::filesystem::path& directory);

// Writes a report into `directory` (absolute and normalised; a link to a directory stands for
// that directory): creates it and its missing parents, has `fill` write the report's files into a
// new stage directory inside it, and moves them into place as described above. On an error (the
// directory cannot be made or opened, `fill` fails, a file of the report would overwrite one that
// is not an earlier report's, a file cannot be moved) the stage is removed, and a directory made
// here is removed again when nothing else came into it.
Status write_report_directory(const std::filesystem::path& directory,
                              const std::function<Status(const std::filesystem::path&)>& fill);

}  // namespace quorvex::local_report
