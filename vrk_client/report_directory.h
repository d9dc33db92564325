#pragma once

// The local report directory: one directory holds one report, and is only ever replaced whole.
//
// A report is unpacked into a new directory beside its target (same parent, so that moving it in
// is one rename) and put in place only once it is complete, so that a report cut short by a full
// disk or a file-size limit never looks whole. An earlier report in the target is replaced as a
// whole, so nothing of it stays mixed with the new one; anything else there is never touched.
//
// A directory "holds a report" when its top has the regular files "report.json" and
// "index.html", which every report has (the first file of the archive and its page).

#include <filesystem>
#include <functional>
#include <string>

#include "util/error.h"

namespace quorvex::vrk_client {

// What a path names, for a report to be written there. Symbolic links are followed.
enum class OutputDirectoryState {
    Missing,
    Empty,
    // A directory that holds a report: it may be replaced.
    Report,
    // A directory that holds something else: never replaced.
    Other,
    NotADirectory,
};

// The state of `path`; an error when it cannot be told (the path's parent cannot be searched,
// the directory cannot be listed).
Result<OutputDirectoryState> output_directory_state(const std::filesystem::path& path);

// The path made absolute against the current working directory and normalised, without a
// trailing separator ("out/." and "out/" are "out").
Result<std::filesystem::path> absolute_output_path(const std::filesystem::path& path);

// A new directory in `parent` named "." + `name` + ".quorvex-" and six random characters, made
// with mode 0777 less the umask, as any new directory.
Result<std::filesystem::path> create_sibling_directory(const std::filesystem::path& parent,
                                                       const std::string& name);

// Where a report went.
struct PlacedReport {
    std::filesystem::path directory;
    // The target had become something other than an earlier report or an empty directory, so
    // the report stayed in the new directory beside it (`directory`).
    bool kept_beside = false;
    // Why, when it was kept beside: what became of the target ("it is no longer empty or an
    // earlier report").
    std::string why_kept;
};

// Writes a report for the absolute, normalised `target`: creates the target's missing parents,
// has `fill` write the report into a new directory beside the target, and then puts that in the
// target's place: as the target when it is missing or an empty directory, in exchange for the
// earlier report when it holds one (which is then removed). When the target holds something
// else, or cannot be replaced, the new directory stays where it is, and says why. A failure of
// `fill` removes the new directory and returns the error; the target is then as it was.
Result<PlacedReport> write_report_directory(
    const std::filesystem::path& target,
    const std::function<Status(const std::filesystem::path&)>& fill);

}  // namespace quorvex::vrk_client
