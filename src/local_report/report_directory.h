#pragma once

// The report goes inside the user's output directory and never takes its place: the directory
// (its inode, mode, owner, group and mount) is never replaced, renamed or removed, and a file in
// it is replaced or removed only when an earlier report wrote it (earlier_report.h).

#include <filesystem>
#include <functional>

#include "local_report/earlier_report.h"
#include "util/error.h"

namespace quorvex::local_report {

// The path made absolute against the current working directory and normalised, without a
// trailing separator ("out/." and "out/" are "out").
Result<std::filesystem::path> absolute_output_path(const std::filesystem::path& path);

// Whether a report can be written into the existing directory `directory`: an error that names
// every file a report could write there and may not replace ("index.html was changed after an
// earlier report wrote it"), or says why the directory cannot be read. Changes nothing; waits
// while another run moves its report in.
Status check_report_files(const std::filesystem::path& directory);

// Writes a report into `directory` (absolute and normalised; a link to a directory stands for
// that directory): makes it and its missing parents, has `fill` write the report's files into a
// stage directory inside it, then moves them into place under the directory's lock, over the
// earlier report. When the report cannot be moved in whole (a file in the way that is not an
// earlier report's, a failed move), what was moved goes back and the report is kept in a
// directory of its own inside `directory`: the error says where. Otherwise an error leaves no
// part of the report, and removes again the directories made here that nothing else came into.
Status write_report_directory(const std::filesystem::path& directory,
                              const std::function<Status(const std::filesystem::path&)>& fill);

}  // namespace quorvex::local_report
