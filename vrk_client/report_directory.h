#pragma once

// The local report directory: one directory holds one report, and is only ever replaced whole.
//
// A report is unpacked into a new directory beside its target (same parent, so that moving it in
// is one rename) and put in place only once it is complete, so that a report cut short by a full
// disk or a file-size limit never looks whole. An earlier report in the target is replaced as a
// whole, so nothing of it stays mixed with the new one; anything else there is never touched.
//
// A directory "holds a report" only when everything in it is what the report writer makes: the
// regular files "index.html", "report.json" (small, and the JSON object of a report: it has the
// key "report_json_file_format_version") and *.svg and *.prof at its top, and a "performance"
// directory of regular *.svg and *.json files. A link, a hidden name or any other file or
// directory makes it something else, which is never replaced or removed: a user's folder that
// happens to hold a page and a report.json, or an earlier report with notes added to it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "util/error.h"

namespace quorvex::vrk_client {

// What a path names, for a report to be written there. Symbolic links are followed.
enum class OutputDirectoryState {
    Missing,
    Empty,
    // A directory that holds a report and nothing else: it may be replaced.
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

// A path in `parent` named "." + `name` + ".quorvex-old-" and six random characters that did not
// exist a moment ago. An error when none is found in a bounded number of tries, or when the
// look fails otherwise than with "no such file" (a name too long, a parent that cannot be
// searched).
Result<std::filesystem::path> unused_sibling_path(const std::filesystem::path& parent,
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
    // What the target held when it turned out, as it was being replaced, to be no longer only
    // an earlier report, and could not be put back: it is in this directory beside the target,
    // untouched.
    std::optional<std::filesystem::path> displaced;
};

// Puts the complete report directory `fresh` in place of `target`, which held an earlier report
// when it was looked at: the two are exchanged (where the file system cannot do that in one
// step, the earlier report is moved aside first), and what moved aside is removed only when it
// still holds a report and nothing else. Otherwise it goes back to the target and the new report
// stays in `fresh`.
PlacedReport replace_earlier_report(const std::filesystem::path& fresh,
                                    const std::filesystem::path& target);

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
